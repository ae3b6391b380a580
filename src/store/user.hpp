// Account records: one mail account as read from `users`, and the small per-account reports
// of the administration console. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace qv::store {

struct User {
    std::string Email;
    std::string DisplayName;        // NULL reads as empty
    std::string EncryptedPassword;  // never serialised
    bool IsAdmin = false;
    int64_t LastSyncUID = 0;
    bool BackfillComplete = false;
    int64_t PwdEpoch = 0;
    Time CreatedAt{};
    Time UpdatedAt{};
};

struct MailboxCount {
    std::string Mailbox;
    int64_t Count = 0;
};

struct LabelCount {
    std::string Slug;
    std::string Name;
    int64_t Count = 0;
};

// One (mailbox, UID) location of a message; no JSON form.
struct MailboxMapping {
    int64_t MessageID = 0;
    std::string Mailbox;
    std::optional<int64_t> UID;
    bool Current = false;
};

}  // namespace qv::store
