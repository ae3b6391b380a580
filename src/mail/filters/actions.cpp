// The actions of a matching rule. Each changes the local store at once; archive and trash
// also queue the IMAP write-back job so the server's mailbox follows.
#include <memory>
#include <optional>
#include <span>

#include "mail/filters/filters.hpp"
#include "mail/filters/filters_internal.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/messages.hpp"
#include "util/log.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"

namespace qv::mail::filters::detail {

namespace {

// A label of that name made in the labels page carries the page's slug, which can differ from
// the filter's ("Q&A": "qa" there, "q-a" here); the rule uses it rather than making a second
// label of the same name.
Result<std::optional<store::Label>> actionPageLabel(sql::Pool& db, std::string_view email, std::string_view value) {
    // Looks up by the page's slug, then compares names, because different names can share a slug:
    // a label called "QA" with slug "qa" is found for "Q&A" but is not the same label, so it
    // counts as none. Case and outer spaces are ignored in the comparison.
    auto label = store::GetLabelBySlug(db, email, text::labelSlug(value));
    if (!label || !*label) return label;
    if (text::toLower(text::trimSpace((**label).Name)) != text::toLower(text::trimSpace(value)))
        return std::optional<store::Label>();
    return label;
}

// Tries the filter's slug first, then the page's slug, and creates a label only when both find
// nothing. The first lookup takes whatever label holds the slug without comparing names; only the
// page lookup checks the name.
Status actionApplyLabel(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view value) {
    const std::string slug = text::filterLabelSlug(value);
    auto label = store::GetLabelBySlug(db, email, slug);
    if (!label) return label.error().wrap("lookup label " + slug);
    if (!label->has_value()) {
        label = actionPageLabel(db, email, value);
        if (!label) return label.error().wrap("lookup label " + std::string(value));
        if (label->has_value()) return store::InsertMessageLabel(db, email, messageID, (*label)->ID);
        // Stored under the filter's slug, so the first lookup finds it for the next message. The
        // colour comes from the name alone, so the same name gets the same colour.
        auto created = store::CreateLabel(db, email, value, slug, pickColor(value), std::nullopt);
        // A run on another message may have created it since the lookup: use that one.
        if (!created && !created.error().is(sql::kDuplicate)) return created.error().wrap("create label " + slug);
        // Read back in both cases, after a fresh create and after a duplicate, because the link
        // below needs the ID of the row that is really stored.
        label = store::GetLabelBySlug(db, email, slug);
        if (!label) return label.error().wrap("label " + slug + " not found after create");
        if (!label->has_value()) return Error("label " + slug + " not found after create: label missing");
    }
    return store::InsertMessageLabel(db, email, messageID, (*label)->ID);
}

// Acts only on mail that carries the inbox label. An account without that label, or a message
// outside the inbox, is a success with nothing changed and no job queued, so a second archive
// action on the same message does nothing.
Status actionArchive(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto inbox = store::GetLabelBySlug(db, email, "inbox");
    if (!inbox) return inbox.error().wrap("lookup inbox label");
    if (!inbox->has_value()) return Status::Ok();
    auto [inInbox, hasErr] = store::HasMessageLabel(db, email, messageID, (*inbox)->ID);
    // hasErr is a Status that tests true on success, so this branch is the failed lookup; inInbox
    // means something only after it.
    if (!hasErr) return hasErr.error().wrap("check inbox label");
    if (!inInbox) return Status::Ok();
    if (Status st = store::RemoveMessageLabel(db, email, messageID, (*inbox)->ID); !st)
        return st.error().wrap("remove inbox label");

    // Mail already filed as spam stays there: read, but neither archived nor moved on the server.
    bool isSpam = false;
    // A failed spam lookup is not reported: the message then counts as not spam and is archived.
    if (auto spam = store::GetLabelBySlug(db, email, "spam"); spam && spam->has_value()) {
        auto [linked, st] = store::HasMessageLabel(db, email, messageID, (*spam)->ID);
        isSpam = st.ok() && linked;
    }
    if (isSpam) return store::MarkMessageRead(db, email, messageID, true);

    if (Status st = store::MarkMessageRead(db, email, messageID, true); !st) return st.error().wrap("mark read");
    if (Status st = store::SetMessageArchived(db, email, messageID, true); !st) return st.error().wrap("set archived");
    // Queued last, so the server is asked to move the message only once the local steps have
    // succeeded.
    enqueueJob(db, email, store::kOpMoveToArchive, messageID);
    return Status::Ok();
}

// The old labels go before the trash label is added, since the other order would strip the new one
// too. Unlike a missing inbox label in actionArchive, a missing trash label is an error.
Status actionMoveToTrash(sql::Pool& db, std::string_view email, int64_t messageID) {
    if (Status st = store::RemoveAllMessageLabels(db, email, messageID); !st) return st.error().wrap("remove labels");
    auto trash = store::GetLabelBySlug(db, email, "trash");
    if (!trash) return trash.error().wrap("lookup trash label");
    if (!trash->has_value()) return Error("trash label not found");
    if (Status st = store::InsertMessageLabel(db, email, messageID, (*trash)->ID); !st)
        return st.error().wrap("insert trash label");
    enqueueJob(db, email, store::kOpMoveToTrash, messageID);
    return Status::Ok();
}

// Importance is kept as a link to the starred label; mark_starred takes another path, through
// ToggleMessageStarred.
Status actionMarkImportant(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto starred = store::GetLabelBySlug(db, email, "starred");
    if (!starred) return starred.error().wrap("lookup starred label");
    if (!starred->has_value()) return Error("starred label not found");
    return store::InsertMessageLabel(db, email, messageID, (*starred)->ID);
}

}  // namespace

void enqueueJob(sql::Pool& db, std::string_view email, std::string_view op, int64_t messageID) {
    const int64_t ids[1] = {messageID};
    (void)store::EnqueueOutbox(db, email, op, std::span<const int64_t>(ids), false);
}

// Type is compared exactly, case included, and an unknown one becomes an error here because
// parseActions accepts any text. Value is read for "label" alone.
Status executeAction(sql::Pool& db, std::string_view email, int64_t messageID, const FilterAction& a) {
    if (a.Type == "label") return actionApplyLabel(db, email, messageID, a.Value);
    if (a.Type == "archive") return actionArchive(db, email, messageID);
    if (a.Type == "mark_read") return store::MarkMessageRead(db, email, messageID, true);
    if (a.Type == "mark_starred") return store::ToggleMessageStarred(db, email, messageID, true);
    if (a.Type == "move_to_trash") return actionMoveToTrash(db, email, messageID);
    if (a.Type == "mark_important") return actionMarkImportant(db, email, messageID);
    return Error("unknown action type: " + a.Type);
}

void executeFilterActions(sql::Pool& db, std::string_view email, int64_t messageID,
                          const std::vector<FilterAction>& actions) {
    // Order matters, as each action sees the store as the previous one left it: "label" then
    // "move_to_trash" loses the new label, while the reverse keeps both. After "move_to_trash",
    // "archive" finds no inbox label and does nothing. Earlier changes are not rolled back when a
    // later action fails.
    for (const auto& a : actions) {
        if (Status st = executeAction(db, email, messageID, a); !st)
            log::printf("[filters] {}: action {} failed for message {}: {}", email, a.Type, messageID,
                        st.error().message);
    }
}

}  // namespace qv::mail::filters::detail
