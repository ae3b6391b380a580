// Shared set-up of the synchronisation tests against the Dovecot fixture: a fresh mail account
// mirrored into a temporary SQLite store, and bulk filling of its mailboxes.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/progress.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"

namespace qv::synctest {

// Runs a program without a shell; throws with its output when it fails.
inline void runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;  // built before fork: the child only calls async-signal-safe functions
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("command failed: " + cmd + ": " + out);
    }
}

// A plain test message (LF line ends) with a Message-ID of its own.
inline std::string testMessage(const std::string& to, const std::string& tag, int i) {
    return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i % 7) + "@example.org>\nTo: " + to +
           "\nSubject: " + tag + " message " + std::to_string(i) + "\nMessage-ID: <" + tag + "-" + std::to_string(i) +
           "@example.org>\nDate: Mon, 14 Dec 2026 10:00:00 +0000\n\nBody of " + tag + " " + std::to_string(i) + "\n";
}

// The mbox separator line's date (the message's internal date once imported) from its Date
// header ("Mon, 14 Dec 2026 10:00:00 +0000" -> "Mon Dec 14 10:00:00 2026"); empty when the
// header is not in that form.
inline std::string mboxDateFromHeader(const std::string& message) {
    const size_t at = message.find("\nDate: ");
    if (at == std::string::npos) return {};
    char wd[4] = {}, mon[4] = {};
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    if (std::sscanf(message.c_str() + at + 7, "%3s, %d %3s %d %d:%d:%d", wd, &day, mon, &year, &h, &m, &s) != 7)
        return {};
    char out[40];
    std::snprintf(out, sizeof out, "%s %s %d %02d:%02d:%02d %d", wd, mon, day, h, m, s, year);
    return out;
}

// Appends the messages to the mailbox in one doveadm import of an mbox file. Each gets the same
// internal date unless `datesFromHeaders`, which gives each its own Date header's.
inline void importMessages(const std::string& address, const std::string& mailbox,
                           const std::vector<std::string>& messages, bool datesFromHeaders = false) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/qv-sync-mbox-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    const fs::path dir(tmpl);
    const fs::path file = dir / (mailbox == "INBOX" ? std::string("in.mbox") : mailbox);
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& m : messages) {
            const std::string date = datesFromHeaders ? mboxDateFromHeader(m) : std::string();
            out << "From sender@example.org " << (date.empty() ? "Mon Dec 14 10:00:00 2026" : date) << "\n";
            size_t pos = 0;
            while (pos < m.size()) {
                size_t nl = m.find('\n', pos);
                std::string line = m.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                pos = nl == std::string::npos ? m.size() : nl + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind("From ", 0) == 0) out << '>';
                out << line << '\n';
            }
            out << '\n';
        }
    }
    const fs::path empty = dir / ".empty";
    std::ofstream(empty).close();
    // doveadm opens the mbox as the mail user.
    for (const auto& e : fs::recursive_directory_iterator(dir)) chmod(e.path().c_str(), 0777);
    chmod(dir.c_str(), 0777);
    const std::string conf = qv::testing::serverSetting("DOVECOT_CONFIG");
    const std::string location = mailbox == "INBOX" ? "mbox:" + dir.string() + ":INBOX=" + file.string()
                                                    : "mbox:" + dir.string() + ":INBOX=" + empty.string();
    runProgram({"doveadm", "-c", conf, "import", "-u", address, location, "", "mailbox",
                "INBOX" == mailbox ? "INBOX" : mailbox});
    fs::remove_all(dir);
}

inline void doveadm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"doveadm", "-c", qv::testing::serverSetting("DOVECOT_CONFIG")};
    argv.insert(argv.end(), args.begin(), args.end());
    runProgram(argv);
}

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server = qv::testing::imapServer();
        user = qv::testing::freshMailUser("sync");
        config::MailServerSettings ms;
        ms.IMAPHost = server.host;
        ms.IMAPPort = server.port;
        ms.IMAPTLS = false;
        cfg.SetMailServer(ms);
        ASSERT_TRUE(store::CreateUser(pool(), user.address, "Ann", "sealed", false).ok());
    }

    sql::Pool& pool() { return *db.pool(); }
    // The configured server's connector, on the settings as they are now.
    mail::imap::Connector connector() const {
        return mail::sync::configuredConnector(std::make_shared<const config::Config>(cfg));
    }

    std::unique_ptr<mail::imap::Session> open() {
        mail::imap::Options o;
        o.host = server.host;
        o.port = server.port;
        o.security = mail::imap::Security::None;
        auto s = std::make_unique<mail::imap::Session>(o);
        EXPECT_TRUE(s->connect().ok());
        EXPECT_TRUE(s->login(user.address, user.password).ok());
        return s;
    }

    std::vector<std::string> messages(const std::string& tag, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back(testMessage(user.address, tag, i));
        return out;
    }

    int64_t scalar(const std::string& query) {
        auto row = pool().queryRow(query, user.address);
        if (!row) ADD_FAILURE() << query << ": " << row.error().message;
        return row ? row->int64(0).value_or(-1) : -1;
    }
    int64_t messageRows() { return scalar("SELECT COUNT(*) FROM messages WHERE email = ?"); }
    int64_t distinctMessageIDs() { return scalar("SELECT COUNT(DISTINCT message_id) FROM messages WHERE email = ?"); }

    qv::testing::StoreDB db;
    qv::testing::ImapServer server;
    qv::testing::MailUser user;
    config::Config cfg;
    // The full synchronisations' progress, as the application keeps it.
    mail::sync::ProgressTracker progress{SystemClock::instance()};
};

}  // namespace qv::synctest
