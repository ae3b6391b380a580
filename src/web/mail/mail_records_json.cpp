/*
 * Builds the API's JSON for mail records by assigning members one by one to an ordered object, so
 * the order of the assignments is the order on the wire. The overloads build on each other: a full
 * message starts from its list form, and the list form nests the label form. Stored JSON text that
 * must go out as a value passes through store::rawJSON, and nullable columns through the store's
 * null helpers. Nothing here reads the store, so a member can only be as complete as the record
 * the caller filled in.
 */
#include "web/mail/mail_records_json.hpp"

#include <nlohmann/json.hpp>

#include "store/json_forms.hpp"
#include "store/mail/attachment.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/label.hpp"
#include "store/mail/message.hpp"
#include "store/mail/saved_searches.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "store/mail/sync_state.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::web {

// Flags such as is_read are written even when false, while labels, spam_score and is_spam appear
// only when they say something. A reader has to take their absence as empty, unscored and not
// spam.
nlohmann::ordered_json toJSON(const store::MessageListItem& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.ID;
    j["email"] = m.Email;
    j["message_id"] = m.MessageID;
    j["thread_id"] = m.ThreadID;
    j["subject"] = m.Subject;
    j["from_address"] = m.FromAddress;
    j["from_name"] = m.FromName;
    j["to_address"] = store::rawJSON(m.ToAddress);
    j["cc_address"] = store::rawJSON(m.CcAddress);
    j["date"] = store::nullTimeJSON(m.Date);
    j["internal_date"] = store::nullTimeJSON(m.InternalDate);
    j["size"] = m.Size;
    j["has_attachments"] = m.HasAttachments;
    j["is_read"] = m.IsRead;
    j["is_starred"] = m.IsStarred;
    j["is_answered"] = m.IsAnswered;
    j["is_forwarded"] = m.IsForwarded;
    j["is_draft"] = m.IsDraft;
    j["is_archived"] = m.IsArchived;
    if (!m.Labels.empty()) {
        nlohmann::ordered_json labels = nlohmann::ordered_json::array();
        // Picks the label overload, which is defined further down and known here through the
        // header's declaration.
        for (const store::Label& l : m.Labels) labels.push_back(toJSON(l));
        j["labels"] = std::move(labels);
    }
    // A verdict of 0 (never scored, or taken back as not spam) reads as no score.
    if (m.SpamScore && *m.SpamScore != 0) j["spam_score"] = *m.SpamScore;
    if (m.IsSpam) j["is_spam"] = true;
    return j;
}

nlohmann::ordered_json toJSON(const store::Message& m) {
    // The cast selects the list overload. Without it the call would resolve to this same function
    // and recurse without end. The detail members are then appended, so they follow the list
    // members on the wire.
    nlohmann::ordered_json j = toJSON(static_cast<const store::MessageListItem&>(m));
    j["body_text"] = m.BodyText;
    j["body_html"] = m.BodyHTML;
    j["body_fetched"] = m.BodyFetched;
    j["reply_to"] = m.ReplyTo;
    j["in_reply_to"] = m.InReplyTo;
    // An empty list of reasons (a not-spam verdict) is no reason to show.
    if (!m.SpamReasons.empty() && m.SpamReasons != "[]" && m.SpamReasons != "null") j["spam_reasons"] = m.SpamReasons;
    // Present only when the body was cut; a missing member means the text above is the whole
    // stored body.
    if (m.BodyCut) j["body_truncated"] = true;
    return j;
}

nlohmann::ordered_json toJSON(const store::Label& l) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = l.ID;
    j["email"] = l.Email;
    j["name"] = l.Name;
    j["slug"] = l.Slug;
    j["color"] = l.Color;
    j["is_system"] = l.IsSystem;
    j["is_hidden"] = l.IsHidden;
    j["sort_order"] = l.SortOrder;
    // A label without a parent still gets an object here, so a reader checks its Valid member
    // rather than testing parent_id for null.
    j["parent_id"] = store::nullInt64JSON(l.ParentID);
    // A label with nothing unread and one whose count the caller left at 0 look the same in the
    // answer.
    if (l.UnreadCount != 0) j["unread_count"] = l.UnreadCount;
    return j;
}

nlohmann::ordered_json toJSON(const store::Attachment& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = a.ID;
    j["message_id"] = a.MessageID;
    j["filename"] = a.Filename;
    j["content_type"] = a.ContentType;
    j["content_id"] = a.ContentID;
    j["size"] = a.Size;
    j["storage_path"] = a.StoragePath;
    return j;
}

nlohmann::ordered_json toJSON(const store::SpamScore& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.ID;
    j["email"] = s.Email;
    j["message_id"] = s.MessageID;
    j["score"] = s.Score;
    j["is_spam"] = s.IsSpam;
    j["reasons"] = s.Reasons;
    j["in_junk_folder"] = s.InJunkFolder;
    return j;
}

nlohmann::ordered_json toJSON(const store::SavedSearch& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.ID;
    j["email"] = s.Email;
    j["name"] = s.Name;
    j["query"] = s.Query;
    return j;
}

nlohmann::ordered_json toJSON(const store::Filter& f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = f.ID;
    j["email"] = f.Email;
    j["name"] = f.Name;
    j["is_active"] = f.IsActive;
    j["conditions"] = store::rawJSON(f.Conditions);
    j["actions"] = store::rawJSON(f.Actions);
    j["sort_order"] = f.SortOrder;
    return j;
}

nlohmann::ordered_json toJSON(const store::SyncState& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = s.Email;
    j["mailbox"] = s.Mailbox;
    j["highest_uid"] = s.HighestUID;
    j["lowest_unsynced_uid"] = store::nullInt64JSON(s.LowestUnsyncedUID);
    j["uid_validity"] = store::nullInt64JSON(s.UIDValidity);
    j["highest_modseq"] = s.HighestModseq;
    j["last_synced_at"] = store::nullTimeJSON(s.LastSyncedAt);
    j["is_idling"] = s.IsIdling;
    return j;
}

nlohmann::ordered_json toJSON(const store::ScheduledEmail& e) {
    // Keeps two states apart: an absent recipient list becomes null, a present but empty one
    // becomes []. The null is spelled as an ordered_json so that both returns have the same type,
    // which the lambda's deduced return type requires.
    auto list = [](const store::RecipientList& l) {
        if (!l) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& s : *l) a.push_back(s);
        return a;
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = e.ID;
    j["email"] = e.Email;
    j["to"] = list(e.To);
    j["cc"] = list(e.Cc);
    j["bcc"] = list(e.Bcc);
    j["subject"] = e.Subject;
    j["body_text"] = e.BodyText;
    j["body_html"] = e.BodyHTML;
    // The stored text goes out as a string member, unlike a filter's conditions, so the client has
    // to parse it itself.
    if (!e.AttachmentsJSON.empty()) j["attachments_json"] = e.AttachmentsJSON;
    j["scheduled_at"] = formatRFC3339Nano(e.ScheduleAt);
    j["status"] = e.Status;
    if (!e.Error.empty()) j["error"] = e.Error;
    j["created_at"] = formatRFC3339Nano(e.CreatedAt);
    nlohmann::ordered_json sent = nlohmann::ordered_json::object();
    // Mail not sent yet still carries a Time, the zero time, next to Valid false. A reader must
    // look at Valid first, or it would show the zero time as a sending date.
    sent["Time"] = formatRFC3339Nano(e.SentAt.value_or(zeroTime()));
    sent["Valid"] = e.SentAt.has_value();
    j["sent_at"] = std::move(sent);
    return j;
}

}  // namespace qv::web
