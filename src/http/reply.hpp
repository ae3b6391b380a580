// The small reply writers every handler shares.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "http/handler.hpp"

namespace qv::http {

// The plain error writer: status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, and the text plus a line feed. Every
// error writer takes the status before the text, as the replies' own forms do.
void writeError(ResponseWriter& w, int status, std::string_view text);

// Content-Type "application/json", the status, and the value through the project's JSON
// encoder (escaped "<", ">", "&", one line feed after it).
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// The same for a document already encoded (by json::encode or json::Writer, with its line feed).
void writeEncodedJSON(ResponseWriter& w, int status, std::string_view encoded);

// 404 "404 page not found" through the plain error writer.
void notFound(ResponseWriter& w);
// 405 {"error":"Method not allowed"} through the plain error writer (no Allow header).
void methodNotAllowed(ResponseWriter& w);

// Redirect to url with code. GET and HEAD replies without a content type get a short
// HTML body naming the target.
void redirect(const Request& r, ResponseWriter& w, std::string_view url, int code);

// "OK", "Not Found", ...; empty for codes without a standard text.
std::string_view statusText(int code);

// & < > " ' escaped for HTML text and attributes.
std::string htmlEscape(std::string_view s);

}  // namespace qv::http
