/*
 * Connects tests to the mail and database servers that the fixtures run, using the settings in
 * servers.env. Values are taken through need or needPort, so a fixture that is not running
 * surfaces as an exception naming it. Functions that deliver mail or create databases run a client
 * program through runCommand and put its output into the exception when the exit status is not 0.
 * New users and databases get names from uniqueSuffix, because parallel test processes share the
 * same servers.
 */
#include "support/test_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace qv::testing {
namespace {

std::string envFilePath() {
    // A variable that is set but empty counts as unset and falls through to the built-in folder,
    // where one was compiled in.
    if (const char* dir = std::getenv("QV_TEST_SERVERS_DIR"); dir && *dir) {
        return std::string(dir) + "/servers.env";
    }
#ifdef QV_TEST_SERVERS_DEFAULT_DIR
    return std::string(QV_TEST_SERVERS_DEFAULT_DIR) + "/servers.env";
#else
    throw std::runtime_error("test servers: QV_TEST_SERVERS_DIR is not set");
#endif
}

// Used for the error text only. The key's prefix decides: SMTPS_PORT gives smtp, MARIADB_HOST
// gives mariadb, and the rest, such as IMAP_PORT or MAIL_USERS, gives dovecot.
std::string fixtureOf(const std::string& key) {
    if (key.rfind("SMTP", 0) == 0) return "smtp";
    if (key.rfind("MARIADB", 0) == 0) return "mariadb";
    return "dovecot";
}

// Read on every call: cheap, and a fixture restarted under a running binary is picked up.
std::map<std::string, std::string> readEnv() {
    const std::string path = envFilePath();
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("test servers: " + path +
                                 " is missing, so no test server is running. Run the test through "
                                 "ctest (which starts the fixtures it requires) or start them with "
                                 "scripts/test-servers/start-<server>.sh");
    }
    std::map<std::string, std::string> env;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them: "A=b=c" stores "b=c" under
        // A. Lines without '=' or with nothing before it are skipped, and a repeated key keeps its
        // last value. Nothing is trimmed or unquoted.
        if (eq != std::string::npos && eq > 0) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

std::string need(const std::map<std::string, std::string>& env, const std::string& key) {
    auto it = env.find(key);
    // An empty value is treated like a missing key, so callers can rely on a non-empty string.
    if (it == env.end() || it->second.empty()) {
        const std::string fixture = fixtureOf(key);
        throw std::runtime_error("test servers: " + key + " is missing from " + envFilePath() + ": the '" + fixture +
                                 "' server is not running. Add " + fixture +
                                 " to the test's FIXTURES in CMake, or start it with "
                                 "scripts/test-servers/start-" +
                                 fixture + ".sh");
    }
    return it->second;
}

int needPort(const std::map<std::string, std::string>& env, const std::string& key) {
    const std::string v = need(env, key);
    char* end = nullptr;
    const long port = std::strtol(v.c_str(), &end, 10);
    // need() has ruled out the empty string, so reaching the terminator means that a number was
    // read to the end: "993x" stops at the x and is refused. A number too big for long is clamped
    // by strtol to its largest value and fails the upper bound.
    if (*end != '\0' || port <= 0 || port > 65535) {
        throw std::runtime_error("test servers: " + key + "=" + v + " is not a port");
    }
    return static_cast<int>(port);
}

// <pid>_<counter>_<random>: unique across the parallel test processes of one run and across runs.
std::string uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    // Drawn once per process, while the counter goes up with each call. The pid separates
    // processes running at the same time, the counter separates calls within one process, and the
    // random part helps when a later run gets the same pid.
    static const unsigned seed = std::random_device{}();
    const unsigned n = ++counter;
    char buf[64];
    // The pid is written in hex and the counter in decimal: the first call in process 4660 gives
    // "1234_1_" and six hex digits.
    std::snprintf(buf, sizeof buf, "%x_%u_%06x", static_cast<unsigned>(getpid()), n,
                  (seed ^ (n * 2654435761u)) & 0xffffffu);
    return buf;
}

// A program that could not be started shows up as status 127, with the reason in output.
struct CommandResult {
    int status = -1;     // exit code, or -1 when killed by a signal
    std::string output;  // stdout and stderr together
};

