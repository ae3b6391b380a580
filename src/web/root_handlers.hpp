// The two open answers at the root: "/" (to the inbox or the sign-in page) and /api/version.
// Handlers hold only immutable values and run on any request thread.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::web {

class RootHandler {
public:
    explicit RootHandler(std::shared_ptr<const config::Config> cfg) : cfg_(std::move(cfg)) {}
    // "/" exactly: 303 to /mailbox/<account>/inbox for a valid authToken cookie, else to
    // /login. Any other path (the route table's catch-all) answers 404.
    Result<Reply> ServeHTTP(http::Request& r) const;

private:
    std::shared_ptr<const config::Config> cfg_;
};

// {"version":"<build version>"}, no white space and no line feed.
Result<Reply> VersionAPI(http::Request& r);

}  // namespace qv::web
