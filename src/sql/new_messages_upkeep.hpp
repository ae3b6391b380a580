// What the store's triggers keep (label counts, the links' list order, the search index's list of
// messages not yet indexed), brought up to date once for a whole batch of new messages instead of
// row by row. On SQLite every trigger on a table makes each write to it keep a statement journal
// (the old image of every page the write touches) and run the trigger's own statements: for a
// first sync, more than the rows themselves cost.
//
// While paused, the batch's connection runs with its triggers off (sql/sqlite_trigger_switch.hpp);
// finish() then counts, orders and notes every message above the id that was the highest at the
// pause, in one statement each, from the rows as they are: whatever the batch did to those
// messages (links made and removed, flags changed) is counted once, in its final state. Only the
// batch writes while it holds SQLite's write lock, so those messages are exactly the batch's new
// ones. The batch must not touch an older message while paused: it finishes first (a message it
// recognises as stored already), and the triggers then keep the rest of the batch as always.
//
// MariaDB, SQLite outside a BatchScope, and a store with a trigger on the tables a message's
// ingest writes that finish() does not redo: pause() is inactive and the triggers keep everything.
#pragma once

#include <cstdint>

#include "util/result.hpp"

namespace qv::sql {

class Pool;

class NewMessagesUpkeep {
public:
    NewMessagesUpkeep() = default;  // inactive

    // Inside a BatchScope on SQLite: notes the highest message id and turns the triggers of the
    // batch's connection off. Inactive, with nothing changed, anywhere else or when a step fails.
    static NewMessagesUpkeep pause(Pool& pool);

    bool active() const { return pool_ != nullptr; }

    // Brings the kept values up to date for the messages stored since the pause and turns the
    // triggers on; inactive afterwards. Run it before the batch commits; on an error the batch
    // must be rolled back. A batch rolled back instead needs nothing: the end of its transaction
    // turns the triggers on, and what they would have kept is undone with it.
    Status finish();

private:
    Pool* pool_ = nullptr;
    int64_t mark_ = 0;  // the highest message id at the pause
    bool counts_ = false, order_ = false, search_ = false;
};

}  // namespace qv::sql