// Runs argv (no shell, so no quoting issues) with `input` on its standard input.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    // The parent keeps in[1] and out[0]; the child uses in[0] and out[1]. Both pairs are
    // close-on-exec, so other programs started meanwhile do not inherit them and hold the streams
    // open.
    int in[2], out[2];
    // A socket for stdin: send() with MSG_NOSIGNAL survives a child that exits early.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        throw std::runtime_error(std::string("test servers: socketpair: ") + std::strerror(errno));
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error(std::string("test servers: pipe: ") + std::strerror(errno));
    }
    // Built before fork() so that the child need not allocate memory. The pointers refer to the
    // strings in argv, which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2() copies do not carry the close-on-exec flag, so 0, 1 and 2 survive the exec while
        // the original descriptors vanish. If the child kept in[1], it would never see the end of
        // its own input.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        // Standard error already leads into the pipe, so this message reaches the caller through
        // output. _exit() skips the exit handlers and stdio buffers copied from the parent.
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // The parent has to drop its copies of the child's ends: with out[1] still open here, the read
    // below would never report end of file.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error(std::string("test servers: fork: ") + std::strerror(errno));
    }

    CommandResult result;
    size_t written = 0;
    int inFd = in[1];
    // With nothing to send, closing at once gives the child an immediate end of input.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    for (;;) {
        // Input and output are served from one loop. Once the input side is closed only the first
        // entry is polled, and the loop goes on until the output ends.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, inFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = send(inFd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (n > 0) written += static_cast<size_t>(n);
            // A failed send, for instance because the child has already exited, only ends the
            // feeding; its output is still collected. Closing after the last byte is what tells
            // the child that the input is complete.
            if (n < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        // A hang-up may arrive with data still in the pipe, so it leads to a read too; only a read
        // of 0 bytes or a real error ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                result.output.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    int status = 0;
    // Reaps the child so that no zombie stays behind, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

std::string toLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ImapServer imapServer() {
    const auto env = readEnv();
    // The braces fill the struct by position, so the order must follow its fields; two swapped
    // ports would still compile.
    return {need(env, "IMAP_HOST"), needPort(env, "IMAP_PORT"), needPort(env, "IMAPS_PORT"), need(env, "TLS_CA_FILE")};
}

SmtpServer smtpServer() {
    const auto env = readEnv();
    return {need(env, "SMTP_HOST"),           needPort(env, "SMTP_STARTTLS_PORT"), needPort(env, "SMTPS_PORT"),
            needPort(env, "SMTP_PLAIN_PORT"), need(env, "SMTP_SPOOL_DIR"),         need(env, "SMTP_CA_FILE"),
            need(env, "SMTP_REJECT_PATTERN"), need(env, "SMTP_TEMPFAIL_PATTERN")};
}

MariaDBServer mariadbServer() {
    const auto env = readEnv();
    return {need(env, "MARIADB_HOST"), needPort(env, "MARIADB_PORT"), need(env, "MARIADB_SOCKET"),
            need(env, "MARIADB_USER"), need(env, "MARIADB_PASSWORD"), need(env, "MARIADB_DB_PREFIX")};
}

std::vector<MailUser> mailUsers() {
    const std::string list = need(readEnv(), "MAIL_USERS");
    std::vector<MailUser> users;
    size_t pos = 0;
    // The last item has no comma, so comma becomes list.size() and pos then moves one past it,
    // ending the loop. "a@x:p1,b@x:p:2" gives two users, the second with password "p:2", as each
    // item is split at its first colon. An item without a colon is skipped.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(pos, comma - pos);
        const auto colon = item.find(':');
        if (colon != std::string::npos) users.push_back({item.substr(0, colon), item.substr(colon + 1)});
        pos = comma + 1;
    }
    if (users.empty()) throw std::runtime_error("test servers: MAIL_USERS lists no user");
    return users;
}

