// Server time of /calendar/events for one month (the handler with its two store reads and the
// JSON reply) and of CountTodaysUpcomingEvents, which every shell page runs, with p50/p95 per
// request. The viewer sees 10,000 events over 2026 in six calendars: four of its own (one of
// them disabled) and two a colleague shares with it; a neighbour's 10,000 events stay out of
// sight, so every read filters by visibility.
//
//   build/test/bench/web_calendar/calendar_bench                       # SQLite
//   QV_TEST_ENGINE=mariadb build/test/bench/web_calendar/calendar_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "bench_timing.hpp"
#include "calendar/times.hpp"
#include "config/config.hpp"
#include "config/zone.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "web/calendar/calendar_handlers.hpp"
#include "web/reply.hpp"

using namespace qv;

namespace {

using qv::bench::timed;
using qv::bench::timedLoop;

constexpr const char* kViewer = "bench@example.org";
constexpr const char* kColleague = "colleague@example.org";
constexpr const char* kNeighbour = "neighbour@example.org";
// Also sets the spacing in fill, where more than 525,600 events would bring the step down to zero
// minutes.
constexpr int kEvents = 10000;

// Seeds the store once and builds the one handler. The constructor collects the six calendar ids
// the viewer is meant to see, fills them together, then fills the neighbour's calendar with as
// many events again.
struct CalendarBenchWorld {
    testing::EngineDB store{"calbench"};
    std::shared_ptr<sql::Pool> pool = store.pool();
    std::shared_ptr<store::Handle> handle = store.handle();
    std::shared_ptr<const web::CalendarHandler> handler;
    // A fixed time in the middle of the seeded year, so that "today" has events and the result
    // doesn't depend on the day the benchmark runs.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(*parseRFC3339("2026-06-15T11:00:00Z"));

    CalendarBenchWorld() {
        for (const char* who : {kViewer, kColleague, kNeighbour})
            (void)pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", who, "Bench");
        std::vector<int64_t> seen;
        // The order counts: seen[3] below has to be "Muted", the calendar whose display is
        // switched off.
        for (const char* name : {"Work", "Home", "Sport", "Muted"})
            seen.push_back(*store::CreateCalendar(*pool, kViewer, name, "#03a9f4"));
        (void)store::UpdateCalendarDisplaySettings(*pool, seen[3], kViewer, "", false);
        for (const char* name : {"Team", "Travel"}) {
            const int64_t id = *store::CreateCalendar(*pool, kColleague, name, "#22c55e");
            (void)store::ShareCalendar(*pool, id, kViewer, {});
            // Appending the shared ids makes fill spread its events over all six calendars: event
            // i goes to calendar i % 6, which gives the first four 1,667 events and the last two
            // 1,666.
            seen.push_back(id);
        }
        // The colleague is recorded as creator even in the viewer's own four calendars, so the
        // viewer sees these events through the calendars and not as their creator.
        fill(seen, kColleague);
        fill({*store::CreateCalendar(*pool, kNeighbour, "Elsewhere", "#6b7280")}, kNeighbour);

        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) std::abort();
        web::CalendarDeps deps;
        deps.store = handle;
        deps.shell = *shell;
        deps.shellDeps.store = handle;
        // Both zones are UTC, so month and day limits don't shift with the machine's zone.
        deps.localZone = &config::UTCZone();
        deps.displayZone = &config::UTCZone();
        deps.clock = clock;
        handler = std::make_shared<const web::CalendarHandler>(std::move(deps));
    }

    // kEvents events spread over 2026 across the calendars, 30 to 120 minutes long, in one
    // transaction.
    void fill(const std::vector<int64_t>& calendars, const char* creator) {
        auto tx = pool->begin();
        if (!tx) std::abort();
        const Time yearStart = *parseRFC3339("2026-01-01T00:00:00Z");
        // Integer division: 525,600 minutes over 10,000 events gives 52, not 52.56. The last event
        // therefore starts on 28 December at 01:48, and June gets about 830 starts.
        const auto step = std::chrono::minutes(365 * 24 * 60 / kEvents);
        for (int i = 0; i < kEvents; ++i) {
            const Time start = yearStart + step * i;
            // Lengths cycle through 30, 60, 90 and 120 minutes, so events overlap: event 3 runs
            // from 02:36 to 04:36, while event 4 starts at 03:28. In the six-calendar fill,
            // calendars at even positions get only 30 or 90 minutes and those at odd positions
            // only 60 or 120.
            const Time end = start + std::chrono::minutes(30 + (i % 4) * 30);
            auto r = tx->exec(
                "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, "
                "created_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
                calendars[i % calendars.size()], "Event " + std::to_string(i), "Agenda and notes",
                "Room " + std::to_string(i % 12), start, end, std::string(creator));
            if (!r) std::abort();
        }
        if (!tx->commit()) std::abort();
    }
};

// Built on the first call and shared by the three benchmarks, each of which calls it before its
// timed part.
CalendarBenchWorld& world() {
    static CalendarBenchWorld w;
    return w;
}

void BM_EventsOneMonth(benchmark::State& state) {
    auto& w = world();
    // As the route table serves it: the reply written to the response.
    const http::Handler eventsAPI = web::adaptReplyHandler([&w](http::Request& q) { return w.handler->EventsAPI(q); });
    // Holds the size in bytes of the latest reply body, not a number of events.
    size_t events = 0;
    timed(state, [&] {
        http::Request r = http::Request::make("GET", "/calendar/events?year=2026&month=6&view=month");
        auth::setCaller(r, kViewer, kViewer, false);
        http::ResponseWriter out;
        eventsAPI(r, out);
        if (out.status() != 200) state.SkipWithError("status not 200");
        events = out.body().size();
    });
    state.counters["bytes"] = static_cast<double>(events);
}

// Calls the store read directly, without request, handler or JSON, to show how much of the month
// request is spent there.
void BM_EventsStoreOneMonth(benchmark::State& state) {
    auto& w = world();
    // Worked out once, ahead of the timed callback, so only the read is measured.
    const calendar::Range june = calendar::MonthRange(2026, 6);
    size_t n = 0;
    timed(state, [&] {
        auto e = store::GetCalendarEvents(*w.pool, kViewer, june.from, june.to);
        if (!e) state.SkipWithError("store error");
        else n = e->size();
    });
    state.counters["events"] = static_cast<double>(n);
}

void BM_CountTodaysUpcomingEvents(benchmark::State& state) {
    auto& w = world();
    // The fake clock gives 11:00 on 15 June in each run. From then to the end of the day 15 seeded
    // events start, counting those in the disabled calendar.
    const Time now = w.clock->now();
    const Time dayEnd = calendar::EndOfDay(now, config::UTCZone());
    int64_t n = 0;
    timed(state, [&] {
        auto c = store::CountTodaysUpcomingEvents(*w.pool, kViewer, now, dayEnd);
        if (!c) state.SkipWithError("store error");
        else n = *c;
    });
    state.counters["today"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_EventsOneMonth)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EventsStoreOneMonth)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountTodaysUpcomingEvents)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
