// Replies as values: each form answers exactly what the writer it stands for answers, and the
// adapter of reply handlers turns an unanswered failure into the mail API's 500.
#include "web/reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/reply.hpp"
#include "support/log_capture.hpp"
#include "web/request_kit.hpp"
#include "web/routes.hpp"

namespace qv::web::reply_test {
namespace {

using http::Request;
using http::ResponseWriter;

// The writer as the route chain hands it over: the outer layers have set headers already.
ResponseWriter chainWriter() {
    ResponseWriter w;
    // One header that the replies here leave alone and one that a reply may set itself, so tests
    // can tell kept headers from replaced ones.
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("Set-Cookie", "authToken=renewed");
    return w;
}

// Headers are compared by position, so their order counts as well as their values. The size check
// is an ASSERT because the loop indexes both lists with the same counter; it leaves only this
// function, not the calling test.
void expectSame(const ResponseWriter& a, const ResponseWriter& b) {
    EXPECT_EQ(a.status(), b.status());
    EXPECT_EQ(a.body(), b.body());
    ASSERT_EQ(a.header().size(), b.header().size());
    for (size_t i = 0; i < a.header().size(); ++i) {
        EXPECT_EQ(a.header().fields()[i].name, b.header().fields()[i].name);
        EXPECT_EQ(a.header().fields()[i].value, b.header().fields()[i].value);
    }
}

// A reply and the writer whose answer it must equal, sent on writers the chain has prepared.
struct Case {
    const char* name;
    Reply reply;
    // Writes the expected answer directly. Some of these capture locals of the test by reference,
    // so the cases must be run before that test returns.
    std::function<void(ResponseWriter&)> writer;
};

// Both writers are made anew for each case, so no header or body carries over from the one before.
void expectEachAnswersItsWriter(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseWriter viaReply = chainWriter(), direct = chainWriter();
        sendReply(viaReply, c.reply);
        c.writer(direct);
        expectSame(viaReply, direct);
    }
}

TEST(Reply, EachFormAnswersWhatItsWriterAnswers) {
    // The two documents differ in kind: json sorts its member names, while ordered_json keeps "z"
    // before "a" as written. The "<b>" brings the escaping of markup into the comparison.
    const nlohmann::json doc{{"a", "<b>"}, {"n", 1}};
    const nlohmann::ordered_json ordered{{"z", 1}, {"a", nullptr}};
    const Request get = Request::make("GET", "/mailbox/");
    std::vector<Case> cases{
        {"json", Reply::json(201, doc), [&](ResponseWriter& w) { http::writeJSON(w, 201, doc); }},
        {"ordered json", Reply::json(200, ordered), [&](ResponseWriter& w) { http::writeJSON(w, 200, ordered); }},
        {"plain error", Reply::plainError(404, "404 page not found"), [](ResponseWriter& w) { http::notFound(w); }},
        {"json error", Reply::jsonError(413, "request body too large"),
         [](ResponseWriter& w) { http::writeError(w, 413, R"({"error":"request body too large"})"); }},
        {"json error escapes", Reply::jsonError(400, "a \"<x>\""),
         [](ResponseWriter& w) { http::writeError(w, 400, R"({"error":"a \"\u003cx\u003e\""})"); }},
        {"method not allowed", methodNotAllowedReply("DELETE, POST"),
         [](ResponseWriter& w) {
             // http::methodNotAllowed is given no list of methods, so the direct version has to
             // set Allow itself.
             w.header().set("Allow", "DELETE, POST");
             http::methodNotAllowed(w);
         }},
        {"redirect", redirectReply(get, "/login", 303),
         [&](ResponseWriter& w) { http::redirect(get, w, "/login", 303); }},
        {"html", Reply::html("<p>hi</p>"),
         [](ResponseWriter& w) {
             w.header().set("Content-Type", "text/html; charset=utf-8");
             w.writeHeader(200);
             w.write("<p>hi</p>");
         }},
    };
    expectEachAnswersItsWriter(cases);
}

// The prepared writer already holds a Set-Cookie and an X-Frame-Options. The first cookie of the
// reply clears the old value and the second is added after it, leaving exactly "a=1" and "b=2";
// replacing on every field would leave only "b=2". A header the reply does not name stays as it
// was.
TEST(Reply, HeadersReplaceTheirNameAndRepeatedOnesAllGoOut) {
    Reply r;
    r.status = 302;
    r.headers.set("Location", "/next");
    r.headers.add("Set-Cookie", "a=1");
    r.headers.add("Set-Cookie", "b=2");
    ResponseWriter w = chainWriter();
    sendReply(w, r);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.header().values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.header().get("Location"), "/next");
}

// The body and store refusals of every route family: the mail API's plain form and chat's JSON
// document, each as the family wrote it by hand before.
TEST(Reply, RefusalsAnswerInTheirFamilysErrorForm) {
    // The returned lambda outlives this call, so it captures by value. The body is copied only as
    // a pointer, which works because the callers pass string literals.
    const auto plain = [](int status, const char* body) {
        return [=](ResponseWriter& w) { http::writeError(w, status, body); };
    };
    // Unlike the plain form, this takes the bare message and lets the JSON encoder build and
    // escape the document.
    const auto doc = [](int status, const char* message) {
        return [=](ResponseWriter& w) { http::writeJSON(w, status, nlohmann::json{{"error", message}}); };
    };
    // The last list given to storeRefusal names phrases that mark a refusal as the store's own.
    // "folder name too long" carries "folder name", so the client gets that text with the status
    // passed in, here 400.
    const Error slugTaken("channel name already taken");
    std::vector<Case> cases{
        {"too large", bodyRefusal(BodyRead::TooLarge), plain(413, R"({"error":"request body too large"})")},
        {"too large, own text unused", bodyRefusal(BodyRead::TooLarge, "Invalid label ID"),
         plain(413, R"({"error":"request body too large"})")},
        {"too large reply", tooLargeReply(), plain(413, R"({"error":"request body too large"})")},
        {"invalid", bodyRefusal(BodyRead::Invalid), plain(400, R"({"error":"Invalid request"})")},
        {"invalid, own text", bodyRefusal(BodyRead::Invalid, "No message IDs <ids>"),
         plain(400, R"({"error":"No message IDs \u003cids\u003e"})")},
        {"read but unusable", bodyRefusal(BodyRead::Ok, "target required"),
         plain(400, R"({"error":"target required"})")},
        {"json too large", bodyRefusal(BodyRead::TooLarge, "invalid request", ErrorForm::JSON),
         doc(413, "request body too large")},
        {"json invalid", bodyRefusal(BodyRead::Invalid, "conversation_id and target required", ErrorForm::JSON),
         doc(400, "conversation_id and target required")},
        {"store's own refusal",
         storeRefusal("[notes] FoldersMove", Error("folder name too long"), 400, {"folder name"}),
         plain(400, R"({"error":"folder name too long"})")},
        {"store's own refusal, json",
         storeRefusal("[chat] create channel", slugTaken, 409, {"channel name"}, ErrorForm::JSON),
         doc(409, "channel name already taken")},
    };
    expectEachAnswersItsWriter(cases);
}

// A database failure behind a store refusal: the cause to the log with the route's context, the
// fixed text to the client, in either form.
TEST(Reply, StoreRefusalOfADatabaseFailureIsAFixed500) {
    // The message does not carry the listed phrase "the channel owner", so the 403 passed in is
    // dropped and the answer becomes a 500. The body is the same in both forms; only the content
    // type differs.
    for (ErrorForm form : {ErrorForm::Plain, ErrorForm::JSON}) {
        // A new capture for each form keeps the count below at one per refusal.
        qv::testing::LogCapture log;
        Reply r = storeRefusal("[chat] remove member", Error("database: locked <x>"), 403, {"the channel owner"}, form);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "{\"error\":\"Something went wrong on the server\"}\n");
        EXPECT_EQ(r.headers.get("Content-Type"),
                  form == ErrorForm::JSON ? "application/json" : "text/plain; charset=utf-8");
        // The log line is the context, a colon and the raw message; "<x>" is not escaped there as
        // it would be in a JSON body.
        EXPECT_EQ(log.count("[chat] remove member: database: locked <x>"), 1u);
    }
}