MailUser addMailUser(const std::string& address, const std::string& password) {
    // The address becomes both a file name and a field of a colon-separated line, which rules out
    // slashes, colons and white space. A leading dot is kept for the temporary files written
    // below. Finding '@' first also ensures that address[0] exists.
    if (address.find('@') == std::string::npos || address[0] == '.' || password.empty() ||
        address.find_first_of(":/ \t\r\n") != std::string::npos ||
        password.find_first_of(":\r\n") != std::string::npos) {
        throw std::runtime_error("test servers: addMailUser: unusable address or password: " + address);
    }
    const auto env = readEnv();
    const MailUser user{toLower(address), password};
    const std::string dir = need(env, "DOVECOT_USERS_DIR");
    const std::string path = dir + "/" + user.address;
    const std::string line = user.address + ":{PLAIN}" + password + ":" + need(env, "DOVECOT_MAIL_UID") + ":" +
                             need(env, "DOVECOT_MAIL_GID") + "::" + need(env, "DOVECOT_MAIL_DIR") + "/" + user.address +
                             "\n";

    // Written aside, then linked into place: link() fails if the user exists, and Dovecot never
    // sees a half-written file.
    const std::string tmp = dir + "/.tmp-" + uniqueSuffix();
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("test servers: create " + tmp + ": " + std::strerror(errno));
    // A short write counts as a failure, so a truncated line is never linked into place.
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    fchmod(fd, 0644);  // readable by Dovecot's auth process whatever the umask
    close(fd);
    const int linked = written ? link(tmp.c_str(), path.c_str()) : -1;
    // Saved before unlink(), which may change errno. The temporary name is removed on success as
    // well, since the linked name keeps the file alive.
    const int err = errno;
    unlink(tmp.c_str());
    if (linked != 0) {
        throw std::runtime_error("test servers: add mail user " + user.address + ": " +
                                 (err == EEXIST ? "exists already" : std::strerror(err)));
    }

    // Proves the account works end to end (and waits out Dovecot's one-second re-read of a
    // file it looked at just before).
    const std::vector<std::string> argv = {"doveadm",    "-c",    need(env, "DOVECOT_CONFIG"), "auth", "login",
                                           user.address, password};
    CommandResult r;
    // Up to 15 tries with a pause of 100 ms after each failure, so about 1.5 seconds of waiting
    // plus the run time of the commands. r keeps the last failure for the exception.
    for (int attempt = 0; attempt < 15; ++attempt) {
        r = runCommand(argv, "");
        if (r.status == 0) return user;
        usleep(100 * 1000);
    }
    throw std::runtime_error("test servers: Dovecot does not accept the new user " + user.address + ": " + r.output);
}

MailUser freshMailUser(const std::string& prefix) {
    const std::string domain = need(readEnv(), "MAIL_DOMAIN");
    // The suffix is made of hex digits, decimal digits and underscores; the latter become hyphens
    // in the address. The password takes a second suffix, so the two differ. addMailUser
    // lower-cases the address, so use the returned one rather than rebuilding it from prefix.
    std::string suffix = uniqueSuffix();
    for (char& c : suffix) {
        if (c == '_') c = '-';
    }
    return addMailUser(prefix + "-" + suffix + "@" + domain, "pw-" + uniqueSuffix());
}

void deliverMessage(const std::string& address, const std::string& rfc822Text, const std::string& mailbox) {
    const std::vector<std::string> argv = {"doveadm", "-c",   need(readEnv(), "DOVECOT_CONFIG"), "save", "-u", address,
                                           "-m",      mailbox};
    // doveadm save reads the message from its standard input and stores it straight in the given
    // mailbox, without a delivery over LMTP.
    const auto r = runCommand(argv, rfc822Text);
    if (r.status != 0) {
        throw std::runtime_error("test servers: " + joined(argv) + " failed (" + std::to_string(r.status) +
                                 "): " + r.output);
    }
}

void deliverOverLMTP(const std::string& address, const std::string& rfc822Text) {
    const auto env = readEnv();
    // The Debian Python's LMTP client: the same one the SMTP fixture hands its mail over with.
    const std::vector<std::string> argv = {
        "/usr/bin/python3",
        "-c",
        "import smtplib, sys\n"
        "with smtplib.LMTP(sys.argv[1], int(sys.argv[2]), timeout=10) as c:\n"
        "    c.sendmail('sender@example.org', [sys.argv[3]], sys.stdin.buffer.read())\n",
        need(env, "IMAP_HOST"),
        std::to_string(needPort(env, "LMTP_PORT")),
        address};
    const auto r = runCommand(argv, rfc822Text);
    if (r.status != 0) {
        throw std::runtime_error("test servers: LMTP delivery to " + address + " failed (" + std::to_string(r.status) +
                                 "): " + r.output);
    }
}

std::string freshDatabase(const std::string& namePrefix) {
    const auto env = readEnv();
    std::string clean;
    // At most 20 characters are kept, and those that are not letters or digits become '_':
    // "Store-Test" turns into "store_test". With a separator and a suffix of at most 26 characters
    // that makes 47, leaving 17 of MariaDB's 64 for the configured prefix.
    for (char c : namePrefix.substr(0, 20)) {
        clean += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    const std::string name = need(env, "MARIADB_DB_PREFIX") + clean + "_" + uniqueSuffix();
    // The client accepts --defaults-file only as its first option, so it has to stay ahead of -e.
    const std::vector<std::string> argv = {
        "mariadb", "--defaults-file=" + need(env, "MARIADB_CLIENT_CONFIG"), "-e",
        "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"};
    const auto r = runCommand(argv, "");
    if (r.status != 0) {
        throw std::runtime_error("test servers: creating database " + name + " failed (" + std::to_string(r.status) +
                                 "): " + r.output);
    }
    return name;
}

// Gives access to keys that the structs above do not carry, with the same exception for a missing
// or empty value.
std::string serverSetting(const std::string& key) { return need(readEnv(), key); }

}  // namespace qv::testing
