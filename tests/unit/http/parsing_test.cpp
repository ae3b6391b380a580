/*
 * Checks the small parsers and formatters around a request and its reply, mostly with tables of
 * input and expected output. The first half turns text into values: headers, queries, targets,
 * cookies, media types, paths and dates. The second half covers replies: errors, JSON, dispatch by
 * method and the head that planReply builds from a ResponseWriter. Nothing here opens a
 * connection; requests and writers are made in place.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/content_type.hpp"
#include "http/cookies.hpp"
#include "http/dispatch.hpp"
#include "http/form.hpp"
#include "http/http_date.hpp"
#include "http/media_type.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/wire.hpp"

namespace qv::http::parsing_test {
namespace {

TEST(Headers, CaseInsensitiveNamesAndSetReplacesAll) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("X-Other", "o");
    h.add("set-cookie", "b=2");
    // Both spellings count as one name, so two values are found.
    EXPECT_EQ(h.values("SET-COOKIE").size(), 2u);
    h.set("Set-Cookie", "c=3");
    EXPECT_EQ(h.values("set-cookie").size(), 1u);
    EXPECT_EQ(h.fields().front().value, "c=3");  // kept at the place of the first
    h.remove("x-other");
    EXPECT_FALSE(h.has("X-Other"));
    // A missing header reads as an empty string, so has() is needed to tell it from one that is
    // present but empty.
    EXPECT_EQ(h.get("Missing"), "");
}

TEST(Query, DecodesPairsAndSkipsBadOnes) {
    // For a repeated name, get gives the first value. "x+y%21" decodes to "x y!". The pair with
    // the broken escape and the one with a semicolon are dropped without spoiling the rest, and
    // "flag" counts as present although it has no "=".
    auto q = parseQuery("a=1&b=x+y%21&a=2&bad=%zz&semi;colon=1&&flag&e=");
    EXPECT_EQ(q.get("a"), "1");
    EXPECT_EQ(q.values("a").size(), 2u);
    EXPECT_EQ(q.get("b"), "x y!");
    EXPECT_FALSE(q.has("bad"));
    EXPECT_FALSE(q.has("semi;colon"));
    EXPECT_TRUE(q.has("flag"));
    EXPECT_TRUE(q.has("e"));
    EXPECT_EQ(Request::make("GET", "/p?x=%2F%20").query().get("x"), "/ ");
}

TEST(Request, TargetSplitsAndDecodes) {
    Request r;
    // The path is decoded, while rawPath and rawQuery keep the bytes as sent. A broken escape or a
    // target without a leading slash is refused.
    ASSERT_TRUE(r.setTarget("/a%20b/c?x=1&y=2"));
    EXPECT_EQ(r.path, "/a b/c");
    EXPECT_EQ(r.rawPath, "/a%20b/c");
    EXPECT_EQ(r.rawQuery, "x=1&y=2");
    EXPECT_FALSE(r.setTarget("/bad%zz"));
    EXPECT_FALSE(r.setTarget("relative"));
}

TEST(Cookies, ParsesHeaderAndFormatsSetCookie) {
    // Four cookies remain of five: "bad name" is dropped for its space. The quotes around "dark"
    // are taken off, and the second header's cookies follow the first's.
    auto cs = parseCookieHeader({"authToken=abc.def; theme=\"dark\"; bad name=1; empty=", "second=2;"});
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[0].value, "abc.def");
    EXPECT_EQ(cs[1].value, "dark");
    EXPECT_EQ(cs[2].name, "empty");
    EXPECT_EQ(cs[3].name, "second");

    Request r = Request::make("GET", "/");
    r.headers.add("Cookie", "a=1; authToken=tok");
    EXPECT_EQ(r.cookie("authToken").value_or(""), "tok");
    EXPECT_FALSE(r.cookie("none").has_value());

    Cookie c;
    c.name = "authToken";
    // The semicolon and the quote are removed, leaving "value"; a semicolon left in would end the
    // value and start an attribute.
    c.value = "v;al\"ue";
    c.path = "/";
    c.maxAge = 3600;
    c.secure = c.httpOnly = true;
    c.sameSite = SameSite::Lax;
    EXPECT_EQ(formatSetCookie(c), "authToken=value; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
    // A negative age is written as "Max-Age=0", which tells the browser to delete the cookie at
    // once.
    c.maxAge = -1;
    c.expires = std::chrono::system_clock::from_time_t(0);
    EXPECT_EQ(
        formatSetCookie(c),
        "authToken=value; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    Cookie bad;
    // A cookie whose name is not valid gives an empty string instead of a header.
    bad.name = "bad name";
    EXPECT_EQ(formatSetCookie(bad), "");
}

TEST(MediaType, ParamsQuotesAndExtendedValues) {
    // The type and the parameter names are lowered, so "Boundary" is found as "boundary"; the
    // value keeps its case and its escaped quote is unescaped.
    auto mt = parseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; x=1");
    ASSERT_TRUE(mt);
    EXPECT_EQ(mt->type, "multipart/form-data");
    EXPECT_EQ(mt->param("boundary"), "a b\"c");
    // When both forms are given, the extended "filename*" wins over the plain one, and its percent
    // escapes become UTF-8 bytes.
    auto cd = parseMediaType("form-data; name=\"f\"; filename=\"x.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt");
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->param("filename"), "\xC3\xA9t\xC3\xA9.txt");
    // A repeated parameter, an unclosed quote and an empty string each make the whole value fail.
    EXPECT_FALSE(parseMediaType("text/plain; a=1; a=2"));
    EXPECT_FALSE(parseMediaType("text/plain; a=\"open"));
    EXPECT_FALSE(parseMediaType(""));
}

TEST(ContentType, SniffsCommonSignatures) {
    struct Case {
        // A std::string, because some samples hold zero bytes and need an explicit length: "RIFF",
        // four zeros and "WAVEfmt " make 16.
        std::string data;
        const char* type;
    } cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"{\"ok\":true}\n", "text/plain; charset=utf-8"},
        {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"<pre>x", "text/plain; charset=utf-8"},  // "<p" needs a space or ">" right after it
        {"<p>", "text/html; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"GIF89a", "image/gif"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/wave"},
        {"wOF2", "font/woff2"},
        {std::string("PK\x03\x04", 4), "application/zip"},
        {std::string("\x00\x01\x02", 3), "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.data;
    EXPECT_EQ(typeByExtension(".CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(typeByExtension(".unknown"), "");
    // A dot in a folder's name is no extension, and of several dots in the file name the last one
    // counts.
    EXPECT_EQ(extensionOf("/a.b/c"), "");
    EXPECT_EQ(extensionOf("/a/c.min.js"), ".js");
}

TEST(Path, CleaningRules) {
    struct Case {
        const char* in;
        const char* clean;
        // Differs from clean in two ways: the result always starts with a slash, and a trailing
        // slash is kept. For "a/../..", the first ".." cancels "a" and the second is left over,
        // giving ".." as a plain path but "/" as a request path.
        const char* request;
    } cases[] = {
        {"", ".", "/"},
        {"/", "/", "/"},
        {"/a/b/", "/a/b", "/a/b/"},
        {"//a///b", "/a/b", "/a/b"},
        {"/a/./b/.", "/a/b", "/a/b"},
        {"/a/../../b", "/b", "/b"},
        {"/..", "/", "/"},
        {"/a/..//", "/", "/"},
        {"a/../..", "..", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
        EXPECT_EQ(cleanRequestPath(c.in), c.request) << c.in;
    }
    // With false, an escape already present such as "%41" is left as it is; with true, the percent
    // sign itself becomes "%25".
    EXPECT_EQ(escapePath("/a b/%41?#\"", false), "/a%20b/%41%3F%23%22");
    EXPECT_EQ(escapePath("100%", true), "100%25");
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
    // A time in whole seconds, so the parsed values can be compared exactly. The second form has a
    // two-digit year, where 94 must be read as 1994.
    auto t = std::chrono::system_clock::from_time_t(784111777);
    EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* s :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parseHTTPDate(s), t) << s;
    EXPECT_FALSE(parseHTTPDate("yesterday"));
}

TEST(Replies, PlainErrorAndJson) {
    ResponseWriter w;
    // A length set for an earlier body must not survive: the error text has another length, and
    // the client would read the wrong number of bytes.
    w.header().set("Content-Length", "5");
    writeError(w, 405, R"({"error":"Method not allowed"})");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body(), "{\"error\":\"Method not allowed\"}\n");
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.header().has("Content-Length"));

    ResponseWriter j;
    writeJSON(j, 201, nlohmann::ordered_json{{"b", "<&>"}, {"a", 1}});
    EXPECT_EQ(j.status(), 201);
    EXPECT_EQ(j.header().get("Content-Type"), "application/json");
    EXPECT_EQ(j.body(), "{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":1}\n");
}

TEST(Dispatch, ByMethod) {
    // The name is captured by value, since the handler outlives this call's parameter.
    auto tag = [](std::string n) { return [n](Request&, ResponseWriter& w) { w.write(n); }; };
    // Methods are matched exactly: HEAD does not fall back to GET, and "get" in lower case is
    // unknown.
    Handler byMethod = methodDispatcher({{"GET", tag("get")}, {"POST", tag("post")}});
    for (auto [method, status, body] :
         std::vector<std::tuple<std::string, int, std::string>>{{"GET", 200, "get"},
                                                                {"POST", 200, "post"},
                                                                {"HEAD", 405, "{\"error\":\"Method not allowed\"}\n"},
                                                                {"get", 405, "{\"error\":\"Method not allowed\"}\n"}}) {
        Request r = Request::make(method, "/x");
        ResponseWriter w;
        byMethod(r, w);
        EXPECT_EQ(w.status(), status) << method;
        EXPECT_EQ(w.body(), body) << method;
        EXPECT_FALSE(w.header().has("Allow"));
    }
}

TEST(PostForm, ReadsUrlEncodedBodiesWithinTheLimit) {
    Request r = Request::make("POST", "/f");
    r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    r.body = Body::fromString("a=1&b=two+words");
    auto f = parsePostForm(r);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->get("b"), "two words");
    // The same request is parsed again, now with its 15 bytes against a limit of 4.
    auto tooBig = parsePostForm(r, 4);
    ASSERT_FALSE(tooBig.ok());
    EXPECT_TRUE(tooBig.error().is(kBodyTooLargeKind));
}

TEST(Wire, ReplyHeadGetsLengthTypeDateAndSafeValues) {
    ResponseWriter w;
    // CR and LF each become a space, which gives the two spaces expected below. Passed through,
    // they would start a second header line.
    w.header().set("X-Injected", "a\r\nSet-Cookie: evil=1");
    w.header().set("Bad Name", "x");
    w.write("{\"ok\":true}\n");
    // Version 11 stands for HTTP/1.1. No type was set, so it is found from the body; the length is
    // 12, the final line feed included.
    auto plan = planReply(w, {.method = "GET", .version = 11, .keepAlive = true}, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_TRUE(plan.sendBody);
    EXPECT_TRUE(plan.keepAlive);
    EXPECT_EQ(plan.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(plan.head.find("X-Injected: a  Set-Cookie: evil=1\r\n"), std::string::npos);
    EXPECT_EQ(plan.head.find("Bad Name"), std::string::npos);
    EXPECT_NE(plan.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(plan.head.find("Content-Length: 12\r\n"), std::string::npos);
    EXPECT_NE(plan.head.find("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);

    ResponseWriter head;
    head.write("abc");
    // A HEAD reply still states the length of the body, 3, but does not send it.
    auto hp = planReply(head, {.method = "HEAD", .version = 10, .keepAlive = false}, "d");
    EXPECT_FALSE(hp.sendBody);
    EXPECT_FALSE(hp.keepAlive);
    EXPECT_NE(hp.head.find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_NE(hp.head.find("Connection: close\r\n"), std::string::npos);

    ResponseWriter nm;
    nm.writeHeader(304);
    auto np = planReply(nm, {.method = "GET"}, "d");
    EXPECT_FALSE(np.sendBody);
    EXPECT_EQ(np.head.find("Content-Length"), std::string::npos);

    ResponseWriter s;
    s.header().set("Content-Type", "text/event-stream");
    // A stream's length is not known when the head is written, so the body goes out in chunks.
    s.startStream();
    auto sp = planReply(s, {.method = "GET", .version = 11}, "d");
    EXPECT_TRUE(sp.chunked);
    EXPECT_NE(sp.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::http::parsing_test
