#include "mail/sync/header_ingest.hpp"

#include <memory>
#include <optional>
#include <span>

#include "mail/filters/filters.hpp"
#include "mail/imap/naming.hpp"
#include "mail/spam_outcome/outcome.hpp"
#include "mail/sync/account_lock.hpp"
#include "mail/sync/trash_label.hpp"
#include "sql/new_messages_upkeep.hpp"
#include "sql/pool.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/current_mappings.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::sync {

namespace {

// The values a new message row takes from one fetched message.
struct ingestFacts {
    std::string slug;
    std::string messageID, inReplyTo, subject;
    std::string fromAddress, fromName;
    std::string toJSON, ccJSON;
    std::string replyTo;
    std::optional<Time> date;
    std::optional<Time> internalDate;
    bool seen = false, flagged = false, answered = false, draft = false;
};

ingestFacts ingestCollect(std::string_view mailbox, const imap::FetchedMessage& m) {
    ingestFacts f;
    const imap::Envelope& e = m.envelope;
    f.slug = imap::mailboxSlug(mailbox);
    f.messageID = e.messageID;
    f.inReplyTo = e.inReplyTo;
    f.subject = e.subject;
    if (!e.from.empty()) {
        f.fromAddress = e.from.front().address();
        f.fromName = e.from.front().name;
    }
    f.toJSON = addressListJSON(e.to);
    f.ccJSON = addressListJSON(e.cc);
    if (!e.replyTo.empty()) f.replyTo = e.replyTo.front().address();
    if (!isZero(m.internalDate)) f.internalDate = m.internalDate;
    if (!isZero(e.date)) f.date = e.date;
    else f.date = f.internalDate;
    f.seen = m.hasFlag("\\Seen");
    f.flagged = m.hasFlag("\\Flagged");
    f.answered = m.hasFlag("\\Answered");
    f.draft = m.hasFlag("\\Draft");
    return f;
}

// The account's label for the slug; none (logged) when the lookup fails.
std::optional<int64_t> ingestLabelID(sql::Pool& db, std::string_view email, std::string_view slug) {
    auto l = store::GetLabelBySlug(db, email, slug);
    if (!l) {
        log::printf("[sync] {}: getLabelBySlug({}) error: {}", email, slug, l.error().message);
        return std::nullopt;
    }
    if (!*l) return std::nullopt;
    return (*l)->ID;
}

// The folder label through the batch's reads: looked up until found, then kept for the batch.
std::optional<int64_t> ingestFolderLabel(sql::Pool& db, std::string_view email, std::string_view slug,
                                         IngestReads* reads) {
    if (reads && reads->folderLabel) return reads->folderLabel;
    std::optional<int64_t> id = ingestLabelID(db, email, slug);
    if (reads) reads->folderLabel = id;
    return id;
}

// Whether a stored message without a Message-ID may match: asked of the store once per transaction.
bool ingestIdlessMayMatch(sql::Pool& db, std::string_view email, IngestReads* reads) {
    if (!reads || !reads->inTransaction) return true;
    if (!reads->idlessStored) {
        auto r = store::HasMessageWithoutMessageID(db, email);
        if (!r) log::printf("[sync] {}: dedup lookup error: {}", email, r.error().message);
        reads->idlessStored = !r || *r;  // a failed read keeps the lookup
    }
    return *reads->idlessStored;
}

// Whether an inbox link for a known message newly seen in INBOX is held back; a failing test
// counts as not holding.
bool ingestKeepOutOfInbox(sql::Pool& db, std::string_view email, int64_t id, const ingestFacts& f) {
    if (auto a = store::IsMessageArchived(db, email, id); a && *a) return true;
    if (auto [cur, st] = store::IsMessageMailboxCurrent(db, email, id, "Archive"); st && cur) return true;
    if (auto [has, st] = store::HasLabel(db, email, id, "trash"); st && has) return true;
    if (auto [cur, st] = store::IsMessageMailboxCurrent(db, email, id, "Sent"); st && cur) {
        const std::string to = text::toLower(f.toJSON);
        if (to.find(text::toLower(email)) == std::string::npos) return true;
    }
    if (auto [cur, st] = store::IsMessageMailboxCurrent(db, email, id, "Junk"); st && cur) return true;
    if (auto [has, st] = store::HasLabel(db, email, id, "spam"); st && has) return true;
    return false;
}

IngestOutcome ingestKnown(sql::Pool& db, std::string_view email, std::string_view mailbox,
                          const imap::FetchedMessage& m, const ingestFacts& f, int64_t id, IngestReads* reads);

// The message already current at this mailbox and UID, stored by another node or sync at the
// same moment; 0 when none, or when the lookup fails (logged).
int64_t ingestHolderOf(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t uid) {
    auto held = store::MessageCurrentAtUID(db, email, mailbox, uid);
    if (!held) {
        log::printf("[sync] {}: current mapping lookup error: {}", email, held.error().message);
        return 0;
    }
    return *held;
}

Result<IngestOutcome> ingestNew(sql::Pool& db, std::string_view email, std::string_view mailbox,
                                const imap::FetchedMessage& m, const ingestFacts& f, IngestReads* reads,
                                const spam::SpamResult* verdict) {
    const auto uid = static_cast<int64_t>(m.uid);
    if (const int64_t held = ingestHolderOf(db, email, mailbox, uid); held > 0)
        return ingestKnown(db, email, mailbox, m, f, held, reads);
    auto id =
        store::InsertMessage(db, email, f.messageID, f.messageID, f.inReplyTo, f.subject, f.fromAddress, f.fromName,
                             f.toJSON, f.ccJSON, f.replyTo, f.date, static_cast<int64_t>(m.size), f.internalDate);
    if (!id) return id.error().wrap("insertMessage");
    if (reads && f.messageID.empty()) reads->idlessStored = true;
    if (Status st = store::InsertMessageFlags(db, email, *id, f.seen, f.flagged, f.answered, false, f.draft); !st)
        return st.error().wrap("insertMessageFlags");

    if (auto label = ingestFolderLabel(db, email, f.slug, reads)) {
        const bool inOrder = reads && reads->linkOrderKept;
        if (Status st = inOrder ? store::InsertMessageLabelInListOrder(db, email, *id, *label)
                                : store::InsertMessageLabel(db, email, *id, *label);
            !st)
            log::printf("[sync] {}: insertMessageLabel({}) error: {}", email, f.slug, st.error().message);
    }
    stampTrashLabel(db, email, *id, mailbox);
    if (Status st = store::InsertMessageMailboxSeen(db, email, *id, mailbox, m.uid, f.seen, f.flagged); !st)
        log::printf("[sync] {}: insertMessageMailbox error: {}", email, st.error().message);
    // The store keeps one current message per place: one stored there by another writer in the
    // meantime is this message, and the row just written goes again.
    if (const int64_t held = ingestHolderOf(db, email, mailbox, uid); held > 0 && held != *id) {
        const int64_t dup[] = {*id};
        if (Status st = store::PurgeMessages(db, email, dup); !st)
            log::printf("[sync] {}: remove duplicate of message {}: {}", email, held, st.error().message);
        return ingestKnown(db, email, mailbox, m, f, held, reads);
    }

    std::optional<Result<std::vector<store::Filter>>> read;
    if (!reads) read.emplace(store::GetFilters(db, email));
    const Result<std::vector<store::Filter>>& rules = reads ? reads->rules : *read;
    const std::span<const store::Filter> list =
        rules ? std::span<const store::Filter>(*rules) : std::span<const store::Filter>();
    if (imap::filtersApplyToMailbox(mailbox)) {
        filters::FilterMessage fm;
        fm.FromAddress = f.fromAddress;
        fm.FromName = f.fromName;
        for (const auto& a : m.envelope.to) fm.To.push_back(a.address());
        fm.Subject = f.subject;
        if (!rules) log::printf("[sync] {}: applyFilters error: load filters: {}", email, rules.error().message);
        else filters::ApplyFilterRules(db, email, *id, fm, list);
    }
    // A rule list that could not be read allows no sender.
    spam::scoreSpamDuringSync(db, email, *id, mailbox, f.fromAddress, f.subject, &m, list, verdict);
    return IngestOutcome{*id, true};
}

// Marks a known message's new INBOX copy exempt from archive enforcement; its id for the outcome.
int64_t ingestWithhold(sql::Pool& db, std::string_view email, int64_t id) {
    if (Status st = store::MarkInboxExempt(db, email, id); !st) {
        log::printf("[sync] {}: mark inbox copy exempt error: {}", email, st.error().message);
        return 0;
    }
    return id;
}

IngestOutcome ingestKnown(sql::Pool& db, std::string_view email, std::string_view mailbox,
                          const imap::FetchedMessage& m, const ingestFacts& f, int64_t id, IngestReads* reads) {
    bool mapped = true, newCopy = false;
    if (auto place = store::GetMessageMailboxPlace(db, email, id, mailbox); !place) {
        log::printf("[sync] {}: isMapped error: {}", email, place.error().message);
    } else {
        mapped = place->has_value();
        newCopy = !mapped || !(*place)->IsCurrent || (*place)->UID != static_cast<int64_t>(m.uid);
    }
    if (Status st = store::InsertMessageMailboxSeen(db, email, id, mailbox, m.uid, f.seen, f.flagged); !st)
        log::printf("[sync] {}: insertMessageMailbox error: {}", email, st.error().message);

    IngestOutcome out;
    auto label = ingestFolderLabel(db, email, f.slug, reads);
    if (label && f.slug == "inbox") {
        // A copy the server holds anew in INBOX (another client put it back, or it was delivered
        // again) is a later act than what was done here: enforcement leaves it where it is.
        if (!mapped && !ingestKeepOutOfInbox(db, email, id, f)) {
            if (Status st = store::InsertMessageLabel(db, email, id, *label); !st)
                log::printf("[sync] {}: insertMessageLabel(inbox) error: {}", email, st.error().message);
        } else if (!mapped) {
            out.WithheldCopy = ingestWithhold(db, email, id);
        } else if (newCopy) {
            if (auto [shown, st] = store::HasLabel(db, email, id, "inbox"); st && !shown)
                out.WithheldCopy = ingestWithhold(db, email, id);
        }
    } else if (label && !mapped) {
        if (Status st = store::InsertMessageLabel(db, email, id, *label); !st)
            log::printf("[sync] {}: insertMessageLabel({}) error: {}", email, f.slug, st.error().message);
    }
    stampTrashLabel(db, email, id, mailbox);
    if (Status st = store::UpdateMessageHeaders(db, email, id, f.subject, f.fromName); !st)
        log::printf("[sync] {}: updateMessageHeaders error: {}", email, st.error().message);
    // A flag a write-back job still owns is the job's to set: the server's value may be the one
    // the job is about to change.
    bool seen = f.seen, flagged = f.flagged;
    if (seen || flagged) {
        const store::FlagsOwnedByJobs owned = store::GetFlagsOwnedByJobs(db, email);
        seen = seen && !owned.ownsSeen(id);
        flagged = flagged && !owned.ownsFlagged(id);
    }
    if (Status st = store::UpdateMessageFlagsPullForward(db, email, id, seen, flagged, f.answered, false); !st)
        log::printf("[sync] {}: updateFlags error: {}", email, st.error().message);
    return out;
}

}  // namespace

