// The message view's part of showing a body: reading the inline images the cid: rewrite needs
// (the sanitiser itself reads no store), and the remote-image rule as templates ask it.
#include <gtest/gtest.h>

#include "html/html.hpp"
#include "store/mail/attachments.hpp"
#include "unit/store/mail_seed.hpp"
#include "web/mail/message_handlers.hpp"
#include "web/shell.hpp"
#include "web/views.hpp"

namespace qv::web::message_view_test {
namespace {

class InlineImages : public storetest::MailStoreTest {
protected:
    const std::string ann = "ann@example.org";
    const std::string bob = "bob@example.org";
};

TEST_F(InlineImages, RewritesFromTheMessagesInlineImages) {
    storetest::addUser(db(), ann);
    storetest::addUser(db(), bob);
    const int64_t m = storetest::addMessage(db(), ann);
    auto logo = store::InsertAttachment(db(), ann, m, "logo.png", "image/png", "<logo.png>", "PNG-LOGO");
    ASSERT_TRUE(logo.ok()) << logo.error().message;
    const std::string html = "<p>x</p><img src=\"cid:logo.png\" alt=\"logo\">";
    const std::string want = "<p>x</p><img src=\"/api/attachments/" + std::to_string(*logo) + "\" alt=\"logo\">";
    EXPECT_EQ(html::safeHTMLWithCID(html, inlineImageRefs(db(), ann, m, html)), want);
    EXPECT_EQ(html::rewriteCIDRefs(html, inlineImageRefs(db(), ann, m, html)),
              "<p>x</p><img src=\"/api/attachments/" + std::to_string(*logo) + "\" alt=\"logo\">");
    // Another account's view of the message has no inline images: nothing is rewritten.
    EXPECT_EQ(html::rewriteCIDRefs(html, inlineImageRefs(db(), bob, m, html)), html);
    EXPECT_EQ(html::safeHTMLWithCID(html, inlineImageRefs(db(), bob, m, html)), "<p>x</p><img alt=\"logo\">");
    // Without a cid: reference there is nothing to look up.
    EXPECT_TRUE(inlineImageRefs(db(), ann, m, "<p>no images</p>").empty());
}

// The template function answers as the C++ rule does, and refuses what is not a score.
TEST(MailTemplateFuncs, HoldsBackImagesAsksTheRule) {
    const tmpl::FuncMap funcs = viewFuncs();
    const tmpl::Function* fn = funcs.find("holdsBackImages");
    ASSERT_NE(fn, nullptr);
    auto call = [&](tmpl::Value slug, tmpl::Value score) {
        std::vector<tmpl::Value> args{std::move(slug), std::move(score)};
        return fn->fn(tmpl::Args(args.data(), args.size()));
    };
    struct Case {
        tmpl::Value slug, score;
        bool held;
    };
    const Case cases[] = {
        {tmpl::Value("inbox"), tmpl::Value(), false},
        {tmpl::Value("inbox"), tmpl::Value(int64_t{40}), true},
        {tmpl::Value("inbox"), tmpl::Value(int64_t{39}), false},
        {tmpl::Value("spam"), tmpl::Value(), true},
        {tmpl::Value(), tmpl::Value(), false},
    };
    for (const auto& c : cases) {
        auto got = call(c.slug, c.score);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->truthy(), c.held) << c.slug.toString() << " " << c.score.toString();
    }
    auto bad = call(tmpl::Value("inbox"), tmpl::Value("40"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "wrong type for value; expected optional int; got string (argument 2 of holdsBackImages)");
}

}  // namespace
}  // namespace qv::web::message_view_test
