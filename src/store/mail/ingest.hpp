// Message rows written by IMAP header ingest: the insert of a newly seen message with its flag
// row, the two de-duplication lookups that run before it, and the later header and flag
// updates of an already stored message.
//
// Plain functions on the caller's pool and thread, one statement each, confined to the account;
// store errors come back unchanged, and a lookup that finds nothing answers 0 without error.
// De-duplication is the caller's lookup before the insert: `messages` has no unique key for it.
//
// Texts longer than their MariaDB column are cut at a UTF-8 boundary to the column's size
// (characters for VARCHAR, bytes for TEXT) on every engine, so an oversized header never
// fails the insert; the lookups and updates cut their arguments the same way, so a message
// stored with a cut value is still found by its full header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Column sizes of `messages` on MariaDB/MySQL.
inline constexpr size_t kMessageIDChars = 512;    // message_id, thread_id, in_reply_to, reply_to
inline constexpr size_t kFromAddressChars = 512;  // from_address
inline constexpr size_t kFromNameChars = 255;     // from_name
inline constexpr size_t kSubjectBytes = 65535;    // subject (TEXT)

// The id of one message of the account with that Message-ID; 0 when none.
Result<int64_t> GetMessageByEmailAndMessageID(sql::Pool& db, std::string_view email, std::string_view messageID);
// The id of one message of the account without a Message-ID whose sender address, subject and
// date equal the given ones (plain equality: a stored NULL never matches); 0 when none.
Result<int64_t> GetMessageByDedupKey(sql::Pool& db, std::string_view email, std::string_view fromAddress,
                                     std::string_view subject, Time date);
// Whether the account has a message without a Message-ID, the only kind GetMessageByDedupKey finds.
Result<bool> HasMessageWithoutMessageID(sql::Pool& db, std::string_view email);
// Inserts a `messages` row and returns its id. Empty Message-ID, thread id, In-Reply-To,
// subject, sender address, sender name and Reply-To are stored as NULL; the To and Cc lists
// (address-list JSON) as given, even when empty; Bcc as "[]"; no body.
Result<int64_t> InsertMessage(sql::Pool& db, std::string_view email, std::string_view messageID,
                              std::string_view threadID, std::string_view inReplyTo, std::string_view subject,
                              std::string_view fromAddress, std::string_view fromName, std::string_view toList,
                              std::string_view ccList, std::string_view replyTo, std::optional<Time> date, int64_t size,
                              std::optional<Time> internalDate);
// Inserts the message's flag row (not archived); a second row fails on the unique key.
Status InsertMessageFlags(sql::Pool& db, std::string_view email, int64_t messageID, bool read, bool starred,
                          bool answered, bool forwarded, bool draft);
// Sets subject and sender name as given (empty stays empty).
Status UpdateMessageHeaders(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view subject,
                            std::string_view fromName);
// Sets each flag given as true; never clears one. Draft and archived are not touched.
Status UpdateMessageFlagsPullForward(sql::Pool& db, std::string_view email, int64_t messageID, bool read, bool starred,
                                     bool answered, bool forwarded);

// The longest prefix of s with at most maxChars UTF-8 characters (an invalid byte counts as one).
std::string_view cutToChars(std::string_view s, size_t maxChars);

}  // namespace qv::store
