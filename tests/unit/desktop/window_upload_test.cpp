// WindowService against the fake shell (the window table, the records, reuse after a close, the
// app-path rule, closing the caller) and UploadService against a loopback recorder: the form
// it builds, its headers, and every failure as a Response.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/localcore/localcore.hpp"
#include "desktop/uploads/upload_service.hpp"
#include "desktop/window/window_service.hpp"
#include "fake_shell.hpp"
#include "http/multipart.hpp"
#include "http/server.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

namespace qv::desktop::window_upload_test {
namespace {

using testing::FakeShell;
using namespace std::chrono_literals;

// ---- WindowService -----------------------------------------------------------------------

TEST(WindowService, ComposeIsOneWindowReusedWhileOpenAndNewAfterAClose) {
    FakeShell shell;
    WindowService ws(shell);
    ws.OpenCompose("/compose");
    ws.OpenCompose("/compose?reply=4");
    // Both calls use the name "compose", so the second finds the first window still open and adds
    // no entry. The options checked below are therefore those of the first call, including its
    // startPath.
    ASSERT_EQ(shell.windows.size(), 1u);
    const WindowOptions& o = shell.windows[0];
    EXPECT_EQ(o.name, "compose");
    EXPECT_EQ(o.title, "Compose \u2014 Quorvane");
    EXPECT_EQ(o.width, 1100);
    EXPECT_EQ(o.height, 750);
    EXPECT_EQ(o.minWidth, 520);
    EXPECT_EQ(o.minHeight, 420);
    EXPECT_FALSE(o.fileDrops);
    EXPECT_EQ(o.startPath, "/compose");
    ASSERT_EQ(shell.loads.size(), 1u);  // the second call only reloads the page
    EXPECT_EQ(shell.loads[0], std::make_pair(std::string("compose"), std::string("/compose?reply=4")));

    // Once the shell reports the close, the name must be free again. If the service still counted
    // the window as open, the next call would load a page into nothing.
    shell.userCloses("compose");
    ws.OpenCompose("/compose");
    ASSERT_EQ(shell.windows.size(), 2u) << "a closed compose window is replaced";
    EXPECT_EQ(shell.windows[1].name, "compose");
}

TEST(WindowService, ViewerWindowsAreOnePerFileAndRetitledOnReopen) {
    FakeShell shell;
    WindowService ws(shell);
    // A title of blanks counts as no title, so the window falls back to the file id: "File 9". The
    // id also forms the window name, which makes reopening the same file find its window.
    ws.OpenViewer(9, "  ", "/files/view?id=9");
    ASSERT_EQ(shell.windows.size(), 1u);
    EXPECT_EQ(shell.windows[0].name, "viewer-9");
    EXPECT_EQ(shell.windows[0].title, "File 9 \u2014 Stackery");
    EXPECT_EQ(shell.windows[0].width, 1280);
    EXPECT_EQ(shell.windows[0].minWidth, 720);
    EXPECT_EQ(shell.windows[0].minHeight, 480);

    // Reopening trims the given name, sets the new title and loads the new address in the window
    // already there. Compare OpenInWindow, which leaves the title of a reused window alone.
    ws.OpenViewer(9, " Budget.xlsx ", "/files/view?id=9&v=2");
    EXPECT_EQ(shell.windows.size(), 1u);
    EXPECT_EQ(shell.titles["viewer-9"], "Budget.xlsx \u2014 Stackery");
    ASSERT_EQ(shell.loads.size(), 1u);
    EXPECT_EQ(shell.loads[0].second, "/files/view?id=9&v=2");

    ws.OpenViewer(10, "Notes.docx", "/files/view?id=10");
    ASSERT_EQ(shell.windows.size(), 2u) << "another file opens beside the first";
    EXPECT_EQ(shell.windows[1].name, "viewer-10");
}

TEST(WindowService, PopOutsUseTheirNameOrWindowAndTheRequestedTitle) {
    FakeShell shell;
    WindowService ws(shell);
    // An empty name becomes "window", so the later call that asks for "window" outright reaches
    // this same window instead of opening a third.
    ws.OpenInWindow("", "Quorvane", "/mailbox/inbox");
    ws.OpenInWindow("mailbox-ann@example.org", "Mailbox \u2014 ann@example.org", "/mailbox/ann%40example.org");
    ASSERT_EQ(shell.windows.size(), 2u);
    EXPECT_EQ(shell.windows[0].name, "window");
    EXPECT_EQ(shell.windows[0].title, "Quorvane");
    EXPECT_EQ(shell.windows[0].width, 1200);
    EXPECT_EQ(shell.windows[0].minWidth, 960);
    EXPECT_EQ(shell.windows[1].title, "Mailbox \u2014 ann@example.org");
    ws.OpenInWindow("window", "Other", "/calendar");
    EXPECT_EQ(shell.windows.size(), 2u);
    EXPECT_EQ(shell.titles["window"], "Quorvane") << "a reused window keeps its title";
}

// Only app paths load in a window; any other address goes to the default browser.
TEST(WindowService, ForeignAddressesGoToTheBrowserNotAWindow) {
    // A leading "/" alone does not make an app path. "//evil.test/x" names another host, and
    // browsers read the backslash in "/\evil.test" as a slash, which gives the same result. The
    // empty address is refused as well.
    const char* foreign[] = {"https://example.org/x", "//evil.test/x", "/\\evil.test", "javascript:alert(1)", ""};
    for (const char* url : foreign) {
        // A fresh shell for each address keeps the counts separate: the three open calls must give
        // no window and exactly three browser openings.
        FakeShell shell;
        WindowService ws(shell);
        ws.OpenInWindow("w", "", url);
        ws.OpenViewer(3, "f", url);
        ws.OpenCompose(url);
        EXPECT_TRUE(shell.windows.empty()) << url;
        EXPECT_EQ(shell.opened.size(), 3u) << url;
    }
}

TEST(WindowService, CloseCurrentClosesTheCallerButNeverMain) {
    FakeShell shell;
    WindowService ws(shell);
    Service s = ws.service();
    // Calls CloseCurrent as a page in the window `from` would. The method takes no arguments and
    // learns its target from the CallContext, so it must be reached through callFrom. A failed
    // ASSERT leaves only this lambda, not the test.
    auto close = [&](const std::string& from) {
        for (auto& m : s.methods)
            if (m.name == "CloseCurrent") {
                ASSERT_TRUE(m.callFrom);
                ASSERT_TRUE(m.callFrom(nlohmann::json::array(), CallContext{from}).ok());
            }
    };
    ws.OpenCompose("/compose");
    // The call from "main" still has to succeed, since the helper asserts ok(). It just closes
    // nothing.
    close("main");
    EXPECT_TRUE(shell.closed.empty());
    close("compose");
    EXPECT_EQ(shell.closed, std::vector<std::string>{"compose"});
}

TEST(WindowService, ServiceMethodsCheckTheirArguments) {
    FakeShell shell;
    WindowService ws(shell);
    Service s = ws.service();
    ASSERT_EQ(s.name, "WindowService");
    // The map holds pointers into s.methods, so s must stay alive and its list unchanged while
    // they are used.
    std::map<std::string, const ServiceMethod*> by;
    for (const auto& m : s.methods) by[m.name] = &m;
    // Checked before the lookups because operator[] on a missing name would insert a null pointer,
    // which the calls below would dereference.
    ASSERT_EQ(by.size(), 4u);
    // The id must be a JSON number: the string "9" is refused and the number 9 accepted. Refused
    // calls must have no effect, hence the single window at the end.
    EXPECT_FALSE(by["OpenViewer"]->call(nlohmann::json::array({"9", "n", "/x"})).ok());
    EXPECT_FALSE(by["OpenCompose"]->call(nlohmann::json::array({nullptr})).ok());
    EXPECT_TRUE(by["OpenViewer"]->call(nlohmann::json::array({9, "n", "/x"})).ok());
    EXPECT_EQ(shell.windows.size(), 1u);
}

// ---- UploadService -----------------------------------------------------------------------

struct Part {
    http::Headers headers;
    std::string data;
};

// Rebuilds the parts of a form from the parser's callbacks. partData may bring a part in several
// pieces, so each is appended to the newest entry; that relies on partBegin having added the entry
// first.
class PartCollector : public http::MultipartParser::Events {
public:
    Status partBegin(const http::Headers& h, uint64_t) override {
        parts.push_back({h, {}});
        return Status::Ok();
    }
    Status partData(std::string_view d) override {
        parts.back().data.append(d);
        return Status::Ok();
    }
    Status partEnd(uint64_t) override { return Status::Ok(); }
    std::vector<Part> parts;
};

// What the recorder saw of one request.
struct Seen {
    // These fields hold the latest request only, as each new one overwrites them. Copy a value
    // before sending again if both are needed. Only count adds up over the recorder's life.
    std::string method, target, contentType, cookie, coreToken, body;
    int count = 0;
};

// A loopback server behind the desktop's token gate that records requests and answers with a
// status and body the test sets.
class Recorder {
public:
    // The delay falls between recording a request and answering it, so a client with a shorter
    // timeout gives up although its request was recorded.
    explicit Recorder(std::chrono::milliseconds delay = 0ms) {
        // The gate is given "run-token", the same value the clients in these tests send as their
        // core token. The handler captures this, so the recorder must outlive the running server.
        server_ = std::make_unique<http::Server>(
            http::ServerOptions{},
            localcore::gateHandler("run-token", stamp_, SystemClock::instance(),
                                   [this, delay](http::Request& r, http::ResponseWriter& w) {
                                       {
                                           // The lock covers only the recording and is released
                                           // before the delay, so a slow answer does not keep
                                           // parts() waiting.
                                           std::lock_guard lk(mu);
                                           seen.method = r.method;
                                           seen.target = r.target;
                                           seen.contentType = std::string(r.headers.get("Content-Type"));
                                           seen.cookie = std::string(r.headers.get("Cookie"));
                                           seen.coreToken = std::string(r.headers.get("X-Core-Token"));
                                           // Reads at most 64 << 20 bytes (64 MiB). A missing body
                                           // and a failed read are both recorded as an empty
                                           // string.
                                           seen.body = r.body ? r.body->readAll(64 << 20).value_or("") : "";
                                           ++seen.count;
                                       }
                                       if (delay.count()) std::this_thread::sleep_for(delay);
                                       w.writeHeader(status);
                                       w.write(reply);
                                   }));
        port = *server_->start();
    }
    // Stops the server before any member is destroyed, because its handler uses mu, seen, status
    // and reply.
    ~Recorder() { server_->stop(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    // Parses the recorded body again, so it is meant for use after an upload. The boundary is
    // everything behind "boundary=": "multipart/form-data; boundary=abc" gives "abc". It must
    // therefore be unquoted and the last parameter of the header.
    std::vector<Part> parts() {
        std::lock_guard lk(mu);
        const std::string key = "boundary=";
        PartCollector c;
        http::MultipartParser p(seen.contentType.substr(seen.contentType.find(key) + key.size()), c);
        EXPECT_TRUE(p.feed(seen.body).ok());
        EXPECT_TRUE(p.finish().ok());
        return c.parts;
    }

    std::mutex mu;
    Seen seen;
    // The handler reads status and reply for each answer, so set them before sending the request
    // they are meant for.
    int status = 200;
    std::string reply = R"({"ok":true})";
    int port = 0;

private:
    // Declared before server_ so that it is destroyed after it: the server's handler was built
    // with this stamp.
    localcore::ActivityStamp stamp_{0};
    std::unique_ptr<http::Server> server_;
};

// Builds a client that matches the recorder: same address and same core token. An empty token
// stands for a user without a session, in which case no cookie is sent.
UploadService serviceFor(const Recorder& rec, std::string token = "sess-tok") {
    UploadOptions o;
    o.baseURL = rec.base();  // a trailing "/" is dropped
    // The callback captures the token by copy, since it is called after this function has returned
    // and its parameter is gone.
    o.session = [token] { return token; };
    o.coreToken = "run-token";
    return UploadService(std::move(o));
}

TEST(UploadService, UploadSendsFieldsThenFilesWithDefaultsAndEscapes) {
    Recorder rec;
    UploadService up = serviceFor(rec);
    // The first file leaves field, name and type empty to bring out the defaults "file",
    // "pasted-file" and "application/octet-stream". The contents decode to "hello" and "%PDF".
    std::vector<FileArg> files = {{"", "", "", "aGVsbG8="},
                                  {"attachments", "q\"u\\ote.pdf", "application/pdf", "JVBERg=="}};
    // The path has no leading "/" and the base address ends in one. They must join with a single
    // slash, giving "/api/compose".
    UploadResponse r = up.Upload("api/compose", files, {{"to", "ann@example.org"}, {"subject", "Hi"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.statusText, "200 OK");
    EXPECT_EQ(r.body, R"({"ok":true})");
    ASSERT_TRUE(r.json.has_value());
    EXPECT_EQ(rec.seen.method, "POST");
    EXPECT_EQ(rec.seen.target, "/api/compose");
    EXPECT_EQ(rec.seen.cookie, "authToken=sess-tok");
    EXPECT_EQ(rec.seen.coreToken, "run-token");
    EXPECT_EQ(rec.seen.contentType.rfind("multipart/form-data; boundary=", 0), 0u);
    auto parts = rec.parts();
    // Two fields and two files make four parts. The fields come in name order, "subject" before
    // "to", although the call lists them the other way round; the files follow in the order given.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].headers.get("Content-Disposition"), "form-data; name=\"subject\"");
    EXPECT_EQ(parts[0].data, "Hi");
    EXPECT_EQ(parts[1].data, "ann@example.org");
    EXPECT_EQ(parts[2].headers.get("Content-Disposition"), "form-data; name=\"file\"; filename=\"pasted-file\"");
    EXPECT_EQ(parts[2].headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(parts[2].data, "hello");
    // In a quoted filename the quote and the backslash each get a backslash in front, so the name
    // cannot end the quoted string early.
    EXPECT_EQ(parts[3].headers.get("Content-Disposition"),
              "form-data; name=\"attachments\"; filename=\"q\\\"u\\\\ote.pdf\"");
    EXPECT_EQ(parts[3].headers.get("Content-Type"), "application/pdf");
    EXPECT_EQ(parts[3].data, "%PDF");
}

TEST(UploadService, EveryBoundaryIsFresh) {
    Recorder rec;
    UploadService up = serviceFor(rec);
    up.Upload("/x", {{"", "a", "", "YQ=="}}, {});
    // Copied because the next request overwrites seen. Both uploads are identical, so only the
    // boundary can make the two content types differ.
    const std::string first = rec.seen.contentType;
    up.Upload("/x", {{"", "a", "", "YQ=="}}, {});
    EXPECT_NE(first, rec.seen.contentType);
}

// Encodes three bytes at a time as a 24-bit number cut into four 6-bit indices, with "=" for
// missing bytes. "ab" gives the indices 24, 22 and 8, hence "YWI=".
std::string stdBase64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t matters where char is signed: a byte of 128 or more would otherwise
        // be sign-extended and spoil the higher bits of v.
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Page files arrive as standard base64 and are decoded group by group into the form; a bad
// character anywhere is reported where it stands and leaves nothing behind.
TEST(StdBase64, DecodesWholeAndPartialGroupsAndPlacesErrors) {
    // 3001 is 3 * 1000 + 1, so the text ends in a group with one byte and two "=" signs. The i >>
    // 3 term keeps the pattern from repeating every 256 bytes.
    std::string bytes(3001, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 3)) & 255);
    const std::string long64 = stdBase64(bytes);
    std::string badMiddle = long64;
    // Index 2001 is 500 * 4 + 1, the second character of its group, so the error has to name the
    // character itself and not the start of the group.
    badMiddle[2001] = '*';
    struct Case {
        std::string text;
        std::string bytes;  // when it decodes
        std::string error;  // else
    };
    // The offsets follow different rules. "YWJjZA=*" fails at 6, the "=" that lacks its partner.
    // Lengths that are no multiple of four fail where the incomplete group starts: 8 for the nine
    // characters with the line break, although the break stands at 4, and 0 for "YQ=". "YR=="
    // fails at 1 because "R" is 17, binary 010001, and the four low bits that belong to no byte
    // must be zero; "Q" is 16 and passes.
    const Case cases[] = {
        {"", "", ""},
        {"YQ==", "a", ""},
        {"YWI=", "ab", ""},
        {"YWJj", "abc", ""},
        {long64, bytes, ""},
        {badMiddle, "", "illegal base64 data at input byte 2001"},
        {"YWJjZA=*", "", "illegal base64 data at input byte 6"},
        {"YWJj\nZA==", "", "illegal base64 data at input byte 8"},
        {"YQ=", "", "illegal base64 data at input byte 0"},
        {"YR==", "", "illegal base64 data at input byte 1"},
    };
    for (const auto& c : cases) {
        auto got = base64::decode(c.text);
        // Starting with text already in the buffer shows that decodeAppend adds behind it on
        // success and leaves exactly that text on failure, even when groups before the bad
        // character were good.
        std::string out = "kept";
        Status appended = base64::decodeAppend(c.text, out);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.text.substr(0, 40) << ": " << got.error().message;
            EXPECT_TRUE(*got == c.bytes) << c.text.substr(0, 40);
            EXPECT_TRUE(appended);
            EXPECT_TRUE(out == "kept" + c.bytes);
        } else {
            ASSERT_FALSE(got) << c.text.substr(0, 40);
            EXPECT_EQ(got.error().message, c.error);
            EXPECT_FALSE(appended);
            EXPECT_EQ(out, "kept");
        }
    }
}

// The piecewise decoder that sends page files hands out what decodeStdBase64 gives, whatever
// the size of the pieces asked for (a group split across reads included), and refuses the same
// texts with the same errors before anything is read.
TEST(StdBase64, SourceReadsInAnyPiecesWhatTheDecoderGives) {
    std::string bytes(3001, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13 + (i >> 4)) & 255);
    std::string badMiddle = stdBase64(bytes);
    // "-" belongs to the URL-safe base64 alphabet, not the standard one, so it must be refused
    // here.
    badMiddle[1501] = '-';
    // The lengths 3000, 3001 and 2999 end in a full group, one spare byte and two spare bytes. No
    // outcome is written down for any text: base64::decode sets what the source must do.
    const std::string texts[] = {"",
                                 "YQ==",
                                 "YWI=",
                                 "YWJj",
                                 stdBase64(bytes.substr(0, 3000)),
                                 stdBase64(bytes),
                                 stdBase64(bytes.substr(0, 2999)),
                                 badMiddle,
                                 "YWJjZA=*",
                                 "YQ=",
                                 "YR==",
                                 "Y===",
                                 "YWJj\nZA==",
                                 "====",
                                 "YWJjZA==YQ=="};
    for (const std::string& text : texts) {
        auto want = base64::decode(text);
        auto source = base64::Source::Open(text);
        ASSERT_EQ(static_cast<bool>(source), static_cast<bool>(want)) << text.substr(0, 40);
        if (!want) {
            EXPECT_EQ(source.error().message, want.error().message) << text.substr(0, 40);
            continue;
        }
        EXPECT_EQ(source->size(), want->size());
        // Pieces of 1 and 2 bytes are smaller than a decoded group of 3, so the source has to
        // carry the rest over to the next read. 64 * 1024 is more than the longest text holds.
        for (size_t piece : {1, 2, 3, 4, 5, 7, 64 * 1024}) {
            // Reading uses a source up, so each piece size opens a new one. A read that returns 0
            // marks the end.
            auto s = *base64::Source::Open(text);
            std::string got, buf(piece, '\0');
            while (size_t n = s.read(buf.data(), piece)) got.append(buf.data(), n);
            EXPECT_TRUE(got == *want) << text.substr(0, 40) << " in pieces of " << piece;
        }
    }
}

// Files larger than the pieces libcurl asks for arrive whole and in order, with the parts after.
TEST(UploadService, LargeFilesArriveByteForByte) {
    Recorder rec;
    UploadService up = serviceFor(rec);
    // The sizes also differ in their last group: 1048577 bytes leave two over after the groups of
    // three, and 204802 leave one, so both kinds of padding are sent.
    std::string first((1 << 20) + 1, '\0'), second(200 * 1024 + 2, '\0');
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>((i * 7 + (i >> 9)) & 255);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>((i * 11 + 3) & 255);
    UploadResponse r = up.Upload("/api/chat/upload",
                                 {{"file", "a.bin", "", stdBase64(first)}, {"file", "b.bin", "", stdBase64(second)}},
                                 {{"note", "two"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto parts = rec.parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].data, "two");
    EXPECT_TRUE(parts[1].data == first);
    EXPECT_TRUE(parts[2].data == second);
}

TEST(UploadService, FailuresBecomeResponses) {
    // run delays the call so that the loop can note the request count first. bodyStart is compared
    // as a prefix only, and sent says whether a request may reach the recorder.
    struct Case {
        const char* what;
        std::function<UploadResponse()> run;
        int status;
        const char* statusText;
        const char* bodyStart;
        bool sent;
    };
    Recorder rec;
    UploadService up = serviceFor(rec);
    UploadService unconfigured(UploadOptions{"", [] { return std::string(); }, "", 300s, 4 << 20});
    // Bad page data gives 400; a form that cannot be built or a missing base address gives 500.
    // The message for an empty field name uses the default, "field file: ". The line break case
    // matters because the text after it would become a header line of its own.
    const Case cases[] = {
        {"bad base64",
         [&] {
             return up.Upload("/x", {{"f", "a", "", "not base64!"}}, {});
         },
         400, "bad base64", "field f: illegal base64 data at input byte", false},
        {"bad padding",
         [&] {
             return up.Upload("/x", {{"", "a", "", "YQ="}}, {});
         },
         400, "bad base64", "field file: ", false},
        {"line break in a type",
         [&] {
             return up.Upload("/x", {{"", "a", "text/plain\r\nX: y", "YQ=="}}, {});
         },
         500, "multipart build failed", "line break", false},
        {"no base address (upload)", [&] { return unconfigured.Upload("/x", {}, {}); }, 500,
         "upload service unavailable", "no base URL configured", false},
        {"no base address (post)", [&] { return unconfigured.Post("/x", "", "{}"); }, 500, "upload service unavailable",
         "no base URL configured", false},
    };
    for (const auto& c : cases) {
        // One recorder serves all cases, so only the change in its count tells whether this case
        // sent something.
        const int before = rec.seen.count;
        UploadResponse r = c.run();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.statusText, c.statusText) << c.what;
        EXPECT_EQ(r.body.rfind(c.bodyStart, 0), 0u) << c.what << ": " << r.body;
        EXPECT_FALSE(r.json.has_value()) << c.what;
        EXPECT_EQ(rec.seen.count > before, c.sent) << c.what;
    }
}

TEST(UploadService, NoReplyIsANetworkError) {
    // The recorder answers after 2 s while the client waits 300 ms, so the call must time out.
    // Status 0 means that no HTTP reply came, which keeps it apart from every real status.
    Recorder silent(2s);
    UploadOptions o{silent.base(), [] { return std::string("t"); }, "run-token", 300ms, 4 << 20};
    UploadService up(std::move(o));
    UploadResponse r = up.Post("/slow", "", "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.statusText, "network error");
    EXPECT_NE(r.body.find("Timeout"), std::string::npos) << r.body;

    int closedPort = 0;
    {
        // The inner scope starts a recorder only to learn a port and then stops it, so the upload
        // below finds nothing listening there.
        Recorder gone;
        closedPort = gone.port;
    }
    UploadService down(UploadOptions{"http://127.0.0.1:" + std::to_string(closedPort), {}, "", 5s, 4 << 20});
    r = down.Upload("/x", {{"", "a", "", "YQ=="}}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.statusText, "network error");
}

TEST(UploadService, PostSendsTheTextWithItsTypeAndTheSession) {
    Recorder rec;
    UploadService up = serviceFor(rec, "");
    const std::string big(9000, 'x');
    // An empty type stands for "application/json", and the missing leading "/" is added as it is
    // for Upload.
    UploadResponse r = up.Post("api/notes", "", big);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(rec.seen.target, "/api/notes");
    EXPECT_EQ(rec.seen.contentType, "application/json");
    EXPECT_EQ(rec.seen.body, big);
    EXPECT_EQ(rec.seen.cookie, "") << "no session, no cookie";
    up.Post("/a", "text/plain; charset=utf-8", "t");
    EXPECT_EQ(rec.seen.contentType, "text/plain; charset=utf-8");

    up.SetBaseURL("http://127.0.0.1:1/");
    EXPECT_EQ(up.Post("/a", "", "t").status, 0) << "the new base address is used";
}

TEST(UploadService, RepliesAreCappedAndJSONOnlyWhenItLooksLikeJSON) {
    Recorder rec;
    // The last value caps the reply at 16 bytes. The 100-byte answer below is cut to 16 and keeps
    // its status 413; going over the cap is not turned into an error.
    UploadOptions o{rec.base(), {}, "run-token", 10s, 16};
    UploadService up(std::move(o));
    rec.status = 413;
    rec.reply = std::string(100, 'e');
    UploadResponse r = up.Post("/x", "", "{}");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.statusText, "413 Request Entity Too Large");
    EXPECT_EQ(r.body, std::string(16, 'e'));

    // looksJSON is a quick look, not a parse. Leading white space is skipped, a lone "{" is
    // refused, yet "[ " passes although it is not valid JSON.
    struct Case {
        const char* body;
        bool json;
    } cases[] = {{"{", false}, {" \r\n\t[1]", true}, {"{}", true}, {"x{}", false}, {"", false}, {"[ ", true}};
    for (const auto& c : cases) EXPECT_EQ(looksJSON(c.body), c.json) << c.body;
    rec.status = 200;
    rec.reply = "{";
    r = up.Post("/x", "", "{}");
    EXPECT_EQ(r.body, "{");
    EXPECT_FALSE(r.json.has_value());
    // For the page, a reply without JSON keeps its text in bodyText and has an explicit null under
    // json. The keys come out sorted because nlohmann::json keeps objects in key order.
    nlohmann::json page = responseJSON(r);
    EXPECT_EQ(page.dump(), R"({"bodyText":"{","json":null,"status":200,"statusText":"200 OK"})");
    // Nine bytes, so it fits under the cap of 16 and arrives whole. A longer object would be cut
    // and could not be parsed.
    rec.reply = R"( {"id":7})";
    page = responseJSON(up.Post("/x", "", "{}"));
    EXPECT_EQ(page["json"]["id"], 7);
}

TEST(UploadService, TheServiceTakesPageArguments) {
    Recorder rec;
    UploadService up = serviceFor(rec);
    Service s = up.service();
    ASSERT_EQ(s.name, "UploadService");
    // Points into s.methods, so s has to outlive its use.
    const ServiceMethod* upload = nullptr;
    for (const auto& m : s.methods)
        if (m.name == "Upload") upload = &m;
    ASSERT_NE(upload, nullptr);
    // The page passes one JSON array in the order of Upload's parameters: path, files, fields.
    // Field "a" becomes part 0 and the file part 1, with "aGk=" decoded to "hi".
    auto out = upload->call(nlohmann::json::parse(
        R"(["/api/x", [{"field":"f","name":"n.txt","type":"text/plain","dataB64":"aGk="}], {"a":"1"}])"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ((*out)["status"], 200);
    EXPECT_EQ((*out)["json"]["ok"], true);
    auto parts = rec.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].data, "hi");
    // Arguments of the wrong shape fail the call itself, unlike upload failures, which come back
    // as a response with a status.
    EXPECT_FALSE(upload->call(nlohmann::json::parse(R"(["/x", "files", {}])")).ok());
}

}  // namespace
}  // namespace qv::desktop::window_upload_test
