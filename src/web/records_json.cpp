/*
 * Turns store records into the JSON that the API sends for accounts, contacts, backups, mail, chat
 * and calendars. Each toJSON overload copies one record into an ordered object, and overload
 * resolution picks the form of nested labels and attachments. A record that extends another starts
 * from the object of its base and appends to it. An absent value shows as a missing key, as null
 * or as a plain empty value, depending on the member, and clients can tell these apart. writeJSON
 * streams the calendar event with the same members in the same order as its toJSON.
 */
#include "web/records_json.hpp"

#include <nlohmann/json.hpp>

#include "store/backups.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "store/contacts.hpp"
#include "store/json_forms.hpp"
#include "store/mail/attachment.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/label.hpp"
#include "store/mail/message.hpp"
#include "store/mail/saved_searches.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "store/mail/sync_state.hpp"
#include "store/user.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/calendar/calendar_records_json.hpp"
#include "web/chat/chat_records_json.hpp"
#include "web/mail/mail_records_json.hpp"

// The definitions behind the mail, chat and calendar record headers as well: one file, so the
// web library's unity batches stay as many as before.
namespace qv::web {

// ordered_json keeps the order of insertion, so the order of these assignments is the order on the
// wire. Moving a line here or in the functions below changes the text that is sent.
nlohmann::ordered_json toJSON(const store::User& u) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = u.Email;
    j["display_name"] = u.DisplayName;
    j["is_admin"] = u.IsAdmin;
    j["last_sync_uid"] = u.LastSyncUID;
    j["backfill_complete"] = u.BackfillComplete;
    j["pwd_epoch"] = u.PwdEpoch;
    j["created_at"] = store::timeJSON(u.CreatedAt);
    j["updated_at"] = store::timeJSON(u.UpdatedAt);
    return j;
}

// A count of 0 is still sent, so a mailbox given to this function keeps its entry when it is
// empty.
nlohmann::ordered_json toJSON(const store::MailboxCount& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mailbox"] = c.Mailbox;
    j["count"] = c.Count;
    return j;
}

// Carries both slug and name, unlike the mailbox form, which has a single text to identify the
// row.
nlohmann::ordered_json toJSON(const store::LabelCount& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["slug"] = c.Slug;
    j["name"] = c.Name;
    j["count"] = c.Count;
    return j;
}

// No member is conditional: an empty signature goes out as "" and a switch that is off as false,
// so a client finds the same ten keys for every user.
nlohmann::ordered_json toJSON(const store::UserSettings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = s.Email;
    j["dark_mode"] = s.DarkMode;
    j["signature"] = s.Signature;
    j["calendar_new_tab"] = s.CalendarNewTab;
    j["contacts_new_tab"] = s.ContactsNewTab;
    j["notifications_enabled"] = s.NotificationsEnabled;
    j["chat_sound"] = s.ChatSound;
    j["chat_upload_types"] = s.ChatUploadTypes;
    j["chat_notify_scope"] = s.ChatNotifyScope;
    j["sort_order"] = s.SortOrder;
    return j;
}

// Error and the three optional times appear once they have a value. A backup without an end time
// has no completed_at key at all, so clients must test for the key and not for null.
nlohmann::ordered_json toJSON(const store::Backup& b) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = b.ID;
    j["email"] = b.Email;
    j["type"] = b.Type;
    j["status"] = b.Status;
    j["message_count"] = b.MessageCount;
    j["file_path"] = b.FilePath;
    j["file_size"] = b.FileSize;
    j["sha256"] = b.SHA256;
    // The optional is tested before it is dereferenced; reading an empty one would be undefined
    // behaviour.
    if (b.FromDate) j["from_date"] = store::timeJSON(*b.FromDate);
    if (b.ToDate) j["to_date"] = store::timeJSON(*b.ToDate);
    if (!b.Error.empty()) j["error"] = b.Error;
    j["created_at"] = store::timeJSON(b.CreatedAt);
    if (b.CompletedAt) j["completed_at"] = store::timeJSON(*b.CompletedAt);
    return j;
}

