// The chat file drop against a loopback stand-in for the chat upload route that answers as the
// chat service does (200 with id and filename, 415 for a refused type, JSON errors), behind the
// desktop listener's token gate: which drops upload, what the page hears, and each failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/localcore/localcore.hpp"
#include "desktop/uploads/chat_drop.hpp"
#include "fake_shell.hpp"
#include "http/multipart.hpp"
#include "http/server.hpp"
#include "support/wait.hpp"
#include "util/time.hpp"

namespace qv::desktop::chat_drop_test {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using namespace std::chrono_literals;
using qv::testing::waitUntil;

// Counts all parts but keeps the disposition and bytes of the first only. Data may arrive in
// several pieces, hence the append.
class FirstPart : public http::MultipartParser::Events {
public:
    Status partBegin(const http::Headers& h, uint64_t) override {
        // The count rises before the part's data arrives, so parts == 1 in partData means the
        // first part is still being read.
        if (++parts == 1) disposition = std::string(h.get("Content-Disposition"));
        return Status::Ok();
    }
    Status partData(std::string_view d) override {
        if (parts == 1) data.append(d);
        return Status::Ok();
    }
    Status partEnd(uint64_t) override { return Status::Ok(); }
    int parts = 0;
    std::string disposition, data;
};

// The chat upload route's stand-in: "x.exe" is refused with a long 415 answer, "noid.txt" gets
// a 200 without id, "broken.txt" a body that is no JSON; other files are stored.
class ChatRoute {
public:
    // The gate sits in front of serve and expects "run-token", the same value options() hands to
    // the uploader. A request it turns away would never be recorded in the lists below.
    ChatRoute() {
        server_ = std::make_unique<http::Server>(
            http::ServerOptions{},
            localcore::gateHandler("run-token", stamp_, SystemClock::instance(),
                                   [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }));
        port = *server_->start();
    }
    // The handler captures this, so the server is stopped before the lists and the mutex are
    // destroyed.
    ~ChatRoute() { server_->stop(); }

