// InviteHandler: the invitation of a message for its card (/api/invites/get and the message
// view) and the answer to it (/api/invites/rsvp): the answer recorded, the meeting mirrored into
// the account's "Invites" calendar (or removed on a decline), an iCalendar REPLY mailed to the
// organizer and its copy filed in Sent.
//
// Holds no state between requests; any thread. The SMTP submission runs inside the request, the
// Sent copy on the task group (the destructor waits for the copies it started).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/calendar/invites.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "web/reply.hpp"

namespace qv::config {
class Config;
}
namespace qv::store {
class Handle;
}
namespace qv::util {
class TaskGroup;
class PendingTasks;
}  // namespace qv::util
namespace qv::mail::sync {
class WarmSessions;
}
namespace qv::mail::outbox {
struct OutgoingMessage;
}
namespace qv::http {
struct Request;
}

namespace qv::web {

struct InviteDeps {
    std::shared_ptr<const config::Config> cfg;  // never null
    std::shared_ptr<store::Handle> store;       // never null
    // The IMAP probe's sessions; null: invitations come only from stored calendar parts.
    std::shared_ptr<mail::sync::WarmSessions> sessions;
    // SMTP submission with the message's own credentials; the bytes that went out.
    std::function<Result<std::string>(const mail::outbox::OutgoingMessage&)> send;
    // The Sent copy; empty: the write-back module's AppendToSent.
    std::function<Status(std::string_view email, std::string_view password, const config::Config& cfg,
                         std::string_view raw)>
        appendToSent;
    std::shared_ptr<util::TaskGroup> tasks;  // null: Sent copies run on the request's thread
    std::function<void(std::string_view email, std::string_view type, const nlohmann::json& data)> broadcast;
    const Clock* clock = nullptr;  // null: the system clock
};

class InviteHandler {
public:
    explicit InviteHandler(InviteDeps deps);
    ~InviteHandler();
    InviteHandler(const InviteHandler&) = delete;
    InviteHandler& operator=(const InviteHandler&) = delete;

    // The account's invitation of the message, or none (calendar::loadInvite).
    std::optional<store::MessageInvite> loadInvite(std::string_view email, int64_t messageID, bool probe) const;

    // A cancellation from the meeting's organizer marks the event in the account's calendar
    // cancelled (calendar::applyCancel; the calendar's pages hear of it). The id of that event,
    // still in the calendar; 0 when the invitation cancels nothing there.
    int64_t applyCancel(std::string_view email, const store::MessageInvite& inv, std::string_view sender) const;

    Result<Reply> Get(http::Request& r) const;   // /api/invites/get?id=
    Result<Reply> RSVP(http::Request& r) const;  // /api/invites/rsvp?id=&action= (POST)

    // Waits for the Sent copies started so far (tests).
    void waitBackground() const;

private:
    InviteDeps deps_;
    std::shared_ptr<util::PendingTasks> sentCopies_;
};

// The organizer address a reply may go to: one plain address, no comma, angle bracket, white
// space or control character (a mail header would otherwise name more recipients).
bool isPlainAddress(std::string_view address);

}  // namespace qv::web
