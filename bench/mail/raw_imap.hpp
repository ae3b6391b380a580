// A bare IMAP conversation for the mail benchmarks: the yardstick a sync is measured against, and
// the warm-up that opens an imported mailbox once before anything is timed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv::benchmail {

// The items a sync fetches for each message.
inline constexpr const char* kHeaderFetchItems = "(ENVELOPE FLAGS UID RFC822.SIZE INTERNALDATE)";

// Sends a command and reads until its tagged reply.
struct RawIMAP {
    int fd = -1;
    std::string buf;
    int64_t bytes = 0;

    RawIMAP(const std::string& host, int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            throw std::runtime_error("connect failed");
        }
        readUntil("* OK");
    }
    ~RawIMAP() {
        if (fd >= 0) close(fd);
    }
    RawIMAP(const RawIMAP&) = delete;
    RawIMAP& operator=(const RawIMAP&) = delete;

    void readUntil(const std::string& marker) {
        char chunk[65536];
        for (;;) {
            // Only the tail can hold the marker line: keep the buffer small.
            size_t at = buf.find(marker);
            if (at != std::string::npos && buf.find("\r\n", at + 2) != std::string::npos) {
                buf = "\r\n";  // the next reply's first line counts as a line start too
                return;
            }
            if (buf.size() > 4096) buf.erase(0, buf.size() - 4096);
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("connection closed");
            bytes += n;
            buf.append(chunk, static_cast<size_t>(n));
        }
    }
    void command(const std::string& tag, const std::string& cmd) {
        const std::string line = tag + " " + cmd + "\r\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write failed");
        readUntil("\r\n" + tag + " OK");
    }
    // Logs in and opens `mailbox` read-only, as commands a1 and a2.
    void examineAs(const std::string& user, const std::string& password, const std::string& mailbox = "INBOX") {
        command("a1", "LOGIN \"" + user + "\" \"" + password + "\"");
        command("a2", "EXAMINE \"" + mailbox + "\"");
    }
};

// A mailbox just imported has never been opened over IMAP: the server's first EXAMINE scans it
// and its first header fetch builds its cache (half a second and more at 100,000 messages). A
// mailbox in use has had both long before a sign-in, so the benchmarks do them once, untimed.
inline void warmMailbox(const std::string& host, int port, const std::string& user, const std::string& password,
                        const std::string& mailbox = "INBOX") {
    RawIMAP c(host, port);
    c.examineAs(user, password, mailbox);
    c.command("a3", std::string("UID FETCH 1:* ") + kHeaderFetchItems);
    c.command("a4", "LOGOUT");
}

}  // namespace qv::benchmail
