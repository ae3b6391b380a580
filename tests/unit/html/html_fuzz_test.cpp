// Random and mutated markup through the mail sanitiser: it must never crash, and whatever it
// writes must read back as allowed markup, also after a second cleaning. (A second cleaning
// may rearrange broken structure, such as a link inside a link that only removed elements
// kept apart; that is not a fault.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "html/html.hpp"
#include "html/policy.hpp"
#include "unit/html/dom_check.hpp"
#include "unit/html/hostile_corpus.hpp"

namespace qv::html::html_fuzz_test {
namespace {

using ::testing::IsEmpty;

// Many pieces are deliberately unbalanced, such as an opening quote, comment or raw-text tag with
// no end, so joining them at random pushes the parser through state changes that well-formed
// markup seldom reaches.
const char* const kFuzzPieces[] = {
    "<",
    ">",
    "</",
    "/>",
    "<a href=",
    "<img src=",
    "<svg>",
    "</svg>",
    "<math>",
    "<mtext>",
    "<mglyph>",
    "<style>",
    "</style>",
    "<script>",
    "</script>",
    "<noscript>",
    "</noscript>",
    "<template>",
    "<table>",
    "<tr>",
    "<td>",
    "</table>",
    "<p>",
    "</p>",
    "<b>",
    "</b>",
    "<i>",
    "<font color=red>",
    "<div>",
    "</div>",
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "<textarea>",
    "</textarea>",
    "<xmp>",
    "<iframe>",
    "<select>",
    "\"",
    "'",
    "=",
    " ",
    "\n",
    "\t",
    "\0",
    "&",
    "&#",
    "&#x6a;",
    "&lt;",
    "&colon;",
    ";",
    "javascript:",
    "java\tscript:",
    "data:",
    "http://t/",
    "//t/",
    "cid:",
    "onerror=",
    "onclick=alert(1)",
    "style=",
    "url(",
    "expression(",
    "position:fixed",
    "\\",
    "\xef\xbb\xbf",
    "\xff",
    "\xc3",
    "\xe2\x80\xa8",
    "target=_self",
    "rel=opener",
    "srcset=",
    "<form>",
    "<input>",
    "<keygen>",
    "<frameset>",
    "<plaintext>",
};

// Joins 1 to 120 randomly picked pieces; the same generator state gives the same string, so a
// failing round can be replayed.
std::string fuzzInput(std::mt19937& rng) {
    std::uniform_int_distribution<size_t> pick(0, std::size(kFuzzPieces) - 1);
    std::uniform_int_distribution<int> len(1, 120);
    std::string s;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
        const char* p = kFuzzPieces[pick(rng)];
        // The NUL piece has length zero as a C string, so its single byte is appended by explicit
        // count.
        s.append(p, p[0] == '\0' ? 1 : std::char_traits<char>::length(p));
        // About one piece in four is followed by a lower-case letter, which can turn a lone "<"
        // into a tag such as "<b".
        if (rng() % 4 == 0) s += static_cast<char>('a' + rng() % 26);
    }
    return s;
}

// Byte flips, insertions and cuts of a corpus case.
std::string mutate(std::mt19937& rng, std::string s) {
    int edits = 1 + static_cast<int>(rng() % 6);
    // An erase can empty the string, and the size check then ends the loop before the next modulo
    // would divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 4) {
            case 0:
                s[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                s.insert(at, kFuzzPieces[rng() % std::size(kFuzzPieces)]);
                break;
            case 2:
                s.erase(at, 1 + rng() % 8);
                break;
            default:
                // substr returns a copy, so inserting part of the string into itself is well
                // defined; a count running past the end is cut short.
                s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 16));
                break;
        }
    }
    return s;
}

// ASSERT_THAT needs a void function and returns only from this one, so the calling loop goes on to
// its next input after a failure.
void checkOne(const std::string& in) {
    for (bool noImages : {false, true}) {
        std::string out = noImages ? safeHTMLNoImages(in) : sanitizeMail(in);
        auto bad = htmltest::mailViolations(out, {noImages});
        ASSERT_THAT(bad, IsEmpty()) << "input: " << ::testing::PrintToString(in) << "\noutput: " << out;
        // The second pass uses the policy of the same mode, and its result is only checked for
        // violations, not compared with the first output.
        std::string again = Sanitize(noImages ? mailPolicyNoImages() : mailPolicy(), out);
        ASSERT_THAT(htmltest::mailViolations(again, {noImages}), IsEmpty())
            << "input: " << ::testing::PrintToString(in);
    }
}

TEST(SanitizerFuzz, RandomMarkup) {
    // A fixed seed repeats the same inputs on every run with the same standard library.
    std::mt19937 rng(20261214);
    for (int i = 0; i < 3000; ++i) checkOne(fuzzInput(rng));
}

TEST(SanitizerFuzz, MutatedHostileMail) {
    std::mt19937 rng(4242);
    const auto& corpus = htmltest::hostileCorpus();
    for (int i = 0; i < 3000; ++i) checkOne(mutate(rng, corpus[rng() % corpus.size()].html));
}

TEST(SanitizerFuzz, RandomBytes) {
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        // Lengths run from 0 to 399, so empty input is covered too.
        std::string s(rng() % 400, '\0');
        for (auto& c : s) c = static_cast<char>(rng() % 256);
        // Half the inputs start inside an open attribute value, where the random bytes count as
        // attribute text until a double quote turns up.
        if (rng() % 2) s = "<p title=\"" + s;
        checkOne(s);
    }
}

}  // namespace
}  // namespace qv::html::html_fuzz_test
