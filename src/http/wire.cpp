/*
 * Turns a handler's finished response into the bytes of a reply head and decides how the body is
 * framed and whether the connection survives. planReply edits the writer's headers in place before
 * writing them out, while simpleReply builds a complete reply, body included, from a copy of the
 * extra headers.
 */
#include "http/wire.hpp"

#include <cstdio>

#include "http/content_type.hpp"
#include "http/reply.hpp"
#include "http/token.hpp"

namespace qv::http {

namespace {

// Drops a field whose name is not a token, and turns each CR or LF in a value into a space, so
// that a value cannot begin a new header line.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    if (!isToken(name)) return;
    out.append(name);
    out += ": ";
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
}

std::string statusLine(unsigned version, int status) {
    std::string_view txt = statusText(status);
    std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    // A status without a known text, say 799, would give "HTTP/1.1 799 status code 799".
    if (txt.empty()) line += "status code " + std::to_string(status);
    else line.append(txt);
    line += "\r\n";
    return line;
}

}  // namespace

ReplyPlan planReply(ResponseWriter& w, const RequestFacts& req, std::string_view date) {
    ReplyPlan plan;
    const int status = w.status();
    const bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);
    const bool head = req.method == "HEAD";
    Headers& h = w.header();
    std::string_view body = w.body();

    plan.keepAlive = req.keepAlive;
    for (auto v : h.values("Connection"))
        if (v == "close") plan.keepAlive = false;

    // Framing is decided here, so a handler's own Transfer-Encoding is discarded.
    h.remove("Transfer-Encoding");
    if (w.stream()) {
        h.remove("Content-Length");
        if (req.version == 11) {
            h.set("Transfer-Encoding", "chunked");
            plan.chunked = true;
        } else {
            plan.keepAlive = false;  // the end of the stream is the end of the connection
        }
    } else if (bodyAllowed) {
        if (!h.has("Content-Type") && !body.empty()) h.set("Content-Type", detectContentType(body));
        // A HEAD handler that wrote nothing may announce the length itself.
        if (!head || !body.empty()) h.set("Content-Length", std::to_string(body.size()));
    } else if (status != 304) {
        h.remove("Content-Length");
    }
    if (!h.has("Date")) h.set("Date", date);
    h.remove("Connection");
    if (!plan.keepAlive) h.set("Connection", "close");
    else if (req.version == 10) h.set("Connection", "keep-alive");

    plan.sendBody = bodyAllowed && !head && !w.stream();
    plan.head = statusLine(req.version, status);
    for (const auto& f : h.fields()) appendField(plan.head, f.name, f.value);
    plan.head += "\r\n";
    return plan;
}

std::string simpleReply(int status, std::string_view text, const Headers& extra, std::string_view date) {
    std::string body = std::string(text) + "\n";
    Headers h = extra;
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Date", date);
    h.set("Content-Length", std::to_string(body.size()));
    h.set("Connection", "close");
    std::string out = statusLine(11, status);
    for (const auto& f : h.fields()) appendField(out, f.name, f.value);
    out += "\r\n";
    out += body;
    return out;
}

// The size is in hexadecimal without leading zeros: 300 gives "12c\r\n". Even a 64-bit size takes
// 16 digits, so 32 bytes are enough.
std::string chunkHeader(size_t size) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qv::http
