// The one Content-Disposition builder: the shared table of hostile names, and the edges around
// it (nothing left of a name, inline, bytes that are not UTF-8).
#include <gtest/gtest.h>

#include "support/disposition_cases.hpp"
#include "util/content_disposition.hpp"

namespace qv::text::util_content_disposition_test {
namespace {

TEST(ContentDisposition, HostileNamesStayInsideOneParameter) {
    for (const auto& c : qv::testing::dispositionCases()) {
        const std::string got = contentDisposition("attachment", c.name);
        EXPECT_EQ(got, c.header) << c.what;
        for (unsigned char ch : got) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what << ": byte " << static_cast<int>(ch);
            if (!(ch >= 0x20 && ch < 0x7F)) break;
        }
    }
}

TEST(ContentDisposition, Edges) {
    struct Case {
        const char* type;
        std::string name, header;
    } cases[] = {
        {"attachment", "", "attachment"},
        {"attachment", "\r\n\t\x7f", "attachment"},
        {"inline", "cat.png", "inline; filename=\"cat.png\""},
        {"attachment", std::string("a\xff.txt"), "attachment; filename=\"a_.txt\"; filename*=UTF-8''a%EF%BF%BD.txt"},
        {"attachment", "100% sure (v2).txt", "attachment; filename=\"100% sure (v2).txt\""},
    };
    for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.type, c.name), c.header) << c.name;
}

}  // namespace
}  // namespace qv::text::util_content_disposition_test
