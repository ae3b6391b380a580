// The desktop mail-server settings: mailserver.json, GET and POST of /api/desktop/mail-config.
#include "desktop/data/mailconfig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/request.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::desktop::mailconfig_test {
namespace {

// Every server answers: the tests of the file and the form, not of the network.
Status mailConfigEveryServerAnswers(const std::string&, int64_t) { return Status::Ok(); }

// Drives the settings handler directly, without a server: a body goes through Save, the answer is
// turned into a response, and the tests then look at the response, the log, the file and the
// settings in memory. Most handlers get a probe that always succeeds, so the outcome rests on the
// form and the file; one test uses the real probe against loopback ports. The shared rule is that
// a save changes file and memory together, and a refused save changes neither.
constexpr const char* kComplete =
    R"({"imapHost":"imap.example.org","imapPort":993,"imapTls":true,"smtpHost":"smtp.example.org","smtpPort":587,"smtpTls":false})";

// Save returns its reply as a value and sendReply writes it to the response, so the tests see
// final status, headers and body. The mirror flag sends a header with a dummy value; the body
// still travels in the usual way.
http::ResponseWriter save(MailConfigHandler& h, std::string body, bool mirror = false) {
    http::Request r = http::Request::make("POST", "/api/desktop/mail-config");
    if (mirror) r.headers.set("X-QV-Body-Mirror", "x");
    r.body = http::Body::fromString(std::move(body));
    http::ResponseWriter w;
    web::sendReply(w, *h.Save(r));
    return w;
}

http::ResponseWriter get(MailConfigHandler& h) {
    http::Request r = http::Request::make("GET", "/api/desktop/mail-config");
    http::ResponseWriter w;
    web::sendReply(w, *h.Get(r));
    return w;
}

TEST(MailConfig, NothingSavedReadsAsNotConfigured) {
    qv::testing::TempDir tmp;
    MailConfigHandler h(tmp.path().string(), mailConfigEveryServerAnswers);
    auto w = get(h);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    // Unset settings are sent in full with empty and zero values, so a form can be filled without
    // checking for absent members; the separate flag tells that nothing is configured.
    EXPECT_EQ(
        std::string(w.body()),
        R"({"config":{"imapHost":"","imapPort":0,"imapTls":false,"smtpHost":"","smtpPort":0,"smtpTls":false},"configured":false})"
        "\n");
}

TEST(MailConfig, SaveWritesTheFileAppliesAndAnswers) {
    qv::testing::TempDir tmp;
    MailConfigHandler h(tmp.path().string(), mailConfigEveryServerAnswers);
    config::MailServerSettings applied = emptyMailServer();
    int calls = 0;
    // Registered before the save, since the callback is how the new settings reach the rest of the
    // program. The counter shows that it ran once, not merely that the values arrived.
    h.SetOnSave([&](const config::MailServerSettings& s) {
        applied = s;
        ++calls;
    });
    auto w = save(h, kComplete);
    EXPECT_EQ(w.status(), 200);
    // The success text has no final newline, unlike the refusals below, which are compared with
    // one added.
    EXPECT_EQ(std::string(w.body()), R"({"success":true})");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(applied.IMAPHost, "imap.example.org");
    EXPECT_FALSE(applied.SMTPTLS);
    const std::string file = tmp.file("mailserver.json");
    // An exact match, with two-space indentation and no newline after the closing brace.
    EXPECT_EQ(qv::testing::readFile(file),
              "{\n  \"imapHost\": \"imap.example.org\",\n  \"imapPort\": 993,\n  \"imapTls\": true,\n"
              "  \"smtpHost\": \"smtp.example.org\",\n  \"smtpPort\": 587,\n  \"smtpTls\": false\n}");
    // Readable and writable by the owner only.
    EXPECT_EQ(qv::testing::fileMode(file), 0600u);
    auto after = get(h);
    EXPECT_NE(std::string(after.body()).find(R"("configured":true)"), std::string::npos);
    // A second handler on the same folder has seen no save, so port 587 can only come from the
    // file it read when it was constructed.
    EXPECT_EQ(MailConfigHandler(tmp.path().string()).Current().SMTPPort, 587);  // read again at start
}

TEST(MailConfig, RefusalsTable) {
    // An empty logged text means the log is not checked for that row. In the two rows for empty
    // bodies the logged flag says that the mirror header is missing, so it is true without the
    // header and false with it.
    struct Case {
        const char* name;
        std::string body;
        bool mirror;
        int status;
        std::string answer;
        std::string logged;
    } cases[] = {
        {"empty body, no mirror", "", false, 400,
         R"({"error":"Request arrived empty (webview body loss). Please restart the app and try again."})",
         "[desktop] mail-config save: EMPTY body received (webview body loss; no X-QV-Body-Mirror present: true)"},
        {"white space, mirror present", " \n\t", true, 400,
         R"({"error":"Request arrived empty (webview body loss). Please restart the app and try again."})",
         "no X-QV-Body-Mirror present: false)"},
        {"not JSON", "{nope", false, 400, R"({"error":"Invalid request: could not read server details"})",
         "[desktop] mail-config save: bad JSON:"},
        {"port as text", R"({"imapHost":"a","imapPort":"993","smtpHost":"b","smtpPort":25})", false, 400,
         R"({"error":"Invalid request: could not read server details"})", "bad JSON"},
        {"IMAP port 0", R"({"imapHost":"a","imapPort":0,"smtpHost":"b","smtpPort":25})", false, 400,
         R"({"error":"IMAP and SMTP host/port are required"})", ""},
        {"no SMTP host", R"({"imapHost":"a","imapPort":1,"smtpPort":25})", false, 400,
         R"({"error":"IMAP and SMTP host/port are required"})", ""},
        {"port above 65535", R"({"imapHost":"a","imapPort":65536,"smtpHost":"b","smtpPort":25})", false, 400,
         R"({"error":"IMAP and SMTP host/port are required"})", ""},
        {"1,048,577 bytes", std::string(kMailConfigBodyLimit + 1, ' '), false, 413,
         R"({"error":"request body too large"})", ""},
    };
    // A fresh folder and handler for each row, so that no row can pass or fail on what an earlier
    // one left behind. The last row is all spaces yet gets 413 and not the empty-body answer, so
    // the size limit is applied before the content is looked at.
    for (const auto& c : cases) {
        qv::testing::TempDir tmp;
        MailConfigHandler h(tmp.path().string(), mailConfigEveryServerAnswers);
        // Must exist before the save, or the line logged during it would be missed.
        qv::testing::LogCapture log;
        auto w = save(h, c.body, c.mirror);
        EXPECT_EQ(w.status(), c.status) << c.name;
        EXPECT_EQ(std::string(w.body()), c.answer + "\n") << c.name;
        // Refusals carry JSON text under a plain-text type; a client that relies on the header to
        // choose a parser would not see them as JSON.
        EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
        if (!c.logged.empty()) {
            // Exactly one line, so a refusal is neither silent nor logged twice.
            EXPECT_EQ(log.matching(c.logged).size(), 1u) << c.name;
        }
        EXPECT_EQ(qv::testing::fileMode(tmp.file("mailserver.json")), 0u) << c.name << ": nothing written";
        EXPECT_FALSE(app::IsConfigured(h.Current())) << c.name;
    }
}

TEST(MailConfig, EdgePortsAndUnknownMembers) {
    qv::testing::TempDir tmp;
    MailConfigHandler h(tmp.path().string(), mailConfigEveryServerAnswers);
    // Ports 1 and 65535 are the ends of the accepted range, next to the refused 0 and 65536 in the
    // table above. The unknown member is ignored, and the absent TLS members do not stop the save.
    auto w = save(h, R"({"imapHost":"a","imapPort":1,"smtpHost":"b","smtpPort":65535,"extra":[1]})");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(h.Current().SMTPPort, 65535);
}

// A folder the file cannot be written in answers a fixed text: no path, no system error; those
// go to the log.
TEST(MailConfig, FailedWriteAnswersAFixedTextAndLeavesTheSettingsAsTheyWere) {
    qv::testing::TempDir tmp;
    // Two ways for a write to fail: the folder does not exist, or the target name is held by a
    // folder that is not empty. The settings themselves are complete and the probe succeeds, so
    // the write is the only step left to fail.
    for (const std::string& dir : {tmp.file("missing-folder"), tmp.file("taken")}) {
        // "taken": mailserver.json is a folder with something in it, which no rename replaces
        // (an unwritable folder, for a test that runs as root).
        std::filesystem::create_directories(tmp.file("taken") + "/mailserver.json/kept");
        MailConfigHandler h(dir, mailConfigEveryServerAnswers);
        qv::testing::LogCapture log;
        auto w = save(h, kComplete);
        EXPECT_EQ(w.status(), 500) << dir;
        EXPECT_EQ(std::string(w.body()), R"({"error":")" + std::string(kSaveFailedText) + "\"}\n") << dir;
        // The folder's path must not leak into the answer, which goes to the page; the log line
        // checked next is where the details belong.
        EXPECT_EQ(std::string(w.body()).find(dir), std::string::npos) << w.body();
        EXPECT_EQ(log.matching("[desktop] mail-config save: ").size(), 1u) << dir;
        // Memory must not run ahead of the disk: if the new settings were kept after a failed
        // write, they would work until the restart and then vanish.
        EXPECT_FALSE(app::IsConfigured(h.Current())) << dir;
    }
}

