// One writer per account for recognising and inserting messages.
//
// Header ingest looks a message up before it inserts it and `messages` has no unique key on a
// message's identity, so two ingests of one account running at once (a full synchronisation,
// the IDLE wake, the safety poll) could both miss the lookup and store the message twice.
// Every task that recognises-and-inserts messages of an account holds this lock around that
// work. processMessageHeaders takes it for each message itself; a caller may hold it across
// several steps of its own as well, since the lock is recursive on one thread.
//
// Accounts are keyed by their ASCII-lower-cased address. Entries live for the process (one
// small mutex per account ever synchronised).
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::mail::sync {

// The account's ingest mutex; the same object for every caller for the life of the process.
inline std::shared_ptr<std::recursive_mutex> accountIngestMutex(std::string_view email) {
    static std::mutex registryMu;  // guards registry
    static std::unordered_map<std::string, std::shared_ptr<std::recursive_mutex>> registry;
    std::string key(email);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard lk(registryMu);
    auto& slot = registry[key];
    if (!slot) slot = std::make_shared<std::recursive_mutex>();
    return slot;
}

// Holds the account's ingest lock for its scope.
class AccountIngestLock {
public:
    explicit AccountIngestLock(std::string_view email) : mu_(accountIngestMutex(email)), lk_(*mu_) {}
    AccountIngestLock(const AccountIngestLock&) = delete;
    AccountIngestLock& operator=(const AccountIngestLock&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> mu_;  // kept alive while locked
    std::unique_lock<std::recursive_mutex> lk_;
};

}  // namespace qv::mail::sync
