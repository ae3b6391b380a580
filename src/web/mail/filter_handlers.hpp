// FilterHandler: the JSON API over the account's filter rules (list, create, update, delete,
// run over the inbox), and FiltersPageHandler, the page whose script drives it.
//
// Rules keep `conditions` and `actions` as the raw JSON texts of the request, byte for byte;
// replies embed them compacted. Nothing inside them is checked here (the rule language is the
// filter engine's), but a create or full update without them is refused with 400. Changing
// routes need the edit right, checked first (after the delete's own method check). Error
// replies are {"error":…} through the plain error writer; success replies are JSON.
// Stateless; any number of requests run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {
class Handle;
}

namespace qv::web {

// What an inbox run reports: messages examined and runs completed without error.
struct FilterRunCounts {
    int64_t Processed = 0;
    int64_t Matched = 0;
};

struct FilterDeps {
    std::shared_ptr<store::Handle> store;  // never null
    // The filter engine's run over the account's inbox; empty: nothing to run (0 and 0).
    std::function<Result<FilterRunCounts>(std::string_view email)> runOnInbox;
};

// The members of a JSON object body as their raw texts (the value's bytes as sent, white space
// around it dropped); a later duplicate key wins. None when the text is not one JSON object.
std::optional<std::map<std::string, std::string, std::less<>>> rawJSONMembers(std::string_view body);

class FilterHandler {
public:
    explicit FilterHandler(FilterDeps deps) : deps_(std::move(deps)) {}

    Result<Reply> List(http::Request& r) const;        // /api/filters
    Result<Reply> Create(http::Request& r) const;      // /api/filters/create
    Result<Reply> Update(http::Request& r) const;      // /api/filters/update?id=
    Result<Reply> Delete(http::Request& r) const;      // DELETE|POST /api/filters/delete?id=
    Result<Reply> RunOnInbox(http::Request& r) const;  // POST /api/filters/run-on-inbox

private:
    std::shared_ptr<sql::Pool> db() const;
    FilterDeps deps_;
};

class FiltersPageHandler {
public:
    FiltersPageHandler(std::shared_ptr<const ShellTemplates> shell, ShellDeps deps)
        : shell_(std::move(shell)), deps_(std::move(deps)) {}

    Result<Reply> Page(http::Request& r) const;  // /filters

private:
    std::shared_ptr<const ShellTemplates> shell_;
    ShellDeps deps_;
};

}  // namespace qv::web
