// Which service method a page's call reaches, with strict argument counts.
#include "desktop/shell/shell_core.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::desktop::shell::shell_core_test {
namespace {

using nlohmann::json;

// Each row pairs a call message with the exact error text expected, so a changed wording fails
// here too. The rows cover a bad shape, a bad name, an unknown service, an unknown method and a
// wrong count.
TEST(ResolveCall, Table) {
    std::map<std::string, Service> services;
    // The map key is the middle part of a call name such as main.NotifyService.SetChatViewing. One
    // method takes an argument and one takes none, so an empty list is right for one and wrong for
    // the other.
    services["NotifyService"] =
        Service{"NotifyService",
                {{"SetChatViewing", 1, [](const json&) -> Result<json> { return json(nullptr); }, {}},
                 {"CheckAuthorization", 0, [](const json&) -> Result<json> { return json(true); }, {}}}};
    struct Case {
        json msg;
        // Otherwise the whole message: [1, 2] for a method of arity 1 has to give "takes 1
        // arguments, got 2".
        std::string error;  // empty: resolves
    } cases[] = {
        {{{"name", "main.NotifyService.SetChatViewing"}, {"args", {7}}}, ""},
        {{{"name", "main.NotifyService.CheckAuthorization"}, {"args", json::array()}}, ""},
        {{{"name", "main.NotifyService.SetChatViewing"}, {"args", json::array()}},
         "main.NotifyService.SetChatViewing takes 1 arguments, got 0"},
        {{{"name", "main.NotifyService.SetChatViewing"}, {"args", {1, 2}}},
         "main.NotifyService.SetChatViewing takes 1 arguments, got 2"},
        {{{"name", "main.NotifyService.Nope"}, {"args", json::array()}}, "unknown method main.NotifyService.Nope"},
        {{{"name", "main.WindowService.OpenCompose"}, {"args", {"/compose"}}}, "unknown service WindowService"},
        {{{"name", "NotifyService.CheckAuthorization"}, {"args", json::array()}},
         "malformed call name NotifyService.CheckAuthorization"},
        {{{"name", "main.NotifyService.CheckAuthorization"}, {"args", "x"}}, "malformed call"},
        {{{"args", json::array()}}, "malformed call"},
        {json::array(), "malformed call"},
    };
    for (const auto& c : cases) {
        auto got = resolveCall(c.msg, services);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << c.msg.dump();
        } else {
            // Fatal, since the next line reads an error that a successful result does not have.
            ASSERT_FALSE(got.ok()) << c.msg.dump();
            EXPECT_EQ(got.error().message, c.error) << c.msg.dump();
        }
    }
}

}  // namespace
}  // namespace qv::desktop::shell::shell_core_test
