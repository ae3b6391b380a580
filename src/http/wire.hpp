// The bytes of a reply head: the last touches the server puts on every reply (sniffed
// content type, length, date, connection) and the status line with the header block.
// Kept apart from the socket code so that it can be tested on its own.
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace qv::http {

struct ReplyPlan {
    std::string head;      // status line, header fields, blank line
    bool sendBody = true;  // false for HEAD and for 1xx, 204 and 304 replies
    bool keepAlive = true;
    bool chunked = false;  // a stream written in chunks
};

struct RequestFacts {
    std::string_view method;
    unsigned version = 11;
    bool keepAlive = true;  // the client allows another request on the connection
};

// Completes w's headers and writes the head. date: the Date value to use.
ReplyPlan planReply(ResponseWriter& w, const RequestFacts& req, std::string_view date);

// A reply the server writes itself (400, 408, 413, 431, 500, 503): the plain error writer
// with extra headers (the security headers of the handler chain) and Connection: close.
std::string simpleReply(int status, std::string_view text, const Headers& extra, std::string_view date);

// One chunk of a chunked body ("1a\r\n...\r\n"); the last chunk is "0\r\n\r\n".
std::string chunkHeader(size_t size);

}  // namespace qv::http
