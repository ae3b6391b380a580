// Uploads through the real executable: a request its guards refuse (no core token, no session,
// not an administrator) or whose declared size is over the route's cap is answered before its
// body is read, and nothing of it reaches the disk; a body that is let in is spooled in the data
// folder's own owner-only temporary folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::coretest::core_upload_guard_test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The files the process has open, by path.
std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[PATH_MAX];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 0) out.emplace_back(link, static_cast<size_t>(n));
    }
    ::closedir(d);
    return out;
}

// Open files that sit in `folder`, or are spooled bodies anywhere: files made without a name
// ("/dir/#inode (deleted)") or named, then removed ("/dir/qv-body-XXXXXX (deleted)").
std::vector<std::string> spoolFiles(pid_t pid, const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& f : openFiles(pid)) {
        const bool deleted = f.size() > 10 && f.compare(f.size() - 10, 10, " (deleted)") == 0;
        const bool spooled = deleted && (f.find("/#") != std::string::npos || f.find("/qv-body-") != std::string::npos);
        if (f.rfind(folder + "/", 0) == 0 || spooled) out.push_back(f);
    }
    return out;
}

class CoreUploadGuard : public CoreWithAccounts {
protected:
    CoreUploadGuard() : CoreWithAccounts("upguard"), other(qv::testing::freshMailUser("upguardb")) {}

    std::string spoolFolder() const { return dataDir() + "/tmp"; }

    qv::testing::MailUser other;
};

TEST_F(CoreUploadGuard, RefusedUploadsAreAnsweredBeforeTheirBodyIsRead) {
    startSignedIn(imapEnv(), {&user, &other});  // the first account is the administrator
    ASSERT_FALSE(HasFatalFailure());
    const std::string admin = cookies_[user.address], plain = cookies_[other.address];
    const std::string multipart = "Content-Type: multipart/form-data; boundary=zz\r\n";
    const std::string length = "Content-Length: " + std::to_string(200 * kMiB) + "\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string tok = "X-Core-Token: " + token_ + "\r\n";
    struct Case {
        const char* name;
        const char* path;
        std::string headers;
        int status;
    } cases[] = {
        {"seed, no core token", "/api/admin/seed-upload", "Cookie: " + admin + "\r\n" + length, 401},
        {"seed, no session", "/api/admin/seed-upload", tok + length, 401},
        {"seed, not an administrator", "/api/admin/seed-upload", tok + "Cookie: " + plain + "\r\n" + length, 403},
        {"seed, not an administrator, chunked", "/api/admin/seed-upload", tok + "Cookie: " + plain + "\r\n" + chunked,
         403},
        {"files, no core token", "/api/files/upload", "Cookie: " + admin + "\r\n" + length, 401},
        {"files, no session", "/api/files/upload", tok + length, 401},
        {"files, no session, chunked", "/api/files/upload", tok + chunked, 401},
        {"files, declared over the cap", "/api/files/upload",
         tok + "Cookie: " + plain + "\r\nContent-Length: " + std::to_string(2048 * kMiB) + "\r\n", 413},
    };
    for (const auto& c : cases) {
        qv::testing::TestClient client(port_, 10000);
        ASSERT_TRUE(client.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart +
                                c.headers + "\r\n"))
            << c.name;
        const uint64_t sent = client.streamBody(200 * kMiB, c.headers.find(chunked) != std::string::npos);
        EXPECT_LT(sent, kMiB) << c.name;
        EXPECT_TRUE(spoolFiles(core_->pid(), spoolFolder()).empty()) << c.name;
        auto r = client.read();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    struct stat st {};
    ASSERT_EQ(::stat(spoolFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(spoolFolder()));

    // An upload that is let in is spooled in the data folder's own temporary folder, not /tmp.
    qv::testing::TestClient client(port_, 10000);
    ASSERT_TRUE(client.send("POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart + tok +
                            "Cookie: " + plain + "\r\nContent-Length: " + std::to_string(8 * kMiB) + "\r\n\r\n"));
    EXPECT_GE(client.streamBody(4 * kMiB, false), 4 * kMiB);
    std::vector<std::string> spooled;
    (void)waitUntil([&] { return !(spooled = spoolFiles(core_->pid(), spoolFolder())).empty(); },
                    {.limit = 5s, .every = 50ms});
    ASSERT_EQ(spooled.size(), 1u) << coreLog();
    EXPECT_EQ(spooled[0].rfind(spoolFolder() + "/", 0), 0u) << spooled[0];
    client.close();
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_upload_guard_test
