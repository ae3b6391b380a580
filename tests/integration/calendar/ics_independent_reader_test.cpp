// The REPLY writer checked by an independent reader (Debian's python3-icalendar): every reply
// parses there to the same UID, PARTSTAT and DTSTART; and the sample calendars that package
// ships go through our reader without a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "calendar/ics/ics.hpp"
#include "config/zone.hpp"

namespace qv::calendar::ics::ics_independent_reader_test {
namespace {

namespace fs = std::filesystem;

// The command's standard output; the exit status through `status`.
std::string run(const std::string& cmd, int& status) {
    // Output is gathered in chunks until fread returns 0, so its size has no fixed limit. If the
    // shell can't be started, status is -1 and the text is empty, which the callers' check for 0
    // turns into a failure.
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command and gives its wait status, not the bare exit code: 0 still
    // means success, but an exit code of 1 arrives as 256, so compare it with 0 only.
    status = ::pclose(p);
    return out;
}

// Prints one line per file, in argument order. A reply without a VEVENT, or with several attendees
// (then a list without params), raises an exception and gives a nonzero status. The Z is a literal
// in the format, not a conversion to UTC.
constexpr const char* kReader = R"PY(
import sys, icalendar
for path in sys.argv[1:]:
    cal = icalendar.Calendar.from_ical(open(path, 'rb').read())
    ev = [c for c in cal.walk('VEVENT')][0]
    att = ev.get('ATTENDEE')
    print('%s|%s|%s|%s' % (cal.get('METHOD'), ev.get('UID'), att.params.get('PARTSTAT'),
                           ev.decoded('DTSTART').strftime('%Y%m%dT%H%M%SZ')))
)PY";

TEST(IndependentReader, RepliesParseToTheSameAnswer) {
    const fs::path dir = fs::temp_directory_path() / ("qv-ics-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The rows cover a plain reply, then a UID and summary too long for one line with characters
    // that need escaping and a recurrence id, then multi-byte text that folding must not damage.
    struct Case {
        const char* uid;
        const char* summary;
        const char* location;
        const char* rid;
        const char* status;
        int64_t start;
    } cases[] = {
        {"plain@example.org", "Sync", "", "", "accepted", 1740819600},
        {"long-uid-"
         "0123456789012345678901234567890123456789012345678901234567890123456789@example.org",
         "A summary, with; punctuation\\ and a line\nbreak that runs well past the seventy-five octet limit of a line",
         "Room 4, https://meet.example.org/x", "20250308T090000Z", "declined", 1741424400},
        {"utf8@example.org", "Réunion d’équipe — 会議 — встреча — 🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉", "Café", "", "tentative",
         1740819600},
    };
    // Both strings grow in the same order, so the reader's whole output can be compared at once.
    std::string args, want;
    int i = 0;
    for (const auto& c : cases) {
        Event ev;
        ev.UID = c.uid;
        ev.Summary = c.summary;
        ev.Location = c.location;
        ev.RecurrenceID = c.rid;
        ev.OrganizerEmail = "boss@example.org";
        ev.OrganizerName = "The \"Boss\"";
        ev.StartAt = unixSeconds(c.start);
        ev.EndAt = ev.StartAt + std::chrono::hours(1);
        const std::string reply = BuildReply(ev, "me@example.org", c.status, unixSeconds(1740000000));
        const fs::path file = dir / ("reply" + std::to_string(i++) + ".ics");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Python opens it; binary mode keeps the line ends as written.
        std::ofstream(file, std::ios::binary) << reply;
        args += " '" + file.string() + "'";
        std::string upper(c.status);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        want += std::string("REPLY|") + c.uid + "|" + upper + "|" + icsDateTime(ev.StartAt) + "\n";
    }
    std::ofstream(dir / "reader.py") << kReader;
    int status = 0;
    // Standard error is merged in so that a Python traceback shows up in the failure message.
    const std::string got = run("/usr/bin/python3 '" + (dir / "reader.py").string() + "'" + args + " 2>&1", status);
    EXPECT_EQ(status, 0) << got;
    EXPECT_EQ(got, want);
    fs::remove_all(dir);
}

TEST(IndependentReader, ShippedSamplesParseWithoutACrash) {
    int status = 0;
    std::string where =
        run("/usr/bin/python3 -c 'import icalendar, os; print(os.path.dirname(icalendar.__file__))'", status);
    ASSERT_EQ(status, 0) << "python3-icalendar is not installed (scripts/setup.sh installs it)";
    while (!where.empty() && (where.back() == '\n' || where.back() == '\r')) where.pop_back();
    size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(where)) {
        if (e.path().extension() != ".ics") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto ev = ParseCalendar(text.str(), "", config::UTCZone());
        // A sample may be refused only for one of these two reasons. When one parses, a reply is
        // built from it and dropped: only getting through matters.
        if (!ev.ok()) {
            const std::string& m = ev.error().message;
            EXPECT_TRUE(m == "no VEVENT in calendar data" || m == "VEVENT has no usable properties") << e.path() << m;
        } else {
            (void)BuildReply(*ev, "me@example.org", "accepted", unixSeconds(0));
        }
        ++seen;
    }
    // Keeps the test from passing on an empty or misplaced directory: at least eleven samples must
    // have been read.
    EXPECT_GT(seen, 10u) << where;
}

}  // namespace
}  // namespace qv::calendar::ics::ics_independent_reader_test
