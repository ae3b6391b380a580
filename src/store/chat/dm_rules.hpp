// Direct-message rules of user pairs, the one direct conversation of a pair, the candidates for
// a new one and the message search over the caller's conversations.
//
// Plain functions on the caller's pool and thread. A pair is always stored ordered (the
// address that sorts first byte by byte is user_a), so both users reach the same rule row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat/conversations.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct ChatMessage;

struct ChatDMRule {
    int64_t ID = 0;
    std::string UserA;
    std::string UserB;
    std::string Kind;
    int64_t FedLinkID = 0;
    std::string Status;  // requested, approved or revoked
    std::string RequestedBy;
    std::string DecidedBy;
    Time CreatedAt{};
    std::optional<Time> DecidedAt;
};

// Records the pair as approved by "auto": a new rule, or a "requested" one turned approved; an
// approved or revoked rule stays as it is.
Status RecordChatDMPair(sql::Pool& db, std::string_view first, std::string_view second, std::string_view requester);
// False exactly for a revoked pair. A read failure comes back with allowed true; callers treat
// any error as not allowed.
std::pair<bool, Status> ChatDMAllowed(sql::Pool& db, std::string_view a, std::string_view b);
// Sets status, decided_by and decided_at; an unknown id changes nothing.
Status DecideChatDMRule(sql::Pool& db, int64_t ruleID, std::string_view status, std::string_view decidedBy);
// All rules, or those with exactly `status`, newest first.
Result<std::vector<ChatDMRule>> ListChatDMRules(sql::Pool& db, std::string_view status);
// The pair's two-person direct conversation, created (requester as creator) when there is
// none. Serialised on the pair's rule row (RecordChatDMPair first), so simultaneous first
// requests give one conversation.
Result<int64_t> EnsureChatDMConversation(sql::Pool& db, std::string_view requester, std::string_view other);
// Other accounts whose address or display name contains `text` (its % and _ act as wildcards),
// by address, at most `limit`.
Result<std::vector<ChatUserEntry>> ListChatDMCandidates(sql::Pool& db, std::string_view own, std::string_view text,
                                                        int limit);
// Messages not deleted in the user's conversations whose Markdown contains `text` literally,
// letter case aside (every letter, on both engines; accents count), newest first; a limit
// outside 1..100 is 50.
Result<std::vector<ChatMessage>> SearchChatMessages(sql::Pool& db, std::string_view email, std::string_view text,
                                                    int limit);

}  // namespace qv::store
