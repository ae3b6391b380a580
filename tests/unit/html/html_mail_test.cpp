/*
 * Compares the mail-body helpers with exact expected strings. The link and content-id tests each
 * feed one string-rewriting step raw markup that has not been cleaned, so they show what that step
 * does alone. The body test then runs whole mails through rewriting and cleaning together, where
 * content ids must be mapped before cleaning takes unmapped cid: sources away. The last test
 * covers the decision to hold remote images back, which depends only on a label slug and an
 * optional score.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "html/html.hpp"

namespace qv::html::html_mail_test {
namespace {

// Begins with a space because it is inserted straight after a tag's last attribute, before ">" or
// "/>".
const std::string kT = " target=\"_blank\" rel=\"noopener noreferrer\"";

// A link is left as it is when its tag already has a target in any letter case, when its href
// starts with "#", or when the tag is never closed. Everything else in the tag keeps its bytes,
// including quotes and capitals.
TEST(AddLinkTarget, AddsTheTargetToPlainLinksOnly) {
    struct Case {
        std::string in, out;
    };
    // The quick test looks at the whole input once: a lone link with a line break after "<a" stays
    // unchanged, but next to a link written with a space both get the target.
    const Case cases[] = {
        {"<a href=\"page.html\">p</a>", "<a href=\"page.html\"" + kT + ">p</a>"},
        {"<a href=\"#top\">t</a>", "<a href=\"#top\">t</a>"},
        {"<a href='#top'>t</a>", "<a href='#top'>t</a>"},
        {"<a href=\"x\" target=\"_self\">s</a>", "<a href=\"x\" target=\"_self\">s</a>"},
        {"<a href=\"x\" TARGET = \"_top\">s</a>", "<a href=\"x\" TARGET = \"_top\">s</a>"},
        {"<A HREF=\"x\">u</A>", "<A HREF=\"x\"" + kT + ">u</A>"},
        {"<a\nhref=\"x\">n</a>", "<a\nhref=\"x\">n</a>"},  // the quick test wants "<a " with a space
        {"<p><a\nhref=\"x\">n</a> <a href=\"y\">m</a></p>",
         "<p><a\nhref=\"x\"" + kT + ">n</a> <a href=\"y\"" + kT + ">m</a></p>"},
        {"<a href=\"x\"/>", "<a href=\"x\"" + kT + "/>"},
        {"<abbr title=\"x\">a</abbr>", "<abbr title=\"x\">a</abbr>"},
        {"<area href=\"x\">", "<area href=\"x\">"},
        {"<a data-target=\"x\" href=\"y\">d</a>", "<a data-target=\"x\" href=\"y\">d</a>"},
        {"plain text", "plain text"},
        {"<a href=\"x\"", "<a href=\"x\""},
        {"<a href=#top>t</a>", "<a href=#top>t</a>"},  // an unquoted fragment is a fragment too
        {"<a href=\"page#part\">p</a>", "<a href=\"page#part\"" + kT + ">p</a>"},
        {"<a title=\"#1\" href=\"x\">h</a>", "<a title=\"#1\" href=\"x\"" + kT + ">h</a>"},
        {"<a href=\"x\" target=\"_blank\">b</a>", "<a href=\"x\" target=\"_blank\">b</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(addLinkTarget(c.in), c.out);
    }
}

// Ids are compared without their angle brackets, even doubled ones, and an id that is empty after
// stripping matches nothing.
TEST(RewriteCIDRefs, MapsContentIDsToAttachmentAddresses) {
    struct Case {
        std::string in;
        std::vector<InlineImageRef> refs;
        std::string out;
    };
    // A reference ends at a quote, space, ">" or ")". With img1 mapped to 7, "cid:img1>" becomes
    // "/api/attachments/7>", while in "cid:img10" the 0 continues the id and the text stays.
    const Case cases[] = {
        {"<img src=\"cid:logo.png\">", {{"<logo.png>", 7}}, "<img src=\"/api/attachments/7\">"},
        {"<img src=\"cid:img1\"><img src=\"cid:img10\">",
         {{"img1", 1}, {"img10", 10}},
         "<img src=\"/api/attachments/1\"><img src=\"/api/attachments/10\">"},
        {"<img src=\"cid:img10\"><img src=\"cid:img1\">",
         {{"<img10>", 10}, {"<<img1>>", 1}},
         "<img src=\"/api/attachments/10\"><img src=\"/api/attachments/1\">"},
        {"cid:a cid:a", {{"a", 1}, {"<a>", 2}}, "/api/attachments/2 /api/attachments/2"},  // the later link wins
        {"cid:a", {{"<>", 3}, {"", 4}}, "cid:a"},
        {"CID:a", {{"a", 1}}, "CID:a"},  // case-sensitive, like the quick test
        {"no references", {{"a", 1}}, "no references"},
        {"cid:a", {}, "cid:a"},
        // A content id matches whole, never as the beginning of a longer reference.
        {"<img src=\"cid:img10\">", {{"img1", 7}}, "<img src=\"cid:img10\">"},
        {"<img src='cid:img1.png'><img src=cid:img1>",
         {{"img1", 7}},
         "<img src='cid:img1.png'><img src=/api/attachments/7>"},
        {"<div style=\"background:url(cid:img1)\">",
         {{"img1", 7}},
         "<div style=\"background:url(/api/attachments/7)\">"},
        {"<img srcset=\"cid:a 1x, cid:ab 2x\">",
         {{"a", 1}, {"ab", 2}},
         "<img srcset=\"/api/attachments/1 1x, /api/attachments/2 2x\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rewriteCIDRefs(c.in, c.refs), c.out);
    }
}

TEST(MailHelpers, TheTwoWaysOfShowingABody) {
    // The link brings its own target, which addLinkTarget alone would respect; the expected
    // "_blank" therefore also proves that cleaning removed "_self".
    const std::string in =
        "<p>Hi <a href=\"x\" target=\"_self\">there</a></p><img src=\"cid:logo.png\"><img src=\"https://t.example/p.png\">"
        "<script>alert(1)</script>";
    EXPECT_EQ(safeHTMLWithCID(in, {{"<logo.png>", 42}}), "<p>Hi <a href=\"x\"" + kT +
                                                             ">there</a></p><img src=\"/api/attachments/42\">"
                                                             "<img src=\"https://t.example/p.png\">");
    // Without a mapping the cid: image loses its source just as the remote one does, and an image
    // left with no attributes is dropped whole.
    EXPECT_EQ(safeHTMLNoImages(in), "<p>Hi <a href=\"x\"" + kT + ">there</a></p>");
    // Unknown content ids are not rewritten and then lose their cid: source.
    EXPECT_EQ(safeHTMLWithCID("<img src=\"cid:other\" alt=\"o\">", {{"logo", 1}}), "<img alt=\"o\">");
}

// Either condition is enough: the slug "spam" holds images back even at score 0, and for other
// labels the limit lies between 39, which shows them, and 40, which does not.
TEST(HoldsBackRemoteImages, InTheSpamViewAndForSuspiciousMail) {
    struct Case {
        std::string labelSlug;
        // An empty optional means the mail has no score, which on its own holds nothing back.
        std::optional<int64_t> score;
        bool held;
    };
    // Slugs are lower-case: "Spam" is another label.
    const Case cases[] = {
        {"inbox", std::nullopt, false},
        {"inbox", 39, false},
        {"inbox", 40, true},
        {"work", 95, true},
        {"spam", std::nullopt, true},
        {"spam", 0, true},
        {"Spam", std::nullopt, false},
        {"", std::nullopt, false},
        {"", -5, false},
    };
    for (const auto& c : cases) {
        // Prints "none" for a missing score so that the trace tells it apart from a real 0.
        SCOPED_TRACE(c.labelSlug + " " + (c.score ? std::to_string(*c.score) : "none"));
        EXPECT_EQ(holdsBackRemoteImages(c.labelSlug, c.score), c.held);
    }
}

}  // namespace
}  // namespace qv::html::html_mail_test
