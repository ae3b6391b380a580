/*
 * Checks the pure functions that turn an event into the text, link and collapse id of a push, and
 * the helpers that shorten tokens and escape path segments. They need no sender, server or clock.
 * Exact strings are compared throughout.
 */
#include "push/content.hpp"

#include <gtest/gtest.h>

namespace qv::push::content_test {
namespace {

TEST(PushContent, NewMail) {
    auto n = newMailNotification("ann@example.test", "Lunch?", "Bob Smith", 42);
    EXPECT_EQ(n.title, "Bob Smith");
    EXPECT_EQ(n.body, "Lunch?");
    EXPECT_EQ(n.link, "/mailbox/ann@example.test/inbox/42");
    EXPECT_EQ(n.collapse, "mail");
    // Without a sender name the title falls back to a fixed one instead of staying empty.
    EXPECT_EQ(newMailNotification("ann@example.test", "x", "", 1).title, "Quorvane");
}

TEST(PushContent, ChatTitlesLinksAndCollapseIds) {
    struct Case {
        const char* author;
        const char* conv;
        int64_t root;
        const char* kind;
        const char* title;
        const char* link;
    };
    // The "· #" suffix appears for a channel whose name is neither empty nor equal to the
    // author's.
    for (const Case& c : std::vector<Case>{
             {"Team Lead", "general", 0, "channel", "Team Lead · #general", "/chat?conv=7"},
             {"Team Lead", "general", 12, "channel", "Team Lead · #general", "/chat?conv=7&thread=12"},
             {"ann", "general", 0, "channel", "ann · #general", "/chat?conv=7"},
             {"Team Lead", "", 0, "channel", "Team Lead", "/chat?conv=7"},
             {"Team Lead", "Team Lead", 0, "channel", "Team Lead", "/chat?conv=7"},
             // A direct conversation is named after the other person: the author's name alone.
             {"ann", "ann@example.test", 0, "dm", "ann", "/chat?conv=7"},
             {"Team Lead", "Team Lead", 3, "dm", "Team Lead", "/chat?conv=7&thread=3"},
         }) {
        SCOPED_TRACE(c.title);
        auto n = chatNotification(c.author, c.conv, "hello", 7, c.root, c.kind);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.link, c.link);
        EXPECT_EQ(n.body, "hello");
        EXPECT_EQ(n.collapse, "chat-7");
    }
}

TEST(PushContent, ShortTokensAndPathSegments) {
    EXPECT_EQ(shortToken("abcdefghijkl"), "abcdefghijkl");
    // Twelve characters stay whole; from thirteen on, the first 8 and last 4 remain.
    EXPECT_EQ(shortToken("abcdefghijklm"), "abcdefgh…jklm");
    EXPECT_EQ(percentEncodeSegment("a1-._~"), "a1-._~");
    // Escaping works on bytes, so the accented letter gives two escapes, %C3%A9.
    EXPECT_EQ(percentEncodeSegment("../x?y=1#z/ é"), "..%2Fx%3Fy%3D1%23z%2F%20%C3%A9");
    EXPECT_EQ(firstBytes(std::string(70, 'c'), 64).size(), 64u);
}

}  // namespace
}  // namespace qv::push::content_test
