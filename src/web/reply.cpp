/*
 * Builds replies as plain values and later plays them onto the real response writer. The JSON and
 * error forms run the http layer's own functions against a scratch writer through capture, so
 * their headers and bodies come from one place. Handlers return a Reply or an error;
 * adaptReplyHandler sends the first and turns the second into a logged 500.
 */
#include "web/reply.hpp"

#include <nlohmann/json.hpp>

#include "http/reply.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::web {

Reply Reply::html(std::string body) {
    Reply r;
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Reply Reply::json(int status, const nlohmann::json& value) {
    return capture([&](http::ResponseWriter& w) { http::writeJSON(w, status, value); });
}

Reply Reply::json(int status, const nlohmann::ordered_json& value) {
    return capture([&](http::ResponseWriter& w) { http::writeJSON(w, status, value); });
}

Reply Reply::plainError(int status, std::string_view text) {
    return capture([&](http::ResponseWriter& w) { http::writeError(w, status, text); });
}

// The body is JSON text, but it is sent through the plain error form, whose headers it therefore
// gets.
Reply Reply::jsonError(int status, std::string_view message) {
    const nlohmann::json body{{"error", std::string(message)}};
    return plainError(status, json::encode(body, {.trailingNewline = false}));
}

// Status, headers and body are copied out because the scratch writer ends with this call.
Reply Reply::capture(const std::function<void(http::ResponseWriter&)>& write) {
    http::ResponseWriter w;
    write(w);
    Reply r;
    r.status = w.status();
    r.headers = w.header();
    r.body = std::string(w.body());
    return r;
}

// Plain yields JSON text in the plain error form; any other form yields a true JSON reply with the
// same error member.
Reply errorReply(ErrorForm form, int status, std::string_view message) {
    if (form == ErrorForm::Plain) return Reply::jsonError(status, message);
    return Reply::json(status, nlohmann::json{{"error", std::string(message)}});
}

void sendReply(http::ResponseWriter& w, const Reply& reply) {
    for (const std::string& c : reply.cookies) w.header().add("Set-Cookie", c);
    const auto& fields = reply.headers.fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        // The first of a name replaces what the writer has; the rest (Set-Cookie) add to it.
        bool first = true;
        // Names compare without regard to case: of Vary and then vary, the first is set and the
        // second added.
        for (size_t j = 0; j < i && first; ++j) first = !text::equalFoldASCII(fields[j].name, fields[i].name);
        if (first) w.header().set(fields[i].name, fields[i].value);
        else w.header().add(fields[i].name, fields[i].value);
    }
    // Headers and status come before the body, as they precede it on the wire.
    w.writeHeader(reply.status);
    w.write(reply.body);
}

// The cause goes to the log; the client sees just the given text.
Reply serverFailure(std::string_view context, const Error& cause, std::string_view text) {
    log::printf("{}: {}", context, cause.message);
    return Reply::jsonError(500, text);
}

Reply serverFailurePlain(std::string_view context, const Error& cause, std::string_view text) {
    log::printf("{}: {}", context, cause.message);
    return Reply::plainError(500, text);
}

// A message that starts with one of the prefixes in own reaches the client with the given status.
// With an empty list, every error is logged and answered with 500.
Reply storeRefusal(std::string_view context, const Error& e, int status, std::initializer_list<std::string_view> own,
                   ErrorForm form) {
    for (std::string_view prefix : own)
        if (std::string_view(e.message).starts_with(prefix)) return errorReply(form, status, e.message);
    log::printf("{}: {}", context, e.message);
    return errorReply(form, 500, kServerFailureText);
}

http::Handler adaptReplyHandler(ReplyHandler h) {
    // An empty handler stays empty, so a caller can still test for it.
    if (!h) return {};
    return [h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
        Result<Reply> reply = h(r);
        if (reply) return sendReply(w, *reply);
        sendReply(w, serverFailure(fmt::format("[http] {} {}", r.method, r.path), reply.error()));
    };
}

// Rendering fills a string first, so a template that fails halfway sends none of its output.
Reply renderedHTML(const std::function<Status(std::string& out)>& render, std::string_view logTag) {
    std::string out;
    if (Status st = render(out); !st) {
        if (!logTag.empty()) log::printf("{} template error: {}", logTag, st.error().message);
        return Reply::plainError(500, "Template error");
    }
    return Reply::html(std::move(out));
}

}  // namespace qv::web
