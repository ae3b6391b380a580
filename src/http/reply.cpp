/*
 * Fills a ResponseWriter with the common kinds of reply: plain-text errors, JSON and redirects.
 * Each helper sets its headers first, then calls writeHeader with the status, and writes the body
 * last; keep that order when adding one. notFound and methodNotAllowed go through writeError, and
 * redirect takes its link text from statusText.
 */
#include "http/reply.hpp"

#include <nlohmann/json.hpp>

#include "util/html_escape.hpp"
#include "util/json.hpp"

namespace qv::http {

void writeError(ResponseWriter& w, int status, std::string_view text) {
    // A length set earlier for another body would not match the error text written below.
    w.header().remove("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    // Drops body content written before the error, so that the reply holds just the text and its
    // newline.
    w.clearBody();
    w.write(text);
    w.write("\n");
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(json::encode(value));
}

// Same steps as the overload above, but ordered_json keeps its keys in insertion order, where
// plain json sorts them.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(json::encode(value));
}

// For text that is already JSON: it is written as it stands and nothing here checks it, so the
// caller must pass a complete document.
void writeEncodedJSON(ResponseWriter& w, int status, std::string_view encoded) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(encoded);
}

void notFound(ResponseWriter& w) { writeError(w, 404, "404 page not found"); }

void methodNotAllowed(ResponseWriter& w) { writeError(w, 405, R"({"error":"Method not allowed"})"); }

std::string htmlEscape(std::string_view s) { return text::htmlEscaped(s); }

// What goes out besides Location depends on the method and on a Content-Type set beforehand. With
// none set, GET gets the HTML type and a short link page, HEAD gets the type without the page, and
// other methods such as POST get neither. With one set, the type is left alone and no page is
// written, so a body is up to the caller.
void redirect(const Request& r, ResponseWriter& w, std::string_view url, int code) {
    w.header().set("Location", url);
    // Must be read before the type is set below; afterwards has() would be true for each GET and
    // the link page would never be written.
    bool hadType = w.header().has("Content-Type");
    if (!hadType && (r.method == "GET" || r.method == "HEAD"))
        w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(code);
    if (!hadType && r.method == "GET") {
        // The url is escaped for the HTML attribute only, so that a quote in it cannot end the
        // href; Location above carries it unescaped.
        w.write("<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(code)) + "</a>.\n\n");
    }
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        // An unlisted code such as 418 gives an empty phrase rather than an error; redirect() with
        // such a code would write a link without text.
        default:
            return "";
    }
}

}  // namespace qv::http