// Used on its own and for each entry of a contact's labels, so a new member here shows up in both
// places. contact_count is sent even when it is 0.
nlohmann::ordered_json toJSON(const store::ContactLabel& l) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = l.ID;
    j["email"] = l.Email;
    j["name"] = l.Name;
    j["slug"] = l.Slug;
    j["color"] = l.Color;
    j["contact_count"] = l.ContactCount;
    return j;
}

// email and contact_email are separate members of the record and both are sent; neither stands in
// for the other.
nlohmann::ordered_json toJSON(const store::Contact& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.ID;
    j["email"] = c.Email;
    j["contact_email"] = c.ContactEmail;
    j["contact_name"] = c.ContactName;
    j["company"] = c.Company;
    j["phone"] = c.Phone;
    j["notes"] = c.Notes;
    j["is_user"] = c.IsUser;
    // Without labels the key is left out and no empty array is sent. With two labels, labels is an
    // array of two full label objects in the order of the record's list.
    if (!c.Labels.empty()) {
        nlohmann::ordered_json labels = nlohmann::ordered_json::array();
        for (const auto& l : c.Labels) labels.push_back(toJSON(l));
        j["labels"] = std::move(labels);
    }
    return j;
}

// The form of a message in a list, and also the first part of the full message below. A member
// added here therefore appears in both answers.
nlohmann::ordered_json toJSON(const store::MessageListItem& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.ID;
    j["email"] = m.Email;
    j["message_id"] = m.MessageID;
    j["thread_id"] = m.ThreadID;
    j["subject"] = m.Subject;
    j["from_address"] = m.FromAddress;
    j["from_name"] = m.FromName;
    // Both address members go through rawJSON, while from_address is assigned as an ordinary
    // value. Assigning them directly could change their form on the wire.
    j["to_address"] = store::rawJSON(m.ToAddress);
    j["cc_address"] = store::rawJSON(m.CcAddress);
    // The two dates use the nullable form and keep their keys when there is no value, unlike the
    // optional times of a backup, whose keys disappear.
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
        for (const store::Label& l : m.Labels) labels.push_back(toJSON(l));
        j["labels"] = std::move(labels);
    }
    // A verdict of 0 (never scored, or taken back as not spam) reads as no score.
    if (m.SpamScore && *m.SpamScore != 0) j["spam_score"] = *m.SpamScore;
    // Sent when true and left out otherwise, so a missing key means false. The is_read group above
    // differs: those flags are sent either way.
    if (m.IsSpam) j["is_spam"] = true;
    return j;
}

// The full message is the list form plus the bodies and reply headers. The appended keys come
// after everything the list form wrote, including its optional labels and spam members.
nlohmann::ordered_json toJSON(const store::Message& m) {
    // The cast selects the overload for the base record. Without it the call would match this very
    // function again and recurse without end.
    nlohmann::ordered_json j = toJSON(static_cast<const store::MessageListItem&>(m));
    j["body_text"] = m.BodyText;
    j["body_html"] = m.BodyHTML;
    j["body_fetched"] = m.BodyFetched;
    j["reply_to"] = m.ReplyTo;
    j["in_reply_to"] = m.InReplyTo;
    // An empty list of reasons (a not-spam verdict) is no reason to show.
    if (!m.SpamReasons.empty() && m.SpamReasons != "[]" && m.SpamReasons != "null") j["spam_reasons"] = m.SpamReasons;
    // Tells the client that the body it got was cut; the key is missing when BodyCut is false.
    if (m.BodyCut) j["body_truncated"] = true;
    return j;
}

// Also nested in the labels of a message. An unread count of 0 leaves its key out, so clients read
// a missing unread_count as 0, while a label without a parent keeps parent_id.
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
    j["parent_id"] = store::nullInt64JSON(l.ParentID);
    if (l.UnreadCount != 0) j["unread_count"] = l.UnreadCount;
    return j;
}