// Before saving, each server's name must resolve and its port answer: the answer says which
// did not, and nothing is written.
TEST(MailConfig, ServersThatDoNotAnswerAreNamedAndNothingIsSaved) {
    // The listener has to stay open until the loop is done, because the rows that expect an answer
    // connect to its port; its descriptor is closed by hand at the end.
    const qv::testing::LoopbackListener listening = qv::testing::listenOnLoopback(4);
    const std::string open = std::to_string(listening.port);
    const std::string closed = std::to_string(qv::testing::closedLoopbackPort());
    // Ports are passed as text but placed in the JSON without quotes, so they arrive as numbers.
    // The TLS members are left out.
    auto settings = [](const std::string& imapHost, const std::string& imapPort, const std::string& smtpHost,
                       const std::string& smtpPort) {
        return R"({"imapHost":")" + imapHost + R"(","imapPort":)" + imapPort + R"(,"smtpHost":")" + smtpHost +
               R"(","smtpPort":)" + smtpPort + "}";
    };
    // Both servers are probed even when the first fails: the last row expects the IMAP and SMTP
    // complaints joined by a full stop and a space. Names under .invalid are reserved and never
    // resolve, which separates an unknown name from a known host whose port is closed.
    struct Case {
        std::string body;
        std::string error;  // empty: saved
    } cases[] = {
        {settings("127.0.0.1", open, "localhost", open), ""},
        {settings("no-such-mail-host.invalid", open, "127.0.0.1", open),
         "IMAP server: the name no-such-mail-host.invalid cannot be found"},
        {settings("127.0.0.1", open, "127.0.0.1", closed), "SMTP server: nothing answers at 127.0.0.1 port " + closed},
        {settings("127.0.0.1", closed, "smtp.no-such-host.invalid", open),
         "IMAP server: nothing answers at 127.0.0.1 port " + closed +
             ". SMTP server: the name smtp.no-such-host.invalid cannot be found"},
    };
    for (const Case& c : cases) {
        qv::testing::TempDir tmp;
        // Leaving out the second argument selects the probe that really resolves and connects.
        MailConfigHandler h(tmp.path().string());  // the real probe
        auto w = save(h, c.body);
        if (c.error.empty()) {
            EXPECT_EQ(w.status(), 200) << c.body << ": " << w.body();
            EXPECT_TRUE(app::IsConfigured(h.Current()));
            continue;
        }
        EXPECT_EQ(w.status(), 400) << c.body;
        EXPECT_EQ(std::string(w.body()), R"({"error":")" + c.error + "\"}\n") << c.body;
        EXPECT_EQ(qv::testing::fileMode(tmp.file("mailserver.json")), 0u) << c.body << ": nothing written";
        EXPECT_FALSE(app::IsConfigured(h.Current())) << c.body;
    }
    ::close(listening.fd);
}

