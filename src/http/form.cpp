#include "http/form.hpp"

#include "http/media_type.hpp"
#include "http/request.hpp"

namespace qv::http {

Result<QueryValues> parsePostForm(const Request& r, uint64_t limit) {
    auto mt = parseMediaType(r.headers.get("Content-Type"));
    if (!mt || mt->type != "application/x-www-form-urlencoded") return QueryValues();
    auto body = r.body->readAll(limit);
    if (!body) return body.error();
    return parseQuery(*body);
}

}  // namespace qv::http