// No member is conditional here: content_id and storage_path keep their keys even when they are
// empty.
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

// The stored verdict as it stands. A score of 0 and is_spam false are both sent here, whereas the
// message list leaves them out.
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

// query is sent as the stored text, without being parsed or rewritten here.
nlohmann::ordered_json toJSON(const store::SavedSearch& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.ID;
    j["email"] = s.Email;
    j["name"] = s.Name;
    j["query"] = s.Query;
    return j;
}

// conditions and actions go through rawJSON, like the recipient addresses of a message, while name
// is assigned as it is.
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

// lowest_unsynced_uid, uid_validity and last_synced_at use the nullable forms, so their keys stay
// in place without a value. highest_uid and highest_modseq are assigned directly.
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

// Differs from the other records in its times: these come from formatRFC3339Nano instead of
// timeJSON, and sent_at is an object instead of a text or a missing key.
nlohmann::ordered_json toJSON(const store::ScheduledEmail& e) {
    // Keeps an unset list apart from an empty one: unset gives null, set but empty gives [], and
    // two recipients give an array of two texts.
    auto list = [](const store::RecipientList& l) {
        // Wrapped in ordered_json because the lambda's return type is deduced, and both returns
        // must have the same type.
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
    // Assigned without rawJSON, so it goes out as one JSON string with its quotes escaped, and the
    // client has to parse it a second time.
    if (!e.AttachmentsJSON.empty()) j["attachments_json"] = e.AttachmentsJSON;
    j["scheduled_at"] = formatRFC3339Nano(e.ScheduleAt);
    j["status"] = e.Status;
    if (!e.Error.empty()) j["error"] = e.Error;
    j["created_at"] = formatRFC3339Nano(e.CreatedAt);
    nlohmann::ordered_json sent = nlohmann::ordered_json::object();
    // Before sending there is no SentAt, so Time holds the formatted zero time and Valid is false.
    // Clients must look at Valid first and not take Time for a real date.
    sent["Time"] = formatRFC3339Nano(e.SentAt.value_or(zeroTime()));
    sent["Valid"] = e.SentAt.has_value();
    j["sent_at"] = std::move(sent);
    return j;
}

// Also the first part of the form with the caller's own state below, so a member added here
// reaches both.
nlohmann::ordered_json toJSON(const store::ChatConversation& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.ID;
    j["kind"] = c.Kind;
    j["name"] = c.Name;
    j["slug"] = c.Slug;
    j["topic"] = c.Topic;
    j["is_private"] = c.IsPrivate;
    j["created_by"] = c.CreatedBy;
    j["created_at"] = store::timeJSON(c.CreatedAt);
    return j;
}

// Adds what depends on who is asking, such as membership, role and unread, after the members of
// the plain conversation.
nlohmann::ordered_json toJSON(const store::ChatConversationWithMeta& c) {
    // The cast picks the base overload; calling with c itself would come back to this function
    // without end.
    nlohmann::ordered_json j = toJSON(static_cast<const store::ChatConversation&>(c));
    j["is_member"] = c.IsMember;
    j["unread"] = c.Unread;
    j["last_msg_id"] = c.LastMsgID;
    j["my_role"] = c.MyRole;
    j["can_manage_members"] = c.CanManageMembers;
    return j;
}

// The kind is sent as participant_kind here but as kind in the member form below, so the two are
// not interchangeable for a client.
nlohmann::ordered_json toJSON(const store::ChatParticipant& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = p.ID;
    j["conversation_id"] = p.ConversationID;
    j["email"] = p.Email;
    j["participant_kind"] = p.ParticipantKind;
    j["role"] = p.Role;
    j["last_read_msg_id"] = p.LastReadMsgID;
    j["muted"] = p.Muted;
    j["joined_at"] = store::timeJSON(p.JoinedAt);
    return j;
}

// The short form for showing a member: no row id, read position or join time, but a display name.
nlohmann::ordered_json toJSON(const store::ChatMember& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = m.Email;
    j["kind"] = m.Kind;
    j["role"] = m.Role;
    j["display_name"] = m.DisplayName;
    return j;
}

// Email and name alone, with both keys present even when the name is empty.
nlohmann::ordered_json toJSON(const store::ChatUserEntry& u) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = u.Email;
    j["display_name"] = u.DisplayName;
    return j;
}