std::string addressListJSON(const std::vector<imap::Address>& list) {
    if (list.empty()) return "[]";
    // Written straight out: every message stored makes two of these lists.
    std::string out;
    json::Writer w(out);
    w.beginArray();
    for (const auto& a : list)
        w.beginObject().key("name").string(a.name).key("address").string(a.address()).endObject();
    w.endArray();
    return out;
}

Result<IngestOutcome> processMessageHeaders(sql::Pool& db, std::string_view email, std::string_view mailbox,
                                            const imap::FetchedMessage* msg, IngestReads* reads,
                                            const spam::SpamResult* verdict) {
    if (!msg) return IngestOutcome{};
    const ingestFacts f = ingestCollect(mailbox, *msg);

    // Recognition and insert of one account's messages need one writer at a time.
    AccountIngestLock lock(email);
    int64_t found = 0;
    if (!f.messageID.empty()) {
        auto r = store::GetMessageByEmailAndMessageID(db, email, f.messageID);
        if (!r) log::printf("[sync] {}: lookup by message_id error: {}", email, r.error().message);
        else found = *r;
    }
    if (found <= 0 && !f.fromAddress.empty() && !f.subject.empty() && f.date &&
        ingestIdlessMayMatch(db, email, reads)) {
        auto r = store::GetMessageByDedupKey(db, email, f.fromAddress, f.subject, *f.date);
        if (!r) log::printf("[sync] {}: dedup lookup error: {}", email, r.error().message);
        else found = *r;
    }
    if (found > 0) {
        // The paused upkeep counts only messages newer than its start: this one is older, or
        // was counted already.
        if (reads && reads->upkeep)
            if (Status st = reads->upkeep->finish(); !st) return st.error().wrap("trigger upkeep");
        return ingestKnown(db, email, mailbox, *msg, f, found, reads);
    }
    return ingestNew(db, email, mailbox, *msg, f, reads, verdict);
}

}  // namespace qv::mail::sync
