// Copying every table of one MariaDB/MySQL database into another whose schema is in place (a
// table the target still lacks is made there first), with a progress record a status route
// reads while the copy runs, and the target's id counters moved past the source's at the cutover.
//
// Both sides are read through the catalogue (information_schema), so the source must be a
// MariaDB/MySQL store. Tables are copied in name order; the source is read in key order in
// pages of 500 rows (a keyless table in one read) and written through one dedicated target
// connection with foreign-key checks off, in batches of at most 500 rows and at most a
// quarter of the target's max_allowed_packet, each batch one multi-row insert in one
// transaction. A NULL in a NOT NULL column arrives as the type's zero value. Rows changed in
// the source after their page was read are not carried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::admin {

struct Progress {
    std::string State;  // "", "running", "done" or "error"
    // Where a live switch is: "" (preparing), "copying", "switching", "done"; on an error, the
    // phase it failed in.
    std::string Phase;
    std::string CurrentTable;
    int64_t TablesDone = 0;
    int64_t TablesTotal = 0;
    int64_t RowsCopied = 0;
    int64_t TableDone = 0;   // rows of the current table copied so far
    int64_t TableTotal = 0;  // the current table's row count in the source
    // Rows of every table to copy: the catalogue's estimates, each replaced by the table's count
    // when its copy starts.
    int64_t RowsTotal = 0;
    // The step of the cutover under way ("switching"), and how many of its steps are done.
    std::string Step;
    int64_t StepsDone = 0;
    int64_t StepsTotal = 0;
    std::string Error;
    Time StartedAt = zeroTime();
    Time FinishedAt = zeroTime();
    Time CopiedAt = zeroTime();        // the copy's end
    Time WritesClosedAt = zeroTime();  // writes refused from here
    Time WritesOpenedAt = zeroTime();  // to here: the server moved, or the source took writes again
    double DurationSec = 0;            // filled by Snapshot
    double WritesWaitSec = 0;          // filled by Snapshot: writes refused so far
};

// {state, phase, currentTable, tablesDone, tablesTotal, rowsCopied, rowsTotal, tableRows, tableTotal,
// step, stepsDone, stepsTotal, error (only when set), startedAt, finishedAt, durationSec,
// writesWaitSec}; times in RFC 3339, the zero time as 0001-01-01T00:00:00Z.
nlohmann::ordered_json toJSON(const Progress& p);

// Thread-safe.
class Tracker {
public:
    Tracker() = default;
    // A copy with DurationSec (0 before the start, else up to FinishedAt or now) and
    // WritesWaitSec (0 before writes were closed, else up to WritesOpenedAt or now).
    Progress Snapshot() const;
    // State "error" with the message and the finish time, from any state.
    void Fail(const std::string& message);
    // "" or "running" become "done" (phase too) with the finish time; otherwise nothing changes.
    void MarkDone();
    template <class F>
    void set(F&& change) {
        std::lock_guard lk(mu_);
        change(p_);
    }

private:
    mutable std::mutex mu_;  // guards p_
    Progress p_;
};
std::shared_ptr<Tracker> NewTracker();

struct CopyOptions {
    int64_t pageRows = 500;
    // Batches stay below this share of the target's max_allowed_packet.
    int64_t packetShare = 4;
    // Called after each source read with the table and the rows it gave (tests).
    std::function<void(const std::string& table, int64_t rows)> onRead;
    // Whether the copy's end marks the tracker "done"; a live switch leaves it "running" and
    // marks it done once the server has moved.
    bool markDone = true;
};

// Copies every table of the source (see the file comment), after wiping them on the target; a
// source that takes writes meanwhile must be closed to them first (sql::Pool::closeWrites), or
// what is written after a table's copy stays behind. Sets the phase "copying"; a
// table the target lacks is first created there as the source defines it, and one that cannot
// be created fails the copy with its name ("create <table> on the target: <cause>"). A table
// only the target has keeps its rows. Records each failure on the tracker and returns its
// cause; "no tables to copy" when the source has none.
Status CopyAll(sql::Pool& source, sql::Pool& target, Tracker& tracker, CopyOptions opts = {});

// Moves each target table's next auto-increment value up to the source's where the source's is
// higher, so that ids the source gave out after its table was copied are never given out again
// by the target. Never lowers a counter. Errors: a catalogue read or a counter move that failed.
Status CarryIdCounters(sql::Pool& source, sql::Pool& target);

}  // namespace qv::admin