// Picks one of three outcomes by method: a successful reply, a refusal that is itself a reply, and
// an Error with no reply at all. Only the last leaves the answer to the adapter.
struct Sender {
    Result<Reply> Send(Request& r) const {
        if (r.method == "POST") return Reply::json(200, nlohmann::json{{"success", true}});
        if (r.method == "PUT") return Reply::jsonError(400, "No recipients");
        return Error("Failed to send: relay <down>");
    }
};

TEST(Reply, BoundReplyMethodsAnswerTheirReplyAndUnansweredFailuresAre500) {
    // Nothing else holds the Sender, so the bound handler must keep the shared pointer for the
    // calls below to be valid.
    auto h = bindMethod(std::make_shared<const Sender>(), &Sender::Send);
    struct Case {
        const char* method;
        int status;
        std::string body;
        std::string type;
    };
    for (const Case& c : std::vector<Case>{
             {"POST", 200, "{\"success\":true}\n", "application/json"},
             {"PUT", 400, "{\"error\":\"No recipients\"}\n", "text/plain; charset=utf-8"},
             // The cause goes to the log with the request, never to the client.
             {"GET", 500, "{\"error\":\"Something went wrong on the server\"}\n", "text/plain; charset=utf-8"},
         }) {
        SCOPED_TRACE(c.method);
        qv::testing::LogCapture log;
        Request r = Request::make(c.method, "/api/compose");
        ResponseWriter w;
        h(r, w);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(w.header().get("Content-Type"), c.type);
        // Only the unanswered failure is logged. The 400 of PUT is a finished reply, so its count
        // must be zero.
        EXPECT_EQ(log.count("[http] GET /api/compose: Failed to send: relay <down>"), c.status == 500 ? 1u : 0u);
    }
    // Adapting an empty handler gives an empty handler, so a caller can still test for it rather
    // than fail when it is called.
    EXPECT_FALSE(adaptReplyHandler({}));
}

TEST(Reply, RenderedHTMLIsThePageOrA500WithoutTheCause) {
    Reply ok = renderedHTML([](std::string& out) {
        out += "<li>1</li>";
        return Status::Ok();
    });
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "<li>1</li>");
    EXPECT_EQ(ok.headers.get("Content-Type"), "text/html; charset=utf-8");

    // Half a page never goes out; the cause stays in the log.
    Reply failed = renderedHTML(
        [](std::string& out) {
            // Text is written before the error on purpose: the exact body expected below would
            // show any of it left over.
            out += "<li>1</li>";
            return Status(Error("template: no such field \"X\""));
        },
        "[test]");
    EXPECT_EQ(failed.status, 500);
    // The 500 is plain text with a fixed message, so the template's own error text does not appear
    // in it.
    EXPECT_EQ(failed.body, "Template error\n");
    EXPECT_EQ(failed.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(failed.headers.get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace qv::web::reply_test
