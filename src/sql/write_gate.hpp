// WriteGate: the door every write of one pool passes, so that a live switch that copies the
// store can stop the writes, wait for those under way, and keep the copied store unchanged
// until the server has moved (Pool::closeWrites). Internal to the sql module.
//
// A write holds a pass from just before its statement runs until it is over: at once for a
// statement outside a transaction, at the commit or rollback for one inside. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql::detail {

class WriteGate {
public:
    // A pass; refused with kind "closed" while the gate is shut.
    Status enter();
    void leave();
    // Shuts the gate and waits until no pass is out. At the limit the gate opens again and the
    // error says how many writes were still under way.
    Status close(std::chrono::milliseconds drainLimit);
    void open();
    bool closed() const;

private:
    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable drained_;
    int64_t passes_ = 0;
    bool closed_ = false;
};

// Whether a statement may change data: anything but a read (SELECT, SHOW, DESCRIBE, EXPLAIN)
// or a transaction's own control (SAVEPOINT, RELEASE, ROLLBACK, COMMIT, BEGIN, START, SET).
bool mayWrite(std::string_view sql);

// Writes the gate refused on this thread since it started (see store/handle.hpp).
int64_t writesRefusedOnThisThread();

}  // namespace qv::sql::detail
