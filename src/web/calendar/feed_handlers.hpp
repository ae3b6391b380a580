// PublicCalendarAPI: the read-only calendar feed for scripts, behind the API-key guard. It
// answers with the same events and calendars as the page's own events request, for the
// key's account. Stateless after construction; any number of requests run at once.
#pragma once

#include <memory>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "web/reply.hpp"

namespace qv::config {
class Zone;
}
namespace qv::store {
class Handle;
}

namespace qv::web {

class PublicCalendarAPI {
public:
    // localZone: "this month" when no range is given. clock and localZone are required
    // (std::invalid_argument).
    PublicCalendarAPI(std::shared_ptr<store::Handle> store, std::shared_ptr<const Clock> clock,
                      const config::Zone* localZone);

    Result<Reply> Events(http::Request& r) const;  // /api/v1/calendar/events

private:
    std::shared_ptr<store::Handle> store_;
    std::shared_ptr<const Clock> clock_;
    const config::Zone* localZone_;
};

}  // namespace qv::web