    void serve(http::Request& r, http::ResponseWriter& w) {
        const std::string type(r.headers.get("Content-Type"));
        FirstPart part;
        // Skips the 9 characters of "boundary=" and takes the rest of the header, which relies on
        // the boundary being the last parameter and unquoted.
        http::MultipartParser p(type.substr(type.find("boundary=") + 9), part);
        // Reads up to 64 MiB, well above the 3 MiB test file. A failed read becomes an empty body,
        // which ends in the 400 answer.
        const std::string body = r.body ? r.body->readAll(64 << 20).value_or("") : "";
        const bool ok = p.feed(body).ok() && p.finish().ok();
        {
            // Requests are handled on the server's side while tests read these lists, so both take
            // mu. Each parsed request is recorded before the answer is chosen, so refused files
            // count too.
            std::lock_guard lk(mu);
            targets.push_back(r.target);
            cookies.push_back(r.cookie("authToken").value_or(""));
            dispositions.push_back(part.disposition);
            contents.push_back(part.data);
        }
        w.header().set("Content-Type", "application/json");
        if (!ok || part.parts == 0) {
            w.writeHeader(400);
            w.write(R"({"error":"missing file"})");
        } else if (part.disposition.find("x.exe") != std::string::npos) {
            w.writeHeader(415);
            // The leading spaces, the final newline and the 300 filler characters give the
            // uploader something to trim and more than 200 bytes to cut.
            w.write(R"(  {"error":"\"application/x-msdownload\" is not an allowed file type for chat attachments)" +
                    std::string(300, '!') + "\"}\n");
        } else if (part.disposition.find("noid.txt") != std::string::npos) {
            w.writeHeader(200);
            w.write(R"({"filename":"noid.txt"})");
        } else if (part.disposition.find("broken.txt") != std::string::npos) {
            w.writeHeader(200);
            w.write("<html>");
        } else {
            w.writeHeader(200);
            // The id and name follow the number of requests recorded so far: the first request
            // gets 41 and "stored-1". Refused requests use up a number as well.
            w.write(nlohmann::json{{"id", 40 + static_cast<int>(contents.size())},
                                   {"filename", "stored-" + std::to_string(contents.size())},
                                   {"content_type", "application/octet-stream"},
                                   {"size", part.data.size()},
                                   {"url", "/api/chat/attachments/1"}}
                        .dump());
        }
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::mutex mu;
    std::vector<std::string> targets, cookies, dispositions, contents;
    int port = 0;

private:
    // Declared before server_, so it is destroyed after it.
    localcore::ActivityStamp stamp_{0};
    std::unique_ptr<http::Server> server_;
};

class ChatDrop : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Leftovers are removed first, and the "dir" subfolder serves as the dropped folder.
        dir = fs::temp_directory_path() / ("qv-chatdrop-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "dir");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }
    ChatDropOptions options(const std::string& token = "sess") {
        // The token is captured by copy because the parameter may refer to a temporary that is
        // gone by the time the uploader asks for it. An empty token stands for no session, while
        // the gate token stays valid.
        return ChatDropOptions{route.base(), [token] { return token; }, "run-token"};
    }
    // The one event's payload, decoded.
    nlohmann::json event() {
        // Also asserts that there is exactly one event. An empty list returns null instead of
        // indexing into nothing. The shell is read without its lock, so uploads must have finished
        // before this is called.
        EXPECT_EQ(shell.emitted.size(), 1u);
        if (shell.emitted.empty()) return {};
        EXPECT_EQ(shell.emitted[0].event, "qv:chat:uploaded");
        return nlohmann::json::parse(nlohmann::json::parse(shell.emitted[0].argument).get<std::string>());
    }

    fs::path dir;
    ChatRoute route;
    FakeShell shell;
};

TEST_F(ChatDrop, AFolderAGoodFileAndARefusedOneGiveOneEvent) {
    ChatDropUploader up(shell, options());
    const std::string good = file("notes.txt", std::string(3 << 20, 'n'));
    const std::string bad = file("x.exe", "MZ");
    // Called directly, upload returns only when all three paths are done, so the event can be
    // checked at once.
    up.upload({(dir / "dir").string(), good, bad}, "chat-thread-input");
    nlohmann::json ev = event();
    EXPECT_EQ(ev.begin().key(), "errors") << "members in the page's order";
    ASSERT_EQ(ev["files"].size(), 1u);
    // The folder causes no request, so the good file is the first one the route sees: 40 + 1.
    EXPECT_EQ(ev["files"][0]["id"], 41);
    EXPECT_EQ(ev["files"][0]["filename"], "stored-1");
    EXPECT_EQ(ev["target"], "chat-thread-input");
    ASSERT_EQ(ev["errors"].size(), 2u);
    // Errors keep the order of the dropped paths, each led by the bare file name instead of the
    // full path.
    EXPECT_EQ(ev["errors"][0], "dir: directory (dropped a folder?)");
    const std::string refused = ev["errors"][1];
    const std::string prefix = "x.exe: upload failed (415 Unsupported Media Type) ";
    ASSERT_EQ(refused.rfind(prefix, 0), 0u) << refused;
    EXPECT_EQ(refused.size(), prefix.size() + 200) << "the answer is trimmed and cut to 200 bytes";
    // The route's answer starts with two spaces; finding the brace first shows they were trimmed
    // before the cut to 200.
    EXPECT_EQ(refused.substr(prefix.size(), 10), R"({"error":")");

    std::lock_guard lk(route.mu);
    // Two requests: the good file and the refused one.
    ASSERT_EQ(route.contents.size(), 2u) << "nothing was sent for the folder";
    EXPECT_EQ(route.contents[0], std::string(3 << 20, 'n')) << "the file arrives whole";
    EXPECT_EQ(route.targets[0], "/api/chat/upload");
    EXPECT_EQ(route.cookies[0], "sess");
    EXPECT_EQ(route.dispositions[0], R"(form-data; name="file"; filename="notes.txt")");
}

TEST_F(ChatDrop, EachBadAnswerHasItsError) {
    ChatDropUploader up(shell, options());
    // The first two files reach the route and fail on its answer; the missing file and the folder
    // fail locally.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {file("noid.txt", "n"), "no attachment id in response"},
        {file("broken.txt", "b"), "bad response: not a JSON object"},
        {(dir / "missing.txt").string(), "open " + (dir / "missing.txt").string() + ": No such file or directory"},
        {(dir / "dir").string(), "directory (dropped a folder?)"},
    };
    for (const auto& c : cases) {
        // The message has no file name in front here; the "name: " prefix seen in the event is
        // added by upload.
        auto r = up.uploadOne(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message, c.error);
    }
    // Port 1 on loopback is expected to have no listener. Only the failure is checked, since its
    // text depends on the system.
    ChatDropUploader down(shell, ChatDropOptions{"http://127.0.0.1:1", {}, ""});
    EXPECT_FALSE(down.uploadOne(file("a.txt", "a")).ok()) << "no server";
}

TEST_F(ChatDrop, QuotesInTheNameAreEscapedAndNoSessionSendsNoCookie) {
    ChatDropUploader up(shell, options(""));
    // A quote is a legal character in a POSIX file name but would end the quoted filename
    // parameter early, so it must arrive as \".
    auto r = up.uploadOne(file("say \"hi\".txt", "hi"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::lock_guard lk(route.mu);
    EXPECT_EQ(route.dispositions.back(), R"(form-data; name="file"; filename="say \"hi\".txt")");
    EXPECT_EQ(route.cookies.back(), "");
    EXPECT_EQ(route.contents.back(), "hi");
}

TEST_F(ChatDrop, OnlyDropsOnTheMainWindowsChatPageUpload) {
    auto up = startChatFileDrop(shell, options());
    ASSERT_TRUE(shell.dropHandler);
    const std::string f = file("a.txt", "a");
    // Each row breaks one condition: a page outside chat, a path that merely starts with the same
    // letters, another window, and an empty list of files.
    const FilesDropped ignored[] = {
        {"main", {f}, "", "/mailbox/inbox"},  // compose and the mailbox take their own drops
        {"main", {f}, "", "/chatter"},
        {"compose", {f}, "", "/chat/3"},
        {"main", {}, "", "/chat/3"},  // nothing dropped: nothing emitted
    };
    // No waiting is needed after these: had one of them uploaded or emitted, the checks for a
    // single event and a single request at the end would fail.
    for (const auto& d : ignored) shell.dropHandler(d);
    shell.dropHandler({"main", {f}, "chat-input", "/chat/3?x=1"});
    (void)waitUntil(
        [&] {
            // The upload runs on another thread that may be adding to the list, so the poll takes
            // the shell's lock.
            std::lock_guard lk(shell.mu_);
            return !shell.emitted.empty();
        },
        10s);
    up.reset();  // joins the uploads
    nlohmann::json ev = event();
    // With no failures the member is null, not an empty array.
    EXPECT_TRUE(ev["errors"].is_null());
    EXPECT_EQ(ev["target"], "chat-input");
    EXPECT_EQ(ev["files"].size(), 1u);
    std::lock_guard lk(route.mu);
    EXPECT_EQ(route.contents.size(), 1u) << "only the chat page's drop uploaded";
}

TEST(ChatPage, PathsUnderChatOnly) {
    // "/chat" must be followed by the end, "/", "?" or "#". In "/chats" a letter follows, and in
    // "/mailbox/chat" it is not at the start, so both are rejected below.
    for (const char* p : {"/chat", "/chat/", "/chat/12", "/chat?c=1", "/chat#x"}) EXPECT_TRUE(isChatPage(p)) << p;
    for (const char* p : {"", "/", "/chats", "/chatter", "/mailbox/chat", "/compose"}) EXPECT_FALSE(isChatPage(p)) << p;
}

}  // namespace
}  // namespace qv::desktop::chat_drop_test
