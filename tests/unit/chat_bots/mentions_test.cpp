#include "chat/bots/mentions.hpp"

#include <gtest/gtest.h>

namespace qv::chat::bots::mentions_test {
namespace {

TEST(BotMentions, WordsStrippedOfPunctuationThatStartWithAnAt) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"@Deploy! now", {"deploy"}},
        {"(@deploy) please", {"deploy"}},
        {"hey @Deploy, and @deploy again", {"deploy"}},
        {"\"@a\" '@b' [@c] <@d>; @e: @f?", {"a", "b", "c", "d", "e", "f"}},
        {"**@deploy** bold", {}},  // asterisks are not stripped
        {"@ alone", {}},
        {"@@x twice", {"@x"}},
        {"mail a@b.example", {}},
        {"@ÄRGER\u3000@Ops", {"ärger", "ops"}},  // Unicode lower case, ideographic space
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractMentions(c.text), c.want) << c.text;
}

TEST(BotMentions, NameMatchIsExactAfterLowerCasing) {
    const auto m = ExtractMentions("@deploy @ops-bot");
    EXPECT_TRUE(mentionsName(m, "Deploy"));
    EXPECT_TRUE(mentionsName(m, "OPS-BOT"));
    EXPECT_FALSE(mentionsName(m, "dep"));
    EXPECT_FALSE(mentionsName(m, "Deploy Bot"));  // a name with a space only matches by the thread test
}

}  // namespace
}  // namespace qv::chat::bots::mentions_test
