// SpamHandler: the user's own spam verdict on messages. Reporting spam files the message under
// spam, lists its sender in the account's "Spam Senders" rule and queues the IMAP move to the
// junk folder; not spam (one message or a selection) takes messages back to the inbox, drops
// their senders from "Spam Senders", lists them in "Allowed Senders" and queues the move back.
// Each also records the user's learning row and spam score and sends `labels_changed`. A
// request's rule edits, message changes and write-back jobs are stored in one transaction: a
// failure answer (500, cause logged) means none of them was stored.
//
// The routes sit behind the session guard and the POST-only guard; the edit right is checked
// first here. Rule edits of one account are serialised by a process-wide per-account lock, so
// two feedback requests never lose each other's sender. When the last sender leaves
// "Spam Senders" the rule is deleted: a rule without conditions must never stand.
// Error replies are {"error":…} through the plain error writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "web/mail/message_action_handlers.hpp"

namespace qv::web {

inline constexpr std::string_view kSpamSendersRule = "Spam Senders";
inline constexpr std::string_view kAllowedSendersRule = "Allowed Senders";

// The sender address of a stored From text: the part inside the last "<…>" when there is one,
// else the whole text; trimmed and lower-cased.
std::string extractEmailAddress(std::string_view from);
// Non-empty and containing "@".
bool usableSenderAddress(std::string_view address);

// Takes every condition whose value is exactly the sender out of the account's first readable
// "Spam Senders" rule; deletes the rule when none is left. A store failure is returned, and
// the caller's transaction then keeps nothing of the request.
Status removeFromSpamSenders(sql::Pool& db, std::string_view email, std::string_view sender);

class SpamHandler {
public:
    explicit SpamHandler(ActionDeps deps) : deps_(std::move(deps)) {}

    Result<Reply> MarkSpam(http::Request& r) const;     // POST /api/messages/spam?id=
    Result<Reply> MarkHam(http::Request& r) const;      // POST /api/messages/ham?id=
    Result<Reply> BulkNotSpam(http::Request& r) const;  // POST /api/messages/bulk/not-spam

private:
    Result<Reply> markHamMessages(const std::string& email, std::span<const int64_t> ids) const;
    ActionDeps deps_;
};

}  // namespace qv::web
