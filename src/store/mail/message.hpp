// Message records: `MessageListItem`, one message as lists show it, and `Message`, the detail
// view's record (every list field, then bodies, reply fields and the spam reasons). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/mail/label.hpp"
#include "util/time.hpp"

namespace qv::store {

struct MessageListItem {
    int64_t ID = 0;
    std::string Email;
    std::string MessageID;
    std::string ThreadID;
    std::string Subject;
    std::string FromAddress;
    std::string FromName;
    std::string ToAddress;  // stored address-list JSON, unparsed; empty when absent
    std::string CcAddress;
    std::optional<Time> Date;
    std::optional<Time> InternalDate;
    int64_t Size = 0;
    bool HasAttachments = false;
    bool IsRead = false;
    bool IsStarred = false;
    bool IsAnswered = false;
    bool IsForwarded = false;
    bool IsDraft = false;
    bool IsArchived = false;
    std::vector<Label> Labels;
    std::optional<int64_t> SpamScore;  // absent without a verdict row
    bool IsSpam = false;
};

struct Message : MessageListItem {
    std::string BodyText;
    std::string BodyHTML;
    bool BodyFetched = false;
    bool BodyCut = false;  // BodyText or BodyHTML is only the first part of the stored body
    std::string ReplyTo;
    std::string InReplyTo;
    std::string SpamReasons;  // the verdict's reasons text as stored (a JSON array)
};

}  // namespace qv::store
