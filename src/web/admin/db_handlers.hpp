// The live database switch's routes: the current target with how long a switch with its data
// would refuse writes (/api/admin/db-config GET: `writesWait`, from the store's size and the rate
// measured), a test of other settings (POST), the switch itself as one background job
// (admin/db_switch_job.hpp) with an optional copy of all data (/api/admin/db-config/switch, never
// on GET) and the job's status (/api/admin/db-config/migration-status: the phase and the
// progress of each, or state "interrupted" for a switch the process did not live to end, found
// at the start). Administrators only.
//
// While the job runs the maintenance flag is set (queue workers, sync triggers and the
// ownership reconciler stand still) and every new-mail loop is stopped; both come back on
// every way out. With a data transfer the current store is closed to writes from the start of
// the copy (writes under way end first) to the cutover, and for good once the server has
// moved: a write meanwhile is refused, its request answered 503 with Retry-After (the outer
// chain, middleware/store_unavailable.hpp), reads go on. So every acknowledged write is in the
// database the server uses afterwards. The status reports the phase ("copying", "switching",
// "done") and says "done" only once the store handle serves the target; dbconfig.json is saved
// before the server moves, and a save that fails fails the switch. One job at a time per
// process. Passwords are never logged or returned. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "config/env.hpp"
#include "http/handler.hpp"
#include "web/reply.hpp"

namespace qv::store {
class Handle;
class MaintenanceFlag;
}  // namespace qv::store
namespace qv::util {
class TaskGroup;
}

namespace qv::web {

struct DBSwitchDeps {
    std::shared_ptr<store::Handle> store;                 // never null
    std::shared_ptr<store::MaintenanceFlag> maintenance;  // never null
    std::shared_ptr<util::TaskGroup> tasks;               // runs the job; never null
    // The new-mail loops: stop all (waiting at most the limit; returns how many ran) and start
    // those of every owned account again. Empty: nothing to stop or start.
    std::function<int(std::chrono::milliseconds)> stopAllIdleLoops;
    std::function<void()> startIdleLoopsForAllUsers;
    // Where the override file and the switch's record live (DBCONFIG_PATH).
    config::EnvLookup env = config::processEnv();
};

class DBSwitchHandler {
public:
    explicit DBSwitchHandler(DBSwitchDeps deps);
    ~DBSwitchHandler();

    Result<Reply> DBConfigInfo(http::Request& r) const;       // GET
    Result<Reply> DBTest(http::Request& r) const;             // POST
    Result<Reply> DBSwitch(http::Request& r) const;           // POST
    Result<Reply> DBMigrationStatus(http::Request& r) const;  // any

    // Waits until the current job (if any) has ended (tests).
    void waitIdle() const;

    struct Job;
    struct Jobs;

private:
    DBSwitchDeps deps_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace qv::web
