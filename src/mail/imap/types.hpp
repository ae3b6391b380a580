// Values the IMAP session reports: mailbox listings, counters, fetched messages. Plain data,
// no libetpan types, so callers and their tests need nothing but this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace qv::mail::imap {

// One LIST answer. name: UTF-8, decoded from modified UTF-7; "INBOX" in any letter case is
// reported as "INBOX". attributes: as the server sent them, with their backslash ("\Noselect",
// "\HasChildren", "\Sent", …). delimiter: the hierarchy separator, 0 when the server has none.
struct MailboxInfo {
    std::string name;
    std::vector<std::string> attributes;
    char delimiter = 0;

    // Attribute test ignoring letter case; name with or without the backslash.
    bool hasAttribute(std::string_view attr) const;
    // False for "\Noselect" and "\NonExistent".
    bool selectable() const;
};

// STATUS counters; a counter the server did not report is 0.
struct MailboxStatus {
    uint32_t messages = 0;
    uint32_t uidNext = 0;
    uint32_t uidValidity = 0;
    uint32_t unseen = 0;
};

// What SELECT/EXAMINE reported; a value the server did not send is 0.
struct SelectedMailbox {
    std::string name;
    uint32_t exists = 0;
    uint32_t uidValidity = 0;
    uint32_t uidNext = 0;
    bool readOnly = false;
};

// An envelope address. Entries without mailbox or host name (group markers) are never listed.
struct Address {
    std::string name;     // personal name, RFC 2047 decoded; empty when absent
    std::string mailbox;  // local part
    std::string host;
    std::string address() const { return mailbox + "@" + host; }
};

// The ENVELOPE of a message. subject and names are decoded from RFC 2047 encoded words.
// date is the zero time when the header is missing or unreadable. messageID and inReplyTo
// are unchanged (with their angle brackets), empty when absent.
struct Envelope {
    Time date = zeroTime();
    std::string subject;
    std::vector<Address> from, sender, replyTo, to, cc, bcc;
    std::string inReplyTo;
    std::string messageID;
};

// What a FETCH may ask for. UID is always requested.
enum FetchItem : unsigned {
    FetchEnvelope = 1u << 0,
    FetchFlags = 1u << 1,
    FetchSize = 1u << 2,  // RFC822.SIZE
    FetchInternalDate = 1u << 3,
    FetchBody = 1u << 4,    // BODY.PEEK[] (the whole message; \Seen left alone)
    FetchHeader = 1u << 5,  // BODY.PEEK[HEADER]
};
// The items of the header passes: ENVELOPE, FLAGS, UID, RFC822.SIZE, INTERNALDATE.
constexpr unsigned kHeaderItems = FetchEnvelope | FetchFlags | FetchSize | FetchInternalDate;

// One fetched message; a member whose item was not asked for (or not sent) stays empty.
// flags: "\Seen", "\Answered", "\Flagged", "\Deleted", "\Draft", "\Recent" in exactly this
// case whatever the server wrote, every other flag lower-cased.
struct FetchedMessage {
    uint32_t seq = 0;
    uint32_t uid = 0;
    bool hasEnvelope = false;
    Envelope envelope;
    std::vector<std::string> flags;
    uint64_t size = 0;
    Time internalDate = zeroTime();
    std::string body;    // BODY[]
    std::string header;  // BODY[HEADER]

    bool hasFlag(std::string_view flag) const;
};

// A range of UIDs or sequence numbers, both ends included; last 0 stands for "*".
struct Range {
    uint32_t first = 1;
    uint32_t last = 0;
};

// Where a moved or copied message landed: its UID in the source and in the destination.
struct MovedUID {
    uint32_t source = 0;
    uint32_t dest = 0;
};

}  // namespace qv::mail::imap
