// The test servers started by the CTest fixtures `dovecot`, `smtp` and `mariadb`
// (scripts/test-servers/, cmake/TestServers.cmake): where they listen and helpers to set up
// accounts, fixture mail and databases.
//
// Everything is read from ${QV_TEST_SERVERS_DIR}/servers.env, or from the build tree's
// test-servers/servers.env when the variable is unset (a test binary run by hand). When a
// fixture's lines are missing (server not started) or a helper fails, the functions throw
// std::runtime_error saying what to start, so the calling test fails; they never skip.
// Safe to call from parallel test processes.
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

struct ImapServer {
    std::string host;    // 127.0.0.1
    int port = 0;        // plain IMAP, offers STARTTLS; LOGIN allowed without TLS
    int tlsPort = 0;     // implicit TLS
    std::string caFile;  // PEM of the test CA; the server certificate names localhost and 127.0.0.1
};

struct SmtpServer {
    std::string host;
    int starttlsPort = 0;  // STARTTLS offered; AUTH PLAIN/LOGIN only after it, and required
    int tlsPort = 0;       // implicit TLS; AUTH required
    int plainPort = 0;     // no STARTTLS; AUTH optional (a relay without TLS)
    std::string spoolDir;  // every accepted message: <id>.eml, then <id>.json (envelope)
    std::string caFile;
    // Recipients matching these globs make DATA fail with 554 / 451 (nothing spooled).
    std::string rejectPattern;    // reject-*@*
    std::string tempfailPattern;  // tempfail-*@*
};

struct MariaDBServer {
    std::string host;
    int port = 0;
    std::string socket;
    std::string user;  // may create and use databases named databasePrefix + anything
    std::string password;
    std::string databasePrefix;  // qvtest_
};

struct MailUser {
    std::string address;
    std::string password;
};

ImapServer imapServer();
SmtpServer smtpServer();
MariaDBServer mariadbServer();

// The accounts every Dovecot start creates (at least two). Shared by all tests of a run:
// a test that counts or changes mail should use freshMailUser() instead.
std::vector<MailUser> mailUsers();

// Adds an account (a passwd-file of its own in Dovecot's users folder, which Dovecot and the
// SMTP server read on each login) and returns once Dovecot accepts it. The address is stored
// lower-cased, as Dovecot lower-cases logins; throws if it exists already or holds characters a
// passwd-file cannot (':', '/', blanks, line breaks).
MailUser addMailUser(const std::string& address, const std::string& password);
// An account with a unique address (<prefix>-<unique>@<mail domain>) and a password of its own.
MailUser freshMailUser(const std::string& prefix = "user");

// Stores an RFC 822 message into the user's mailbox with `doveadm save`.
void deliverMessage(const std::string& address, const std::string& rfc822Text, const std::string& mailbox = "INBOX");

// Hands an RFC 822 message for the user to Dovecot's LMTP service, as a mail server delivers
// it (into INBOX); throws when Dovecot refuses it.
void deliverOverLMTP(const std::string& address, const std::string& rfc822Text);

// Creates an empty utf8mb4 database named <databasePrefix><namePrefix>_<unique> as the test
// user and returns its name. Databases are dropped by the next MariaDB fixture start.
std::string freshDatabase(const std::string& namePrefix = "db");

// Any value of servers.env by key (e.g. "DOVECOT_CONFIG", "SMTP_LOG"); throws when missing.
std::string serverSetting(const std::string& key);

}  // namespace qv::testing
