// Acknowledged write-back against kill -9: several accounts on the Dovecot test server, each
// message moved (to Archive or Trash) and then starred, some also marked read, all queued at
// once as the mail actions queue them. The write-back worker runs in a child process that is
// killed (SIGKILL) at a random point of its work, again and again; then a last child runs the
// queue to its end. Every queued change must be on the server at the end: each message in its
// destination, once, with its flags. Prints one line per kill and the totals.
//
//   writeback_kill_figures [kills, default 20] [accounts, default 4] [messages per account, default 15]
//   (the Dovecot test server must be running; bench/writeback_kills.sh starts one)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/mail_config.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"
#include "util/task_group.hpp"

namespace {

using namespace std::chrono_literals;
namespace store = qv::store;
namespace wb = qv::mail::writeback;

constexpr char kKeyFill = 'k';

struct Expected {
    std::string address, password, messageID, mailbox;
    bool flagged = false, seen = false;
};

// The child: the worker on the named store and server until it is killed.
[[noreturn]] void runChild(const char* path, const char* host, int port) {
    auto opened = qv::testing::openSQLiteStore(path);
    auto handle = std::make_shared<store::Handle>(opened.pool, opened.target);
    qv::testing::ImapServer server;
    server.host = host;
    server.port = port;
    wb::WorkerOptions opts;
    opts.tick = 20ms;
    // Accounts side by side, as the server runs them.
    opts.tasks = std::make_shared<qv::util::TaskGroup>(
        qv::util::TaskGroupOptions{.threads = 4, .capacity = 64, .name = "wbkill"});
    opts.parallelAccounts = 4;
    wb::Worker worker(handle, qv::testing::imapServerConfig(server, kKeyFill), opts);
    worker.Start(std::stop_token{});
    for (;;) std::this_thread::sleep_for(1h);
}

pid_t spawnChild(const std::string& self, const std::string& path, const qv::testing::ImapServer& server,
                 const std::string& logPath) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execl(self.c_str(), self.c_str(), "--child", path.c_str(), server.host.c_str(),
              std::to_string(server.port).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int64_t count(qv::sql::Pool& db, const std::string& where) {
    auto row = db.queryRow("SELECT COUNT(*) FROM imap_outbox WHERE " + where);
    return row ? row->int64(0).value_or(-1) : -1;
}

// Whether the message is in the mailbox exactly once with the expected flags; "" when it is.
std::string check(const qv::testing::ImapServer& server, const Expected& e) {
    auto s = qv::mail::imap::connectIMAP(e.address, e.password,
                                         qv::mail::imap::serverOptions(server.host, server.port, false));
    if (!s) return "login: " + s.error().message;
    std::string problem;
    size_t copies = 0;
    for (const char* mb : {"INBOX", "Archive", "Trash"}) {
        if (!(*s)->examine(mb)) continue;
        auto uids = (*s)->uidSearchHeaders({{"Message-ID", e.messageID}});
        if (!uids || uids->empty()) continue;
        copies += uids->size();
        if (mb != e.mailbox) {
            problem = "found in " + std::string(mb);
            continue;
        }
        (void)(*s)->uidFetch(*uids, qv::mail::imap::FetchFlags, [&](qv::mail::imap::FetchedMessage&& m) {
            if (m.hasFlag("\\Flagged") != e.flagged) problem = "star missing";
            if (m.hasFlag("\\Seen") != e.seen) problem = "read mark wrong";
        });
    }
    (void)(*s)->logout();
    if (copies == 0) return "not on the server";
    if (copies > 1) return std::to_string(copies) + " copies";
    return problem;
}

// Lines of the file holding every one of the parts.
size_t linesWith(const std::string& path, std::initializer_list<std::string_view> parts) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    size_t n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f))
        if (std::all_of(parts.begin(), parts.end(),
                        [&](std::string_view p) { return std::string_view(line).find(p) != std::string_view::npos; }))
            ++n;
    std::fclose(f);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") runChild(argv[2], argv[3], std::atoi(argv[4]));
    const int kills = argc > 1 ? std::atoi(argv[1]) : 20;
    const int accounts = argc > 2 ? std::atoi(argv[2]) : 4;
    const int perAccount = argc > 3 ? std::atoi(argv[3]) : 15;
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
    if (n <= 0) return 2;
    exe[n] = '\0';

    qv::testing::StoreDB db;
    const auto server = qv::testing::imapServer();
    const auto cfg = qv::testing::imapServerConfig(server, kKeyFill);
    const std::string logPath = db.path() + ".worker.log";
    std::vector<Expected> expected;
    std::vector<qv::testing::MailUser> users;
    for (int a = 0; a < accounts; ++a) {
        users.push_back(qv::testing::freshMailUser("wbkill"));
        auto sealed = cfg->EncryptPassword(users.back().password);
        if (!sealed || !store::CreateUser(*db.pool(), users.back().address, "Ann", *sealed, false)) return 2;
    }
    // Message by message across the accounts, the way several people acting at once fill the queue.
    for (int i = 0; i < perAccount; ++i) {
        for (int a = 0; a < accounts; ++a) {
            const qv::testing::MailUser& user = users[a];
            const std::string subject = "kill-" + std::to_string(a) + "-" + std::to_string(i);
            const std::string mid = "<" + subject + "@bench.example.org>";
            qv::testing::deliverMessage(user.address, "From: bob@example.org\r\nTo: " + user.address + "\r\nSubject: " +
                                                          subject + "\r\nMessage-ID: " + mid + "\r\n\r\nBody\r\n");
            auto id = store::InsertMessage(*db.pool(), user.address, mid, mid, "", subject, "bob@example.org", "", "[]",
                                           "[]", "", std::nullopt, 100, std::nullopt);
            if (!id || !store::InsertMessageFlags(*db.pool(), user.address, *id, false, false, false, false, false) ||
                !store::InsertMessageMailbox(*db.pool(), user.address, *id, "INBOX", i + 1))
                return 2;
            const bool toArchive = i % 2 == 0, read = i % 3 == 0;
            const int64_t ids[] = {*id};
            const std::span<const int64_t> one(ids);
            (void)store::EnqueueOutbox(*db.pool(), user.address,
                                       toArchive ? store::kOpMoveToArchive : store::kOpMoveToTrash, one, false);
            (void)store::EnqueueOutbox(*db.pool(), user.address, store::kOpSetFlagged, one, true);
            if (read) (void)store::EnqueueOutbox(*db.pool(), user.address, store::kOpSetSeen, one, true);
            expected.push_back({user.address, user.password, mid, toArchive ? "Archive" : "Trash", true, read});
        }
    }
    const int64_t total = count(*db.pool(), "1 = 1");
    std::printf("%d accounts, %zu messages, %lld jobs queued (moves, then stars and read marks)\n", accounts,
                expected.size(), static_cast<long long>(total));

    std::mt19937 rng(std::random_device{}());
    const auto started = std::chrono::steady_clock::now();
    int landed = 0;
    for (int k = 1; k <= kills; ++k) {
        const int64_t before = count(*db.pool(), "status = 'done'");
        // Kill once one to three more jobs are done, plus up to 40 ms: mostly inside a job.
        const int64_t target = std::min<int64_t>(total, before + std::uniform_int_distribution<int>(1, 3)(rng));
        const pid_t child = spawnChild(exe, db.path(), server, logPath);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (count(*db.pool(), "status = 'done'") < target && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
        const int64_t busy = count(*db.pool(), "status = 'processing'");
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (busy > 0) ++landed;
        std::printf("kill %2d: %lld/%lld jobs done, %lld in progress at the kill\n", k,
                    static_cast<long long>(count(*db.pool(), "status = 'done'")), static_cast<long long>(total),
                    static_cast<long long>(busy));
    }

    // The last run, to the end of the queue (a job that failed waits out its back-off).
    const pid_t last = spawnChild(exe, db.path(), server, logPath);
    const auto until = std::chrono::steady_clock::now() + 300s;
    const std::string open = "status IN ('pending', 'processing') OR (status = 'failed' AND retries < 5)";
    while (count(*db.pool(), open) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ::kill(last, SIGKILL);
    waitpid(last, nullptr, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::map<std::string, int> problems;
    int wrong = 0;
    for (const Expected& e : expected)
        if (std::string p = check(server, e); !p.empty()) {
            ++problems[p];
            ++wrong;
        }
    std::printf("\nkills: %d (%d with a job in progress), %.1f s in all\n", kills, landed, seconds);
    std::printf("jobs: %lld queued, %lld done, %lld failed, %lld unfinished\n", static_cast<long long>(total),
                static_cast<long long>(count(*db.pool(), "status = 'done'")),
                static_cast<long long>(count(*db.pool(), "status = 'failed'")),
                static_cast<long long>(count(*db.pool(), open)));
    std::printf("messages found again where an earlier run had left them: %zu; failed job attempts: %zu\n",
                linesWith(logPath, {"mapping recorded"}), linesWith(logPath, {"[outbox] job #", " failed: "}));
    std::printf("acknowledged changes checked on the server: %zu messages, %d wrong\n", expected.size(), wrong);
    for (const auto& [what, n] : problems) std::printf("  %d: %s\n", n, what.c_str());
    return wrong == 0 ? 0 : 1;
}