nlohmann::ordered_json toJSON(const store::ChatAttachment& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = a.ID;
    j["message_id"] = a.MessageID;
    j["filename"] = a.Filename;
    j["content_type"] = a.ContentType;
    j["size"] = a.Size;
    // Width and height are tested one by one and left out when 0. A picture of 640 by 480 gets
    // both keys; a file with 0 and 0 gets neither, so a client must not count on them for layout.
    if (a.Width != 0) j["width"] = a.Width;
    if (a.Height != 0) j["height"] = a.Height;
    j["created_at"] = store::timeJSON(a.CreatedAt);
    return j;
}

// thread_root_id and reply_to_id are sent whatever their value, while origin, edit, deletion,
// reply count and attachments add keys when there is something to tell. A message without any of
// these ends with created_at.
nlohmann::ordered_json toJSON(const store::ChatMessage& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.ID;
    j["conversation_id"] = m.ConversationID;
    j["sender_email"] = m.SenderEmail;
    j["sender_kind"] = m.SenderKind;
    j["body_md"] = m.BodyMD;
    j["body_html"] = m.BodyHTML;
    j["thread_root_id"] = m.ThreadRootID;
    j["reply_to_id"] = m.ReplyToID;
    if (!m.FedOriginURL.empty()) j["fed_origin_url"] = m.FedOriginURL;
    if (!m.FedOriginSender.empty()) j["fed_origin_sender"] = m.FedOriginSender;
    if (m.EditedAt) j["edited_at"] = store::timeJSON(*m.EditedAt);
    // Just adds the mark: body_md and body_html above are written from the record whether or not
    // DeletedAt is set.
    if (m.DeletedAt) j["deleted_at"] = store::timeJSON(*m.DeletedAt);
    j["created_at"] = store::timeJSON(m.CreatedAt);
    // A missing reply_count reads as 0. last_activity_id is tested separately, so either key may
    // appear without the other.
    if (m.ReplyCount != 0) j["reply_count"] = m.ReplyCount;
    if (m.LastActivityID != 0) j["last_activity_id"] = m.LastActivityID;
    // As with contact labels, an empty list leaves the key out, so clients must not expect [].
    if (!m.Attachments.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& a : m.Attachments) list.push_back(toJSON(a));
        j["attachments"] = std::move(list);
    }
    return j;
}

// fed_link_id appears when it is not 0, decided_by when it is not empty and decided_at when it is
// set. Each is tested alone, so status is the member to read for the state of the rule.
nlohmann::ordered_json toJSON(const store::ChatDMRule& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = r.ID;
    j["user_a"] = r.UserA;
    j["user_b"] = r.UserB;
    j["kind"] = r.Kind;
    if (r.FedLinkID != 0) j["fed_link_id"] = r.FedLinkID;
    j["status"] = r.Status;
    j["requested_by"] = r.RequestedBy;
    if (!r.DecidedBy.empty()) j["decided_by"] = r.DecidedBy;
    j["created_at"] = store::timeJSON(r.CreatedAt);
    if (r.DecidedAt) j["decided_at"] = store::timeJSON(*r.DecidedAt);
    return j;
}

// The five texts and numbers of the bot are sent as stored; created_at goes through timeJSON.
nlohmann::ordered_json toJSON(const store::ChatBot& b) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = b.ID;
    j["chat_user_email"] = b.ChatUserEmail;
    j["name"] = b.Name;
    j["webhook_url"] = b.WebhookURL;
    j["created_by"] = b.CreatedBy;
    j["created_at"] = store::timeJSON(b.CreatedAt);
    return j;
}

