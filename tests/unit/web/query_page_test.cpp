// The page number of a paged list as the request kit reads it from the query.
#include <gtest/gtest.h>

#include "http/request.hpp"
#include "web/request_kit.hpp"

namespace qv::web::query_page_test {
namespace {

TEST(QueryPage, PlainDecimalsFromOneUpElseTheFirstPage) {
    struct Case {
        const char* target;
        int64_t page;
    } cases[] = {
        {"/contacts", 1},
        {"/contacts?page=", 1},
        {"/contacts?page=3", 3},
        {"/contacts?page=007", 7},
        {"/contacts?page=0", 1},
        {"/contacts?page=-2", 1},
        {"/contacts?page=%2B5", 1},
        {"/contacts?page=2x", 1},
        {"/contacts?page=x", 1},
        {"/contacts?page=%202", 1},
        {"/contacts?page=99999999999999999999", 1},
        {"/contacts?page=7&page=9", 7},
    };
    for (const auto& c : cases) {
        http::Request r = http::Request::make("GET", c.target);
        EXPECT_EQ(queryPage(r), c.page) << c.target;
    }
}

}  // namespace
}  // namespace qv::web::query_page_test
