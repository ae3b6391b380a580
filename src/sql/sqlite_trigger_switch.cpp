/*
 * Switches one connection's triggers through SQLite's own configuration flag, from SQL by the
 * registered function and from C++ by storeTriggersOn. The flag lives in the connection, so
 * nothing is stored here.
 */
#include "sql/sqlite_trigger_switch.hpp"

#include <sqlite3.h>

#include <string>

namespace qv::sql::sqlitedb {

namespace {

void sqlStoreTriggers(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL would read as 0 in sqlite3_value_int and silently turn the triggers off.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_error(ctx, "qv_store_triggers: on (1) or off (0)", -1);
        return;
    }
    const int want = sqlite3_value_int(argv[0]) != 0 ? 1 : 0;
    int now = -1;
    if (sqlite3_db_config(sqlite3_context_db_handle(ctx), SQLITE_DBCONFIG_ENABLE_TRIGGER, want, &now) != SQLITE_OK ||
        now != want) {
        sqlite3_result_error(ctx, "qv_store_triggers: the switch was refused", -1);
        return;
    }
    sqlite3_result_int(ctx, now);
}

}  // namespace

Status registerStoreTriggerSwitch(sqlite3* db) {
    const int rc = sqlite3_create_function_v2(db, kStoreTriggersFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                              sqlStoreTriggers, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(std::string("register ") + kStoreTriggersFunction + ": " + sqlite3_errmsg(db));
    return Status::Ok();
}

void storeTriggersOn(sqlite3* db) {
    // Passing -1 below only reads the flag. Starting from 1 means that a failed read changes
    // nothing.
    int now = 1;
    (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &now);
    if (now == 0) (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
}

}  // namespace qv::sql::sqlitedb
