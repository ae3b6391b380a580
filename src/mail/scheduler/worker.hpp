// The scheduled-send worker: one per server process of role all or worker. Every 10 seconds
// (the first turn 10 seconds after the start) it claims every due row of scheduled_emails,
// sends each with the owning account's credentials, one after another on its own thread,
// keeps a copy in the account's Sent folder as a task of the server's task group, and records
// the outcome on the row. A copy the group refuses because it is full is made on the worker's
// thread before the next send; one refused because the group is stopping is not made, and
// "[scheduler] email #<id>: failed to append to Sent: server stopping" is logged. Turns are
// skipped while the maintenance flag holds. Takes the store handle's pool anew at every
// turn. Log lines: "[scheduler] …".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mail/outbox/message.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "util/periodic.hpp"
#include "util/result.hpp"

namespace qv::config {
class Config;
}
namespace qv::mail::smtp {
class Sender;
}
namespace qv::sql {
class Pool;
}
namespace qv::store {
class Handle;
}
namespace qv::util {
class TaskGroup;
class PendingTasks;
}  // namespace qv::util

namespace qv::mail::scheduler {

using SendFn = std::function<Result<std::string>(const outbox::OutgoingMessage&)>;
using AppendFn = std::function<Status(std::string_view email, std::string_view password, std::string_view raw)>;

struct WorkerOptions {
    std::chrono::milliseconds tick{10'000};
    // The process's maintenance flag (live database switch). Empty: never in maintenance.
    std::function<bool()> inMaintenance;
    // Keeps the sent copy; empty: the write-back module's AppendToSent with the configuration.
    AppendFn appendToSent;
    // Where the Sent copies run; null: on the worker's own thread.
    std::shared_ptr<util::TaskGroup> tasks;
};

class Worker {
public:
    Worker(std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg, SendFn send,
           WorkerOptions opts = {});
    // Cancels and joins the loop, and waits for its Sent-copy tasks still running.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Derives the worker's own stop signal from `parent`, puts rows left "sending" back to
    // "pending" and starts the loop. Call once.
    void Start(std::stop_token parent);
    // Fires the worker's own stop signal; returns at once.
    void Cancel() { loop_.Cancel(); }
    // Waits until the loop has ended, at most `limit`; true when it ended (or never started).
    bool WaitDone(std::chrono::milliseconds limit) { return loop_.WaitDone(limit); }
    // Cancel, then WaitDone with its log line: "[scheduler] worker stopped gracefully" or
    // "[scheduler] worker stop timed out after <limit>".
    void Stop(std::chrono::milliseconds limit) { loop_.Stop(limit); }

    // One turn: claims the due rows and sends them in order (skipped in maintenance).
    void processDue();
    // Sends one claimed row; the error is what the row's error column receives.
    Status send(const store::ScheduledEmail& row);
    Status send(sql::Pool& db, const store::ScheduledEmail& row);
    // Waits for the Sent-copy tasks started so far.
    void waitAppends();

private:
    void keepSentCopy(int64_t id, std::string email, std::string password, std::string raw);

    std::shared_ptr<store::Handle> store_;
    std::shared_ptr<const config::Config> cfg_;
    SendFn send_;
    WorkerOptions opts_;
    std::shared_ptr<util::PendingTasks> appends_;  // Sent copies not yet ended
    PeriodicWorker loop_{"scheduler"};
};

// The worker of a server: sends through `sender`.
std::unique_ptr<Worker> NewWorker(std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg,
                                  std::shared_ptr<smtp::Sender> sender, WorkerOptions opts = {});

// The daily clean-up: every `period` (the first one period after the start) deletes sent and
// cancelled rows created more than `days` days ago; returns when `st` fires. Ignores the
// maintenance flag.
void RunSchedulerCleanupLoop(store::Handle& store, std::stop_token st, int days,
                             std::chrono::milliseconds period = std::chrono::hours(24));

}  // namespace qv::mail::scheduler
