// The caseless key: one key for texts that differ only in letter case or in how the same
// letters are spelt in code points; accents, spaces and other letters keep keys apart.
#include <gtest/gtest.h>

#include <string>

#include "util/caseless_key.hpp"

namespace qv::text::caseless_key_test {
namespace {

struct Pair {
    const char* what;
    std::string a, b;
    bool same;
};

TEST(CaselessKey, PairsAcrossScripts) {
    const Pair pairs[] = {
        {"ASCII case", "Dan@X.org", "dan@x.org", true},
        {"Latin umlaut case", "Ärger@x.org", "ärger@x.org", true},
        {"sharp s folds to ss", "STRASSE@x", "straße@x", true},
        {"capital sharp s", "\u1E9E@x", "ss@x", true},
        {"Greek final sigma", "ΣΟΦΟΣ@x", "σοφος@x", true},
        {"Greek final and medial sigma", "σοφος@x", "σοφοσ@x", true},
        {"Greek iota subscript", "ᾳ@x", "ΑΙ@x", true},
        {"iota subscript among marks", "α\u0345\u0301@x", "α\u0301\u0345@x", true},
        {"Cyrillic", "ПОЧТА@x", "почта@x", true},
        {"Armenian", "ԱԲ@x", "աբ@x", true},
        {"Georgian Mtavruli", "\u1C90@x", "\u10D0@x", true},
        {"Cherokee", "\u13A0@x", "\uAB70@x", true},
        {"Deseret", "\U00010400@x", "\U00010428@x", true},
        {"Turkish dotted capital I", "\u0130@x", "i\u0307@x", true},
        {"Kelvin sign", "\u212A@x", "k@x", true},
        {"Angstrom sign", "\u212B@x", "å@x", true},
        {"precomposed and combining", "\u00E9cole@x", "e\u0301cole@x", true},
        {"capital precomposed and combining", "\u00C9cole@x", "e\u0301cole@x", true},
        {"marks in either order", "a\u0301\u0323@x", "a\u0323\u0301@x", true},
        {"Hangul syllable and its jamo", "\uD55C@x", "\u1112\u1161\u11AB@x", true},
        {"accents stay", "ecole@x", "école@x", false},
        {"umlaut stays", "arger@x", "ärger@x", false},
        {"stroke stays", "o@x", "ø@x", false},
        {"trailing space stays", "bob@x", "bob@x ", false},
        {"inner space stays", "bob@x", "bo b@x", false},
        {"kana stay apart", "かな@x", "カナ@x", false},
        {"dotless i stays", "ı@x", "i@x", false},
        {"other letters", "anna@x", "anne@x", false},
    };
    for (const Pair& p : pairs) {
        const std::string ka = caselessKey(p.a), kb = caselessKey(p.b);
        EXPECT_EQ(ka == kb, p.same) << p.what;
        EXPECT_EQ(caselessKey(ka), ka) << p.what << ": a key is its own key";
    }
}

TEST(CaselessKey, FormOfTheKey) {
    EXPECT_EQ(caselessKey("Dan@X.Org "), "dan@x.org ");
    EXPECT_EQ(caselessKey("ÄRGER"), "a\u0308rger");
    EXPECT_EQ(caselessKey(""), "");
    // Invalid bytes, a lone surrogate among them, come out as they went in.
    EXPECT_EQ(caselessKey("A\xFF\xC3"), "a\xFF\xC3");
    EXPECT_EQ(caselessKey("\xED\xA0\x80Ä"),
              "\xED\xA0\x80"
              "a\u0308");
}

}  // namespace
}  // namespace qv::text::caseless_key_test
