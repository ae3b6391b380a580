/*
 * Works through due scheduled mail in periodic turns. A turn claims rows and passes each to send,
 * which looks up the account, decrypts its password, builds the message and calls the send
 * function; the raw text that comes back goes to keepSentCopy. The send alone decides whether a
 * row is marked sent or failed, because a failed copy is merely logged. Copies may outlive the
 * call that started them, so they own their data and are tracked in appends_, which the destructor
 * waits on.
 */
#include "mail/scheduler/worker.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "mail/smtp/sender.hpp"
#include "mail/writeback/append_sent.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"

namespace qv::mail::scheduler {

namespace {

// An absent list and an empty one both print as "[]"; the addresses a and b print as "[a b]".
std::string schedListText(const store::RecipientList& list) {
    if (!list) return "[]";
    return "[" + text::join(*list, " ") + "]";
}

}  // namespace

Worker::Worker(std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg, SendFn send,
               WorkerOptions opts)
    : store_(std::move(store)),
      cfg_(std::move(cfg)),
      send_(std::move(send)),
      opts_(std::move(opts)),
      appends_(std::make_shared<util::PendingTasks>()) {
    if (!opts_.appendToSent) {
        // Captures the two shared pointers instead of the worker, and asks the store for its pool
        // only when the copy is made, so a copy that runs late uses the pool current at that
        // moment.
        opts_.appendToSent = [store = store_, cfg = cfg_](std::string_view email, std::string_view password,
                                                          std::string_view raw) {
            return writeback::AppendToSent(*store->pool(), email, password, *cfg, raw);
        };
    }
}

Worker::~Worker() {
    // The loop ends first, so that no further turn can add a copy while the wait below runs.
    loop_.Shutdown();
    waitAppends();
}

void Worker::Start(std::stop_token parent) {
    loop_.Follow(parent);
    // Start-up requeue runs even during maintenance: nothing else can pick these rows up.
    {
        // Must come before the launch: later it could put back a row this worker has claimed and
        // is still sending, which would then go out twice. A failure here is logged and the loop
        // starts all the same.
        auto n = store::RequeueStaleScheduled(*store_->pool());
        if (!n) {
            log::printf("[scheduler] failed to requeue stale jobs: {}", n.error().message);
        } else if (*n > 0) {
            log::printf("[scheduler] requeued {} stale scheduled emails", *n);
        }
    }
    loop_.Launch(opts_.tick, [this] { processDue(); });
}

void Worker::processDue() {
    // Returning before the claim leaves due rows untouched for a later turn.
    if (opts_.inMaintenance && opts_.inMaintenance()) return;
    // Held for the whole turn, so claiming, sending and marking use one pool, which stays alive
    // until the last row is done.
    const std::shared_ptr<sql::Pool> db = store_->pool();
    auto claimed = store::ClaimDueScheduledEmails(*db);
    if (!claimed) {
        log::printf("[scheduler] error claiming jobs: {}", claimed.error().message);
        return;
    }
    for (const auto& row : *claimed) {
        log::printf("[scheduler] processing scheduled email #{}: to={} subject={}", row.ID, schedListText(row.To),
                    text::quote(row.Subject));
        if (Status st = send(*db, row); !st) {
            log::printf("[scheduler] email #{} failed: {}", row.ID, st.error().message);
            if (Status m = store::MarkScheduledFailed(*db, row.ID, st.error().message); !m)
                log::printf("[scheduler] failed to mark email #{} as failed: {}", row.ID, m.error().message);
            continue;
        }
        if (Status m = store::MarkScheduledSent(*db, row.ID); !m)
            log::printf("[scheduler] failed to mark email #{} as sent: {}", row.ID, m.error().message);
        log::printf("[scheduler] email #{} sent successfully", row.ID);
    }
}

// The temporary shared pointer lives until the full expression ends, which keeps the pool alive
// during the call.
Status Worker::send(const store::ScheduledEmail& row) { return send(*store_->pool(), row); }

Status Worker::send(sql::Pool& db, const store::ScheduledEmail& row) {
    auto user = store::GetUser(db, row.Email);
    if (!user) return user.error().wrap("get user");
    // The outer result fails when the lookup does; the inner value is empty when the lookup worked
    // but found no account.
    if (!*user) return Error("user not found: " + row.Email);
    auto password = cfg_->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return password.error().wrap("decrypt password");

    outbox::OutgoingMessage msg;
    msg.From = row.Email;
    msg.Username = row.Email;
    msg.Password = *password;
    msg.To = row.To.value_or(std::vector<std::string>{});
    msg.Cc = row.Cc.value_or(std::vector<std::string>{});
    msg.Bcc = row.Bcc.value_or(std::vector<std::string>{});
    msg.Subject = row.Subject;
    msg.BodyText = row.BodyText;
    msg.BodyHTML = row.BodyHTML;
    // Attachments are all decoded before the send, so a single unreadable one fails the row with
    // nothing sent.
    if (!row.AttachmentsJSON.empty()) {
        auto list = store::ParseScheduledAttachments(row.AttachmentsJSON);
        if (!list) return list.error().wrap("decode scheduled attachments");
        for (const auto& a : *list) {
            auto bytes = base64::decode(a.DataB64, base64::kLenient);
            if (!bytes) return bytes.error().wrap("decode attachment " + a.Filename);
            msg.Attachments.push_back({a.Filename, a.ContentType, outbox::bytesContent(std::move(*bytes)), ""});
        }
    }

    auto raw = send_(msg);
    if (!raw) return raw.error();
    // The password can be moved out because msg holds its own copy. With an empty raw text there
    // is nothing to file, and the row still counts as sent.
    if (!raw->empty()) keepSentCopy(row.ID, row.Email, std::move(*password), std::move(*raw));
    return Status::Ok();
}

void Worker::keepSentCopy(int64_t id, std::string email, std::string password, std::string raw) {
    auto copy = [append = opts_.appendToSent, id, email = std::move(email), pw = std::move(password),
                 bytes = std::move(raw)] {
        if (Status st = append(email, pw, bytes); !st)
            log::printf("[scheduler] email #{}: failed to append to Sent: {}", id, st.error().message);
    };
    // A full group makes the copy here: the next send waits instead of the copy being lost.
    if (util::runOnGroupOrHere(opts_.tasks.get(), appends_, std::move(copy)) == util::Placed::NotRun)
        log::printf("[scheduler] email #{}: failed to append to Sent: server stopping", id);
}

void Worker::waitAppends() { appends_->waitNone(); }

std::unique_ptr<Worker> NewWorker(std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg,
                                  std::shared_ptr<smtp::Sender> sender, WorkerOptions opts) {
    // The lambda shares ownership of the sender, which therefore lives at least as long as the
    // worker.
    SendFn send = [sender](const outbox::OutgoingMessage& m) { return sender->SendGetRaw(m); };
    return std::make_unique<Worker>(std::move(store), std::move(cfg), std::move(send), std::move(opts));
}

void RunSchedulerCleanupLoop(store::Handle& store, std::stop_token st, int days, std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now() + period;
    while (sleepUntil(st, next)) {
        next += period;
        // After a long delay the missed rounds shrink to one. With a 24-hour period and a wake-up
        // at hour 80 for the round due at hour 24, next becomes 48, then 80: one catch-up round
        // follows at once, and the one after it is due at hour 104.
        if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
        auto n = store::CleanupOldScheduledEmails(*store.pool(), days);
        if (!n) {
            log::printf("[scheduler] cleanup error: {}", n.error().message);
        } else if (*n > 0) {
            log::printf("[scheduler] cleaned up {} old scheduled emails", *n);
        }
    }
}

}  // namespace qv::mail::scheduler
