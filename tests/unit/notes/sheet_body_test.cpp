// Sheet bodies: CSV text stands for itself, an XLSX body must carry valid standard base64.
#include <gtest/gtest.h>

#include "notes/sheet_body.hpp"

namespace qv::notes::sheet_body_test {
namespace {

TEST(SheetBody, DecodesStandardBase64AndRefusesAnythingElse) {
    struct Case {
        std::string body;
        std::optional<std::string> bytes;
    } cases[] = {
        {"a,\"b \"\"q\"\"\",<x>", std::string("a,\"b \"\"q\"\"\",<x>")},
        {"", std::string()},
        {"xlsx:b64:", std::string()},
        {"xlsx:b64:UEsDBA==", std::string("PK\x03\x04", 4)},
        {"xlsx:b64:UEsD\r\nBA==", std::string("PK\x03\x04", 4)},
        {"xlsx:b64:UEsDBAA=", std::string("PK\x03\x04\x00", 5)},
        {"xlsx:b64:UEsDBA", std::nullopt},        // padding missing
        {"xlsx:b64:UEsD BA==", std::nullopt},     // a space
        {"xlsx:b64:UE=sDBA=", std::nullopt},      // padding inside
        {"xlsx:b64:UEsDBA==UEsD", std::nullopt},  // data after the padding
        {"xlsx:b64:UEs-BA==", std::nullopt},      // URL alphabet
        {"xlsx:b64:!!!!", std::nullopt},
        {"XLSX:b64:!!!!", std::string("XLSX:b64:!!!!")},  // not the prefix: CSV text
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeSheetBody(c.body), c.bytes) << c.body;
}

}  // namespace
}  // namespace qv::notes::sheet_body_test
