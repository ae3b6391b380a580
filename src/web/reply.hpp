// A handler's reply as a value, and the handler form that returns one.
//
// A reply handler builds everything it answers (status, headers, body) and hands it back;
// the route table adapts it to http::Handler once, at registration. Handlers that stream or
// serve files keep writing to the ResponseWriter themselves.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/headers.hpp"
#include "util/result.hpp"

namespace qv::web {

struct Reply {
    int status = 200;
    http::Headers headers;  // set on the writer in this order, over any of the same name
    // Set-Cookie values, added ahead of `headers` beside any the writer holds already (a guard's
    // renewed session cookie stays, and this one follows it).
    std::vector<std::string> cookies;
    std::string body;

    // 200, Content-Type "text/html; charset=utf-8".
    static Reply html(std::string body);
    // As http::writeJSON: Content-Type "application/json", the project's JSON encoder.
    static Reply json(int status, const nlohmann::json& value);
    static Reply json(int status, const nlohmann::ordered_json& value);
    // As http::writeError: "text/plain; charset=utf-8", nosniff, the text plus a line feed.
    static Reply plainError(int status, std::string_view text);
    // {"error":"<message>"} (JSON-escaped) through the plain error form: the mail API's errors.
    static Reply jsonError(int status, std::string_view message);
    // What a writer-style function answers, taken as a reply (it must not stream).
    static Reply capture(const std::function<void(http::ResponseWriter&)>& write);
};

// How a family of routes writes {"error":"<message>"}: Plain is Reply::jsonError (the mail API's
// errors, text/plain with nosniff); JSON is a JSON document, as Reply::json writes it (chat's).
enum class ErrorForm { Plain, JSON };
// {"error":"<message>"} in that form.
Reply errorReply(ErrorForm form, int status, std::string_view message);

// Writes the reply: its cookies and headers, then its status and body.
void sendReply(http::ResponseWriter& w, const Reply& reply);

// The body text of every 500 that has no fixed message of its own: the cause goes to the log,
// never to the client (it may hold store, SQL or library text).
inline constexpr std::string_view kServerFailureText = "Something went wrong on the server";

// Logs "<context>: <cause>" and answers 500 Reply::jsonError(text): the fixed text, or a
// route's own fixed message ("Failed to create label").
Reply serverFailure(std::string_view context, const Error& cause, std::string_view text = kServerFailureText);
// The same as a plain-text body (page handlers).
Reply serverFailurePlain(std::string_view context, const Error& cause, std::string_view text = kServerFailureText);

// A store failure that a route answers with a client status: the store's own refusal, whose
// text begins with one of `own` ("folder name too long", "unknown user: "), goes out as it
// stands with `status`; anything else (the database's error) is logged as serverFailure logs
// it and answered 500 with the fixed text. Both in the route family's error form.
Reply storeRefusal(std::string_view context, const Error& e, int status, std::initializer_list<std::string_view> own,
                   ErrorForm form = ErrorForm::Plain);

// A handler that returns its reply. An Error is a failure the handler did not answer
// itself: it is logged with the request's method and path and goes out as serverFailure.
using ReplyHandler = std::function<Result<Reply>(http::Request&)>;

// The reply handler as an http::Handler; an empty one stays empty.
http::Handler adaptReplyHandler(ReplyHandler h);

// Renders HTML into a string with `render` and answers it as Reply::html. A render failure
// answers 500 "Template error" (plain) and, when logTag is not empty, logs
// "<logTag> template error: <cause>".
Reply renderedHTML(const std::function<Status(std::string& out)>& render, std::string_view logTag = {});

}  // namespace qv::web