// mention_only is sent as true or false in both cases, so its key can be relied on.
nlohmann::ordered_json toJSON(const store::ChatBotSubscription& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.ID;
    j["bot_email"] = s.BotEmail;
    j["conversation_id"] = s.ConversationID;
    j["mention_only"] = s.MentionOnly;
    return j;
}

// The library reads a braced list as an object when each entry is a pair that starts with a
// string, so {"id", 7} becomes the member "id": 7. One entry of another shape would turn the whole
// value into an array of arrays.
nlohmann::ordered_json toJSON(const store::Calendar& c) {
    return nlohmann::ordered_json{
        {"id", c.ID},
        {"email", c.Email},
        {"name", c.Name},
        {"color", c.Color},
        {"is_default", c.IsDefault},
        {"timezone", c.Timezone},
        {"sort_order", c.SortOrder},
        {"is_shared", c.IsShared},
        {"owner_email", c.OwnerEmail},
        {"owner_name", c.OwnerName},
        {"color_override", c.ColorOverride},
        {"is_enabled", c.IsEnabled},
        {"permissions", c.Permissions},
    };
}

// The four rights are separate flags and are sent even when false, so a share with reading alone
// still shows can_create, can_update and can_delete.
nlohmann::ordered_json toJSON(const store::CalendarShare& s) {
    return nlohmann::ordered_json{
        {"id", s.ID},
        {"calendar_id", s.CalendarID},
        {"calendar_name", s.CalendarName},
        {"shared_with_email", s.SharedWithEmail},
        {"can_create", s.CanCreate},
        {"can_read", s.CanRead},
        {"can_update", s.CanUpdate},
        {"can_delete", s.CanDelete},
    };
}

// These keys start with capitals, unlike the other user forms here. Clients match keys exactly, so
// changing them to email and display_name would break the readers of this list.
nlohmann::ordered_json toJSON(const store::ShareCandidate& u) {
    return nlohmann::ordered_json{{"Email", u.Email}, {"DisplayName", u.DisplayName}};
}

// `status` only for a cancelled event: the other members are the page's and the feed's as ever.
nlohmann::ordered_json toJSON(const store::CalendarEvent& e) {
    // Start and end use formatRFC3339, and writeJSON below has to use the same function for both
    // forms to give equal times.
    nlohmann::ordered_json j{
        {"id", e.ID},
        {"calendar_id", e.CalendarID},
        {"title", e.Title},
        {"description", e.Description},
        {"location", e.Location},
        {"start_at", formatRFC3339(e.StartAt)},
        {"end_at", formatRFC3339(e.EndAt)},
        {"is_all_day", e.IsAllDay},
        {"recurrence_rule", e.RecurrenceRule},
        {"created_by", e.CreatedBy},
        {"calendar_name", e.CalendarName},
        {"calendar_color", e.CalendarColor},
    };
    // Appended after the fixed members, so it is the last key when present.
    if (!e.Status.empty()) j["status"] = e.Status;
    return j;
}

// Writes the event straight into the writer without building a JSON tree first. Keys, order and
// the test for status repeat toJSON above, so a change to one has to be made in the other as well.
void writeJSON(json::Writer& out, const store::CalendarEvent& e) {
    out.beginObject();
    // Each key must be followed by exactly one value before the next key, or the output stops
    // being valid JSON.
    out.key("id").number(e.ID).key("calendar_id").number(e.CalendarID);
    out.key("title").string(e.Title).key("description").string(e.Description).key("location").string(e.Location);
    out.key("start_at").string(formatRFC3339(e.StartAt)).key("end_at").string(formatRFC3339(e.EndAt));
    out.key("is_all_day").boolean(e.IsAllDay).key("recurrence_rule").string(e.RecurrenceRule);
    out.key("created_by").string(e.CreatedBy).key("calendar_name").string(e.CalendarName);
    out.key("calendar_color").string(e.CalendarColor);
    if (!e.Status.empty()) out.key("status").string(e.Status);
    // Closes the object begun above and leaves the writer to the caller, who can go on with the
    // next event of a list.
    out.endObject();
}

}  // namespace qv::web
