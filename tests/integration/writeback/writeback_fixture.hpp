// A fresh Dovecot account, a temporary SQLite store holding it with its sealed password, and
// helpers to put messages on the server and into the store.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "mail/imap/session.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

namespace qv::writebacktest {

// Runs argv without a shell; the exit status.
inline int runArgv(const std::vector<std::string>& argv) {
    // The child only redirects stdout and executes argv[0], looked up through PATH; stderr stays
    // visible. The result is the program's exit status, 127 when it could not be started, or -1
    // when a signal ended it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp needs a null pointer after the last argument. The other pointers refer to the
        // strings in argv, which stay alive until the exec.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Dovecot account for which the fixture's automatically created mailboxes among `noAuto`
// ("Junk", "Archive") are not created, so a test can see what happens on a server without
// them. A passwd-file of its own with userdb overrides; returns once Dovecot accepts it.
inline testing::MailUser mailUserWithout(const std::vector<std::string>& noAuto) {
    // Process id, counter and clock together keep addresses distinct between calls and between
    // test processes sharing one Dovecot.
    static int n = 0;
    const std::string address = "wb-noauto-" + std::to_string(getpid()) + "-" + std::to_string(++n) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                "@example.org";
    const std::string password = "pw-" + std::to_string(n);
    std::string extra;
    // Builds space-separated overrides: {"Junk", "Archive"} gives
    // "userdb_namespace/inbox/mailbox/Junk/auto=no
    // userdb_namespace/inbox/mailbox/Archive/auto=no".
    for (const auto& mb : noAuto)
        extra += (extra.empty() ? "" : " ") + ("userdb_namespace/inbox/mailbox/" + mb + "/auto=no");
    const std::string dir = testing::serverSetting("DOVECOT_USERS_DIR");
    // Written under a temporary name in the same directory and then renamed, so Dovecot never
    // finds a half-written file under the account's address.
    const std::string tmp = dir + "/.tmp-" + address;
    {
        // The inner scope closes the stream, and so flushes the line, before the file is renamed
        // into place.
        std::ofstream out(tmp);
        // Passwd-file order: user, password, uid, gid, an empty gecos field, home, an empty shell
        // field, then the extra fields that carry the overrides.
        out << address << ":{PLAIN}" << password << ":" << testing::serverSetting("DOVECOT_MAIL_UID") << ":"
            << testing::serverSetting("DOVECOT_MAIL_GID") << "::" << testing::serverSetting("DOVECOT_MAIL_DIR") << "/"
            << address << "::" << extra << "\n";
    }
    // Makes the file readable for Dovecot processes running as another user, whatever the umask of
    // the test process.
    chmod(tmp.c_str(), 0644);
    if (std::rename(tmp.c_str(), (dir + "/" + address).c_str()) != 0) ADD_FAILURE() << "cannot add " << address;
    // Dovecot re-reads its password file at most once a second.
    const auto accepted = testing::waitUntil(
        [&] {
            // Each probe is a real authentication; exit status 0 means that the new entry has been
            // read.
            return runArgv({"doveadm", "-c", testing::serverSetting("DOVECOT_CONFIG"), "auth", "login", address,
                            password}) == 0;
        },
        {.limit = std::chrono::seconds(3),
         .every = std::chrono::milliseconds(100),
         .what = "Dovecot to accept the user"});
    if (accepted) return {address, password};
    ADD_FAILURE() << "Dovecot does not accept " << address << ": " << accepted.message();
    return {address, password};
}

// Keeps server, account, configuration and store in step: user exists on the server and in db,
// where its password is sealed with the key in cfg. Code under test can therefore log in from the
// stored row alone. A derived class changes the account by overriding makeUser().
class WritebackDovecot : public ::testing::Test {
protected:
    // The account the test works on.
    virtual testing::MailUser makeUser() { return testing::freshMailUser("wb"); }

    void SetUp() override {
        server = testing::imapServer();
        user = makeUser();
        cfg = std::make_shared<config::Config>();
        // The key has to be set before EncryptPassword below, and code that later opens the stored
        // password needs this same cfg.
        cfg->EncryptionKey = std::string(32, 'w');
        config::MailServerSettings ms;
        ms.IMAPHost = server.host;
        ms.IMAPPort = server.port;
        ms.IMAPTLS = false;
        cfg->SetMailServer(ms);
        auto sealed = cfg->EncryptPassword(user.password);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(store::CreateUser(*db.pool(), user.address, "Ann", *sealed, false).ok());
    }

    // Each call makes a new connection, separate from the sessions of the code under test. Connect
    // and login failures are only recorded, so the caller always gets a session object, possibly
    // an unusable one.
    std::unique_ptr<mail::imap::Session> open() {
        mail::imap::Options o;
        o.host = server.host;
        o.port = server.port;
        o.security = mail::imap::Security::None;
        o.commandTimeout = std::chrono::seconds(120);
        auto s = std::make_unique<mail::imap::Session>(o);
        EXPECT_TRUE(s->connect().ok());
        EXPECT_TRUE(s->login(user.address, user.password).ok());
        return s;
    }

    // The Message-ID is derived from the subject, so two messages with the same subject share it;
    // use distinct subjects where that matters.
    static std::string message(const std::string& subject, const std::string& from = "bob@example.org") {
        return "From: " + from + "\r\nTo: ann@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
               "@example.org>\r\n\r\nBody of " + subject + "\r\n";
    }

    // Delivers the message and returns its UID there (the newest one).
    uint32_t deliver(const std::string& subject, const std::string& mailbox = "INBOX",
                     const std::string& from = "bob@example.org") {
        testing::deliverMessage(user.address, message(subject, from), mailbox);
        auto s = open();
        // EXAMINE opens the mailbox read-only, so looking up the UID changes nothing on the
        // server.
        EXPECT_TRUE(s->examine(mailbox).ok());
        auto uids = s->uidSearch({1, 0});
        (void)s->logout();
        // Servers assign UIDs in ascending order, so the last one belongs to the newest message.
        // 0, which is no valid UID, stands for a failed lookup.
        return uids && !uids->empty() ? uids->back() : 0;
    }

    // A message row with its flags and these current mappings.
    int64_t storeMessage(const std::vector<std::pair<std::string, int64_t>>& mappings,
                         const std::string& subject = "stored", const std::string& from = "bob@example.org") {
        // Writes only to the store. The row is tied to a server message solely by the UIDs in
        // mappings, normally taken from deliver(); subject and Message-ID need not match the
        // delivered message.
        auto id = store::InsertMessage(*db.pool(), user.address, "<" + subject + "@x>", "", "", subject, from, "", "[]",
                                       "[]", "", std::nullopt, 100, std::nullopt);
        if (!id) ADD_FAILURE() << id.error().message;
        if (!id) return 0;
        EXPECT_TRUE(store::InsertMessageFlags(*db.pool(), user.address, *id, false, false, false, false, false).ok());
        for (const auto& [mb, uid] : mappings)
            EXPECT_TRUE(store::InsertMessageMailbox(*db.pool(), user.address, *id, mb, uid).ok());
        return *id;
    }

    // UIDs of the mailbox, or nullopt when it does not exist.
    std::optional<std::vector<uint32_t>> uidsIn(const std::string& mailbox) {
        auto s = open();
        // A failed EXAMINE is read as a missing mailbox. An existing but empty one gives an empty
        // vector instead, so callers can tell the two apart.
        if (!s->examine(mailbox)) return std::nullopt;
        auto uids = s->uidSearch({1, 0});
        (void)s->logout();
        if (!uids) return std::nullopt;
        return *uids;
    }

    // The result is empty both for a message without flags and for a UID the mailbox does not
    // hold.
    std::vector<std::string> flagsOf(const std::string& mailbox, uint32_t uid) {
        auto s = open();
        std::vector<std::string> flags;
        EXPECT_TRUE(s->examine(mailbox).ok());
        EXPECT_TRUE(
            s->uidFetch(std::vector<uint32_t>{uid}, mail::imap::FetchFlags, [&](mail::imap::FetchedMessage&& m) {
                 flags = m.flags;
             }).ok());
        (void)s->logout();
        return flags;
    }

    // Asks the store, not the server, whether the message is still mapped to the mailbox; compare
    // with uidsIn() to check both sides.
    bool current(int64_t id, const std::string& mailbox) {
        return store::IsMessageMailboxCurrent(*db.pool(), user.address, id, mailbox).first;
    }

    // GoogleTest builds a new fixture object for each test, so no rows carry over from one test to
    // the next.
    testing::StoreDB db;
    testing::ImapServer server;
    testing::MailUser user;
    std::shared_ptr<config::Config> cfg;
};

}  // namespace qv::writebacktest
