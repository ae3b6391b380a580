#include "store/mail/message.hpp"

#include <nlohmann/json.hpp>

#include "store/json_forms.hpp"

namespace qv::store {

nlohmann::ordered_json toJSON(const MessageListItem& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.ID;
    j["email"] = m.Email;
    j["message_id"] = m.MessageID;
    j["thread_id"] = m.ThreadID;
    j["subject"] = m.Subject;
    j["from_address"] = m.FromAddress;
    j["from_name"] = m.FromName;
    j["to_address"] = rawJSON(m.ToAddress);
    j["cc_address"] = rawJSON(m.CcAddress);
    j["date"] = nullTimeJSON(m.Date);
    j["internal_date"] = nullTimeJSON(m.InternalDate);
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
        for (const Label& l : m.Labels) labels.push_back(toJSON(l));
        j["labels"] = std::move(labels);
    }
    // A verdict of 0 (never scored, or taken back as not spam) reads as no score.
    if (m.SpamScore && *m.SpamScore != 0) j["spam_score"] = *m.SpamScore;
    if (m.IsSpam) j["is_spam"] = true;
    return j;
}

nlohmann::ordered_json toJSON(const Message& m) {
    nlohmann::ordered_json j = toJSON(static_cast<const MessageListItem&>(m));
    j["body_text"] = m.BodyText;
    j["body_html"] = m.BodyHTML;
    j["body_fetched"] = m.BodyFetched;
    j["reply_to"] = m.ReplyTo;
    j["in_reply_to"] = m.InReplyTo;
    // An empty list of reasons (a not-spam verdict) is no reason to show.
    if (!m.SpamReasons.empty() && m.SpamReasons != "[]" && m.SpamReasons != "null") j["spam_reasons"] = m.SpamReasons;
    if (m.BodyCut) j["body_truncated"] = true;
    return j;
}

}  // namespace qv::store