// Reading is lenient where saving is strict. In the third row the port is text, so it is not
// taken, but the host "a" beside it is kept; without a valid port the whole then counts as not
// configured. Broken JSON and a top-level array leave everything empty.
TEST(MailConfig, DamagedFilesReadWhatDecodes) {
    struct Case {
        const char* text;
        bool configured;
        const char* imapHost;
    } cases[] = {{"{not json", false, ""},
                 {R"({"imapHost":"a","imapPort":1,"smtpHost":"b","smtpPort":2})", true, "a"},
                 {R"({"imapHost":"a","imapPort":"x","smtpHost":"b","smtpPort":2})", false, "a"},
                 {"[]", false, ""}};
    for (const auto& c : cases) {
        qv::testing::TempDir tmp;
        tmp.write("mailserver.json", c.text);
        // Goes to the file reader without a handler, so the result is what decoding alone gives.
        auto s = readMailServerFile(tmp.path().string());
        EXPECT_EQ(app::IsConfigured(s), c.configured) << c.text;
        EXPECT_EQ(s.IMAPHost, c.imapHost) << c.text;
    }
}

TEST(MailConfig, WithoutAFolderThereIsNoRoute) {
    // An empty folder name switches the feature off: reading and saving both answer 404, even for
    // a body that would otherwise be accepted.
    MailConfigHandler h("", mailConfigEveryServerAnswers);
    EXPECT_EQ(get(h).status(), 404);
    EXPECT_EQ(save(h, kComplete).status(), 404);
}

}  // namespace
}  // namespace qv::desktop::mailconfig_test
