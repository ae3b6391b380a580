// Mail records (messages, labels, attachments, spam verdicts, saved searches, filters, sync state,
// scheduled mail) as the JSON the API answers with. Member order is the wire order.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv::store {
struct Attachment;
struct Filter;
struct Label;
struct Message;
struct MessageListItem;
struct SavedSearch;
struct ScheduledEmail;
struct SpamScore;
struct SyncState;
}  // namespace qv::store

namespace qv::web {

// Address lists embedded as stored (null when absent); labels, spam_score and is_spam left
// out when empty, absent or false.
nlohmann::ordered_json toJSON(const store::MessageListItem& m);
// The list form followed by the detail members; spam_reasons left out when empty.
nlohmann::ordered_json toJSON(const store::Message& m);
// parent_id in object form; unread_count left out when 0.
nlohmann::ordered_json toJSON(const store::Label& l);
// id, message_id, filename, content_type, content_id, size, storage_path; never the content
// or the owner.
nlohmann::ordered_json toJSON(const store::Attachment& a);
// `reasons` goes out as the stored JSON text, a string member, as the record holds it.
nlohmann::ordered_json toJSON(const store::SpamScore& s);
nlohmann::ordered_json toJSON(const store::SavedSearch& s);
// The JSON form: conditions and actions embedded as the JSON values they hold (compact, member
// order kept), not as strings; a stored text that is not JSON becomes null.
nlohmann::ordered_json toJSON(const store::Filter& f);
// Nullable members in object form ({"Int64", "Valid"}, {"Time", "Valid"}).
nlohmann::ordered_json toJSON(const store::SyncState& s);
nlohmann::ordered_json toJSON(const store::ScheduledEmail& e);

}  // namespace qv::web
