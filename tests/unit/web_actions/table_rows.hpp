// Whole tables read as text, for tests that check a failed request left the store as it was,
// and a table taken away and put back, so that the writes that need it fail meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "sql/pool.hpp"

namespace qv::web::actiontest {

// Every row of the tables as "table:cell|cell|…", sorted, so two readings compare.
inline std::vector<std::string> tableRows(sql::Pool& db, std::initializer_list<const char*> tables) {
    std::vector<std::string> out;
    for (const char* table : tables) {
        auto rows = db.query(std::string("SELECT * FROM ") + table);
        EXPECT_TRUE(rows.ok()) << table;
        if (!rows.ok()) continue;
        while (rows->next()) {
            std::string line = std::string(table) + ":";
            for (int c = 0; c < rows->width(); ++c)
                line += (rows->isNull(c) ? std::string("NULL") : rows->text(c).value_or("?")) + "|";
            out.push_back(std::move(line));
        }
        EXPECT_TRUE(rows->status().ok()) << table;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Renames `table` away while it lives; the same statement on both engines.
class TableTakenAway {
public:
    TableTakenAway(sql::Pool& db, std::string table) : db_(db), table_(std::move(table)) {
        EXPECT_TRUE(db_.exec("ALTER TABLE " + table_ + " RENAME TO " + table_ + "_away").ok()) << table_;
    }
    ~TableTakenAway() { EXPECT_TRUE(db_.exec("ALTER TABLE " + table_ + "_away RENAME TO " + table_).ok()) << table_; }
    TableTakenAway(const TableTakenAway&) = delete;
    TableTakenAway& operator=(const TableTakenAway&) = delete;

private:
    sql::Pool& db_;
    std::string table_;
};

}  // namespace qv::web::actiontest
