// The process's maintenance flag: set while a live database switch moves the store, read by
// the work that writes mail data (the queue workers, the synchronisation triggers, the
// ownership reconciler, exports and seeding). Only the switch sets and clears it.
// Thread-safe; reading never blocks.
#pragma once

#include <atomic>

namespace qv::store {

class MaintenanceFlag {
public:
    void SetMaintenance(bool on) { on_.store(on, std::memory_order_release); }
    bool InMaintenance() const { return on_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> on_{false};
};

}  // namespace qv::store
