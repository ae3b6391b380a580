/*
 * Runs the SQL functions least, power and timestampdiff on an in-memory SQLite database and checks
 * what they return. Each table row holds one SQL expression and the value or the exact error text
 * it must give. The fixture's eval turns the expression into a one-column SELECT, so a function's
 * failure comes back as the error of that query. The last test uses least inside an index, where
 * SQLite sets stricter rules than in a SELECT.
 */
#include <gtest/gtest.h>

#include "sql/sqlite.hpp"

namespace functions_tests {
using namespace qv;
using namespace qv::sql;

namespace {

// gtest builds a new fixture for each test, so each one opens its own in-memory database and no
// table carries over.
class CompatFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = sqlitedb::Connect(":memory:");
        ASSERT_TRUE(p.ok()) << p.error().what();
        pool = *p;
    }
    // The expression goes into the statement text as it stands, which lets a case use MySQL
    // spelling too. A failed query is passed on as the error, and only column 0 is read.
    Result<Value> eval(std::string_view expr) {
        auto row = pool->queryRow("SELECT " + std::string(expr));
        if (!row) return row.error();
        return row->value(0);
    }
    std::shared_ptr<Pool> pool;
};

// least and power give doubles even for whole numbers, timestampdiff an int64. It cuts toward
// zero: 90.9 seconds give 90, and the same span backwards gives -90, not -91.
TEST_F(CompatFunctions, Results) {
    struct Case {
        const char* expr;
        Value want;
    } cases[] = {
        {"least(25, 300)", Value(25.0)},
        {"LEAST(5.5, '3')", Value(3.0)},
        {"least(7, NULL)", Value(7.0)},
        {"least(7, 'abc', 2)", Value(2.0)},
        {"least('12abc', 20)", Value(12.0)},
        {"least(' 0x10', 20)", Value(16.0)},
        {"power(2, 3)", Value(8.0)},
        {"POWER('2', 0)", Value(1.0)},
        {"timestampdiff('SECOND', '2024-01-01T00:00:00Z', '2024-01-01T00:01:30.9Z')", Value(int64_t{90})},
        {"timestampdiff('second', '2024-01-01T00:01:30.9Z', '2024-01-01T00:00:00Z')", Value(int64_t{-90})},
        {"timestampdiff('SECOND', '2024-01-01 00:00:00', '2024-01-01T00:00:10Z')", Value(int64_t{10})},
        {"timestampdiff('SECOND', '2024-01-01T02:00:00+02:00', '2024-01-01T00:00:01Z')", Value(int64_t{1})},
        // Written the MySQL way: the rewrite quotes the unit.
        {"TIMESTAMPDIFF(SECOND, '2024-01-01T00:00:00Z', '2024-01-01T00:00:01.999Z')", Value(int64_t{1})},
    };
    for (const auto& c : cases) {
        auto v = eval(c.expr);
        ASSERT_TRUE(v.ok()) << c.expr << ": " << v.error().what();
        EXPECT_EQ(*v, c.want) << c.expr << " gave " << debugText(*v);
    }
}

// In least the first argument decides: least(NULL, 1) fails here, while least(7, NULL) gives 7
// above because later non-numeric arguments are passed over.
TEST_F(CompatFunctions, Errors) {
    struct Case {
        const char* expr;
        const char* message;
    } cases[] = {
        {"least()", "least() needs at least one argument"},
        {"least(NULL, 1)", "least(): non-numeric arg <nil>"},
        {"least('abc', 1)", "least(): non-numeric arg abc"},
        {"least(x'0102', 1)", "least(): non-numeric arg [1 2]"},
        {"power(2, 'x')", "power(): non-numeric args"},
        {"power(NULL, 2)", "power(): non-numeric args"},
        {"timestampdiff('MINUTE', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
         "timestampdiff(): unsupported unit \"MINUTE\" (only SECOND)"},
        {"TIMESTAMPDIFF(HOUR, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
         "timestampdiff(): unsupported unit \"HOUR\" (only SECOND)"},
        {"timestampdiff(1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
         "timestampdiff(): unsupported unit \"\" (only SECOND)"},
        {"timestampdiff('SECOND', NULL, '2024-01-01T00:00:00Z')",
         "timestampdiff(): unparseable time <nil> / 2024-01-01T00:00:00Z"},
        {"timestampdiff('SECOND', '2024-02-30T00:00:00Z', 5)",
         "timestampdiff(): unparseable time 2024-02-30T00:00:00Z / 5"},
    };
    for (const auto& c : cases) {
        auto v = eval(c.expr);
        ASSERT_FALSE(v.ok()) << c.expr;
        EXPECT_EQ(v.error().what(), c.message) << c.expr;
    }
    // A failing function fails only its statement.
    auto after = eval("least(1, 2)");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, Value(1.0));
}

TEST_F(CompatFunctions, DeterministicFunctionsServeInIndexes) {
    ASSERT_TRUE(pool->exec("CREATE TABLE t (a INTEGER, b INTEGER)").ok());
    // SQLite takes only deterministic functions in an index expression, so this statement fails if
    // least is registered without that flag.
    auto idx = pool->exec("CREATE INDEX t_least ON t (least(a, b))");
    EXPECT_TRUE(idx.ok()) << idx.error().what();
}

}  // namespace

}  // namespace functions_tests
