// URL-encoded form bodies.
#pragma once

#include <cstdint>

#include "http/query.hpp"
#include "util/result.hpp"

namespace qv::http {

struct Request;

// The fields of an application/x-www-form-urlencoded body (any other content type gives
// an empty set). A body over limit gives an Error of kind kBodyTooLargeKind.
Result<QueryValues> parsePostForm(const Request& r, uint64_t limit = 10 << 20);

}  // namespace qv::http
