/*
 * Fetches message sources and headers over IMAP and caches what they hold. On-demand calls look up
 * where a message lives, borrow a warm session, open the mailbox read-only and fetch by UID, with
 * one retry if a reused connection has died. fetchFullMessage instead works on a session its
 * caller has already prepared. Both body paths parse the source and store bodies and attachments
 * through bodyFetchStoreParsed, where store failures are logged and do not fail the fetch. The
 * header and raw dumps store nothing.
 */
#include "mail/sync/body_fetch.hpp"
#include "mail/sync/warm_sessions.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "mail/imap/session.hpp"
#include "mail/mime/body.hpp"
#include "mail/spam_outcome/outcome.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "util/log.hpp"

namespace qv::mail::sync {

namespace {

using bodyFetchMapping = store::MessageMailbox;

Result<std::vector<bodyFetchMapping>> bodyFetchMappings(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto rows = store::GetMessageMailboxesOrdered(db, email, messageID);
    if (!rows) return rows.error().wrap("lookup message_mailboxes");
    return rows;
}

// UID FETCH of one message's BODY.PEEK[] (in pieces) or [HEADER]; the last non-empty section wins.
Result<std::string> bodyFetchSection(imap::Session& s, int64_t uid, unsigned item) {
    // Bodies take the session's own source call; in this file only header fetches reach the
    // callback below.
    if (item == imap::FetchBody) return s.uidFetchSource(static_cast<uint32_t>(uid));
    std::string source;
    Status st = s.uidFetch(std::vector<uint32_t>{static_cast<uint32_t>(uid)}, item, [&](imap::FetchedMessage&& m) {
        std::string& got = item == imap::FetchHeader ? m.header : m.body;
        // An empty section never overwrites one already received. If nothing arrives the result is
        // a successful empty string, so callers have to test for that themselves.
        if (!got.empty()) source = std::move(got);
    });
    if (!st) return st.error();
    return source;
}

// EXAMINE unless the warm session has the mailbox open already.
Status bodyFetchExamine(WarmSessions::Lease& l, const std::string& mailbox) {
    if (l.examined() == mailbox) return Status::Ok();
    l.setExamined({});  // a failed EXAMINE leaves no mailbox open
    if (auto sel = l.session().examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {}", mailbox));
    // Recorded only after success, so that a later call on this lease can trust it and skip the
    // EXAMINE.
    l.setExamined(mailbox);
    return Status::Ok();
}

Result<WarmSessions::Lease> bodyFetchSession(WarmSessions& sessions, std::string_view email,
                                             std::string_view password) {
    auto l = sessions.acquire(email, password);
    if (!l) return l.error().wrap("imap connect");
    return l;
}

// Runs `use` (Lease& -> Result<T>) on a session of the account. A warm session can lose its
// connection between the NOOP that checked it and the command (the server's idle logout, an
// administrator's kick): then `use` runs once more on a freshly dialled session. A session
// dialled for this call gets no second try.
template <class F>
auto withBodyFetchSession(WarmSessions& sessions, std::string_view email, std::string_view password, F&& use)
    -> decltype(use(std::declval<WarmSessions::Lease&>())) {
    {
        auto lease = bodyFetchSession(sessions, email, password);
        if (!lease) return lease.error();
        auto r = use(*lease);
        // Retries only when all three hold: the call failed, the session was reused and its
        // connection is gone. An error on a live connection, such as an empty source, is returned
        // at once because a new session would not change it.
        if (r || !lease->reused() || lease->session().connected()) return r;
    }  // the dead session ends with its lease; it is not kept
    auto fresh = bodyFetchSession(sessions, email, password);
    if (!fresh) return fresh.error();
    // This second run starts from the beginning on a session with no mailbox opened by the first,
    // so `use` must not depend on anything its first run left behind.
    return use(*fresh);
}

// An empty source is turned into an error, so callers can move on to the next mapping instead of
// storing a blank body.
Result<std::string> bodyFetchFromMapping(WarmSessions::Lease& l, const bodyFetchMapping& m) {
    if (Status st = bodyFetchExamine(l, m.Mailbox); !st) return st.error();
    auto src = bodyFetchSection(l.session(), m.UID, imap::FetchBody);
    if (!src) return src.error().wrap(fmt::format("uid fetch {}/{}", m.Mailbox, m.UID));
    if (src->empty()) return Error(fmt::format("empty RFC822 source for uid={} in {}", m.UID, m.Mailbox));
    return src;
}

// Stores the parsed bodies, parts and the attachment flag; only logs failures. The bodies are
// first made what the store keeps (no NULs, valid UTF-8), so that the opening that fetched them
// shows the same text as every later one. `tag` goes before each log text ("" or
// "fetchFullMessage ").
void bodyFetchStoreParsed(sql::Pool& db, std::string_view email, int64_t id, mime::ParsedBody& p,
                          std::string_view tag) {
    // Changes the caller's ParsedBody in place, which is how FetchMessageBody comes to return the
    // same text that was stored.
    if (!store::IsStorableBody(p.TextBody)) p.TextBody = store::StorableBody(p.TextBody);
    if (!store::IsStorableBody(p.HTMLBody)) p.HTMLBody = store::StorableBody(p.HTMLBody);
    if (Status st = store::SetMessageBody(db, email, id, p.TextBody, p.HTMLBody); !st)
        log::printf("[sync] {}: {}SetMessageBody({}) error: {}", email, tag, id, st.error().message);

    if (!p.InlineImages.empty()) {
        auto has = store::HasInlineAttachments(db, email, id);
        // Images are inserted only if the store does not report some already, so fetching a
        // message again does not add them twice. One failed insert is logged and the rest still go
        // in.
        if (!(has && *has)) {
            for (const auto& img : p.InlineImages) {
                auto r = store::InsertAttachment(db, email, id, img.Filename, img.ContentType, img.ContentID, img.Data);
                if (!r)
                    log::printf("[sync] {}: {}InsertAttachment({}, cid={}) error: {}", email, tag, id, img.ContentID,
                                r.error().message);
            }
            log::printf("[sync] {}: {}stored {} inline images for message {}", email, tag, p.InlineImages.size(), id);
        }
    }
    if (!p.Attachments.empty()) {
        // Checked apart from inline images: a message whose images are stored can still be missing
        // its files.
        auto has = store::HasFileAttachments(db, email, id);
        if (!(has && *has)) {
            for (const auto& f : p.Attachments) {
                auto r = store::InsertAttachment(db, email, id, f.Filename, f.ContentType, f.ContentID, f.Data);
                if (!r)
                    log::printf("[sync] {}: {}InsertAttachment({}, file={}) error: {}", email, tag, id, f.Filename,
                                r.error().message);
            }
            log::printf("[sync] {}: {}stored {} file attachments for message {}", email, tag, p.Attachments.size(), id);
        }
    }
    // The flag is only ever raised here; a source without parts leaves the stored value as it was.
    if (!p.Attachments.empty() || !p.InlineImages.empty()) {
        if (Status st = store::SetHasAttachments(db, email, id, true); !st)
            log::printf("[sync] {}: {}SetHasAttachments({}) error: {}", email, tag, id, st.error().message);
    }
}

// Parses the source, then stores as above.
mime::ParsedBody bodyFetchStore(sql::Pool& db, std::string_view email, int64_t id, std::string_view source,
                                std::string_view tag) {
    mime::ParsedBody p = mime::parseEmailBody(source);
    bodyFetchStoreParsed(db, email, id, p, tag);
    return p;
}

// Shared by the whole process and never emptied here, so an id stays in the gate until the process
// ends.
std::mutex refetchGateMu;  // guards refetchGate
std::unordered_set<int64_t> refetchGate;

}  // namespace

Result<FetchedBody> FetchMessageBody(sql::Pool& db, WarmSessions& sessions, std::string_view email,
                                     std::string_view password, int64_t messageID) {
    auto all = bodyFetchMappings(db, email, messageID);
    if (!all) return all.error();
    std::vector<bodyFetchMapping> mappings;
    // Unusable mappings are dropped before a session is borrowed, so a message with none fails
    // without touching the network.
    for (auto& m : *all)
        if (store::usableMapping(m)) mappings.push_back(std::move(m));
    if (mappings.empty()) return Error(fmt::format("no IMAP mailbox mapping for message {}", messageID));

    auto source = withBodyFetchSession(sessions, email, password, [&](WarmSessions::Lease& lease) {
        // A starting value only: the list is not empty, so the first pass replaces it, and a retry
        // on a fresh session starts over from here.
        Result<std::string> src = Error("no mapping");
        for (const auto& m : mappings) {
            src = bodyFetchFromMapping(lease, m);
            // If a message is listed in two mailboxes and the first no longer has it, the second
            // is tried. A lost connection ends the loop, since the other mappings would fail on it
            // too, and lets withBodyFetchSession decide on a retry.
            if (src || !lease.session().connected()) break;
        }
        return src;
    });
    if (!source) return source.error();

    mime::ParsedBody p = mime::parseEmailBody(*source);
    // The source is not needed any more: a large one goes before the store copies the bodies.
    // (Assigning an empty string would keep its buffer: swap it out.)
    std::string().swap(*source);
    bodyFetchStoreParsed(db, email, messageID, p, "");
    // Logged before the return moves the bodies out, as their sizes could not be relied on
    // afterwards.
    log::printf("[sync] {}: fetched body for message {} text={} html={} inline={} files={}", email, messageID,
                p.TextBody.size(), p.HTMLBody.size(), p.InlineImages.size(), p.Attachments.size());
    return FetchedBody{std::move(p.TextBody), std::move(p.HTMLBody)};
}

void fetchFullMessage(sql::Pool& db, std::string_view email, imap::Session& session, std::string_view mailbox,
                      int64_t uid, int64_t messageID) {
    // UIDs are 32-bit and start at 1. Without this test the cast in bodyFetchSection would wrap,
    // and 4294967297 would fetch UID 1, a different message.
    if (uid <= 0 || uid > static_cast<int64_t>(UINT32_MAX)) {
        log::printf("[sync] {}: fetchFullMessage UidFetch error uid={}: invalid uid", email, uid);
        return;
    }
    // No mailbox is opened here: the caller must already have `mailbox` selected on this session,
    // or the UID would be looked up in another one. The name itself is only passed on to the
    // rescoring.
    auto src = bodyFetchSection(session, uid, imap::FetchBody);
    if (!src) {
        log::printf("[sync] {}: fetchFullMessage UidFetch error uid={}: {}", email, uid, src.error().message);
        return;
    }
    if (src->empty()) {
        log::printf("[sync] {}: fetchFullMessage empty source uid={}", email, uid);
        return;
    }
    mime::ParsedBody p = bodyFetchStore(db, email, messageID, *src, "fetchFullMessage ");
    // This is a view, not a copy, so the source must stay unchanged until the last use below; it
    // cannot be released early as in FetchMessageBody.
    const std::string_view headers = rawHeaderBlock(*src);
    // A failed write is logged and rescoring still runs, because it works from the headers in
    // memory and not from the stored ones.
    if (Status st = store::SetRawHeaders(db, email, messageID, headers); !st)
        log::printf("[sync] {}: fetchFullMessage SetRawHeaders({}) error: {}", email, messageID, st.error().message);
    // Sender and subject come from the fetched source, so the allow rules are tested against the
    // message's own From header.
    const FromAndSubject fs = parsedFromAndSubject(*src);
    spam::rescoreSpamFromRawHeaders(db, email, messageID, mailbox, fs.From, fs.Subject, headers);
    log::printf("[sync] {}: fetchFullMessage cached message {} (uid={}) text={} html={} headers={}", email, messageID,
                uid, p.TextBody.size(), p.HTMLBody.size(), headers.size());
}

bool ShouldRefetchEmptyBody(int64_t messageID) {
    std::lock_guard lk(refetchGateMu);
    // The first call for an id returns true and later ones false: 42 gives true, then false. Test
    // and insert are one step under the lock, so of two threads asking at once only one is told to
    // refetch.
    return refetchGate.insert(messageID).second;
}

Result<std::string> FetchMessageHeaders(sql::Pool& db, WarmSessions& sessions, std::string_view email,
                                        std::string_view password, int64_t messageID) {
    auto row = store::GetAnyMessageMailbox(db, email, messageID);
    if (!row) return row.error().wrap("lookup message_mailboxes");
    // The outer result tells of a failed read, the inner one of a message with no mapping; each
    // gets its own error.
    if (!*row) return Error(fmt::format("no IMAP mailbox mapping for message {}", messageID));
    const bodyFetchMapping m = std::move(**row);
    // Only this one mapping is tried, with no fallback to another mailbox as in the body fetch.
    if (!store::usableMapping(m)) return Error(fmt::format("missing mailbox/uid for message {}", messageID));

    return withBodyFetchSession(sessions, email, password, [&](WarmSessions::Lease& lease) -> Result<std::string> {
        if (Status st = bodyFetchExamine(lease, m.Mailbox); !st) return st.error();
        auto hdr = bodyFetchSection(lease.session(), m.UID, imap::FetchHeader);
        if (!hdr) return hdr.error().wrap("uid fetch headers");
        if (hdr->empty()) return Error(fmt::format("empty headers for uid={} in {}", m.UID, m.Mailbox));
        return hdr;
    });
}

Result<std::string> DumpMessageRaw(sql::Pool& db, WarmSessions& sessions, std::string_view email,
                                   std::string_view password, int64_t messageID) {
    auto mappings = bodyFetchMappings(db, email, messageID);
    if (!mappings) return mappings.error();
    return withBodyFetchSession(sessions, email, password, [&](WarmSessions::Lease& lease) -> Result<std::string> {
        for (const auto& m : *mappings) {
            // Skipped inside the loop, so if no mapping is usable the call ends in the general
            // error below.
            if (!store::usableMapping(m)) continue;
            auto src = bodyFetchFromMapping(lease, m);
            if (src) return src;
            // Returns the connection error itself, so that withBodyFetchSession can run the whole
            // loop again on a new session if this one was reused.
            if (!lease.session().connected()) return src.error();
        }
        // Reached with the connection still up, after every mapping was skipped or failed; the
        // separate errors are not kept.
        return Error(fmt::format("no mapping yielded a body for message {}", messageID));
    });
}

}  // namespace qv::mail::sync
