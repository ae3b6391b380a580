// Attachment references in cleaned chat HTML: images, download links, unknown ids, id 0, and
// references that sit inside a tag.
#include <gtest/gtest.h>

#include "chat/attachment_refs.hpp"
#include "chat/markdown.hpp"

namespace qv::chat::attachment_refs_test {
namespace {

// Exercises the step that turns attachment references in finished chat HTML into images or
// download links. This lookup plays the database: each id it knows leads to a different form of
// output, and other ids come back empty. The renderer asks it once a reference has been
// recognised, and must escape the names it returns. The last tests cover references inside an
// attribute and the size text shown in links.
std::optional<AttachmentInfo> lookup(int64_t id) {
    switch (id) {
        case 7:
            // The angle brackets must come out escaped in the link text, and 2048 bytes must read
            // as 2.0 KB.
            return AttachmentInfo{false, "a<b>.pdf", 2048, "application/pdf", 0, 0};
        case 8:
            return AttachmentInfo{true, "cat \"1\".png", 10, "image/png", 640, 480};
        case 9:
            // One size of 0 makes both unknown, so the tag carries neither width nor height.
            return AttachmentInfo{true, "dim.png", 10, "image/png", 0, 480};
        case 10:
            // A known row without a name or size renders like an unknown id: "attachment 10" and
            // no size in brackets.
            return AttachmentInfo{false, "", 0, "", 0, 0};
        default:
            return std::nullopt;
    }
}

TEST(ChatAttachmentRefs, ReplacesEachReferenceByWhatTheLookupKnows) {
    struct Case {
        const char* what;
        const char* html;
        const char* want;
    } cases[] = {
        {"pdf", "<p>[attachment:7]</p>",
         "<p><a href=\"/api/chat/attachments/7\" class=\"chat-attachment-link\" download>a&lt;b&gt;.pdf (2.0 KB)</a></p>"},
        {"image", "[attachment:8]",
         "<img src=\"/api/chat/attachments/8\" alt=\"cat &#34;1&#34;.png\" width=\"640\" height=\"480\" "
         "class=\"chat-attachment\" loading=\"lazy\">"},
        {"image without both sizes", "[attachment:9]",
         "<img src=\"/api/chat/attachments/9\" alt=\"dim.png\" class=\"chat-attachment\" loading=\"lazy\">"},
        {"unknown", "[attachment:77]",
         "<a href=\"/api/chat/attachments/77\" class=\"chat-attachment-link\" download>attachment 77</a>"},
        {"no name, no size", "[attachment:10]",
         "<a href=\"/api/chat/attachments/10\" class=\"chat-attachment-link\" download>attachment 10</a>"},
        {"zero", "[attachment:0]", "[attachment:0]"},
        {"not digits", "[attachment:x1]", "[attachment:x1]"},
        {"inside code", "<code>[attachment:77]</code>",
         "<code><a href=\"/api/chat/attachments/77\" class=\"chat-attachment-link\" download>attachment 77</a></code>"},
        {"inside a tag", "<img src=\"/api/chat/attachments/1\" alt=\"[attachment:7]\">",
         "<img src=\"/api/chat/attachments/1\" alt=\"[attachment:7]\">"},
    };
    // Id 7 is known to the lookup, yet inside a tag it must stay text: its link has quotes and
    // angle brackets that would end the alt attribute early. Code elements are no exception to
    // replacement, since there the reference is ordinary text.
    for (const auto& c : cases) EXPECT_EQ(RenderAttachmentRefs(c.html, lookup), c.want) << c.what;
    // Id 8 would be an image with the lookup above. With no lookup at all, it falls back to the
    // plain link an unknown id gets.
    EXPECT_EQ(RenderAttachmentRefs("[attachment:8]", nullptr),
              "<a href=\"/api/chat/attachments/8\" class=\"chat-attachment-link\" download>attachment 8</a>");
}

TEST(ChatAttachmentRefs, AReferenceInAnImageAltPutsNoMarkupIntoTheAttribute) {
    // The order matters: Markdown is cleaned first and references are replaced afterwards, so
    // nothing cleans the markup that replacement inserts.
    const std::string html =
        RenderAttachmentRefs(RenderAndSanitize("![[attachment:5]](/api/chat/attachments/3)"), lookup);
    EXPECT_EQ(html, "<p><img src=\"/api/chat/attachments/3\" alt=\"[attachment:5]\"></p>\n");
}

TEST(ChatAttachmentRefs, HumanSizes) {
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and rounds up to 1024.0.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

}  // namespace
}  // namespace qv::chat::attachment_refs_test
