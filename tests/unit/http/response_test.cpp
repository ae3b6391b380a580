// A body handed over whole reads as the same body appended: it only saves the copy.
#include "http/response.hpp"

#include <gtest/gtest.h>

namespace qv::http::response_test {
namespace {

TEST(ResponseWriter, AnOwnedBodyReadsAsAWrittenOne) {
    struct Case {
        const char* name;
        void (*before)(ResponseWriter&);
        const char* body;
        int status;
    } cases[] = {
        {"fresh", [](ResponseWriter&) {}, "page", 200},
        {"after a status", [](ResponseWriter& w) { w.writeHeader(404); }, "page", 404},
        {"after text", [](ResponseWriter& w) { w.write("head:"); }, "head:page", 200},
        {"after a static body", [](ResponseWriter& w) { w.setStaticBody("static:"); }, "static:page", 200},
    };
    for (const auto& c : cases) {
        ResponseWriter w;
        c.before(w);
        w.writeOwned(std::string("page"));
        EXPECT_EQ(w.body(), c.body) << c.name;
        EXPECT_EQ(w.status(), c.status) << c.name;
    }
}

TEST(ResponseWriter, AStreamTakesNoOwnedBody) {
    ResponseWriter w;
    w.startStream();
    w.writeOwned(std::string("page"));
    EXPECT_TRUE(w.body().empty());
}

}  // namespace
}  // namespace qv::http::response_test
