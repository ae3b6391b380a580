/*
 * Checks that strings and objects evaluated by JavaScriptCore come out as the same UTF-8 text and
 * the same JSON in C++. Each test evaluates script through the fixture, which holds every value
 * until teardown, and compares the conversion with text built here or with the engine's own JSON.
 * Many calls pass a slice size of 8, so that boundaries fall inside texts short enough to reason
 * about.
 */
#include "desktop/shell/script_value.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

namespace {

using qv::desktop::shell::fromScriptValue;
using qv::desktop::shell::scriptText;

// 64 different ASCII characters: one character is one code unit and one byte, and two slices of 8
// changing places would show.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A script context of its own and the values evaluated in it.
class Script : public ::testing::Test {
protected:
    void SetUp() override { ctx_ = jsc_context_new(); }
    void TearDown() override {
        // Each evaluated value is an owned reference, given back before the context it belongs to.
        for (JSCValue* v : values_) g_object_unref(v);
        g_object_unref(ctx_);
    }
    JSCValue* eval(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), -1);
        // Stored before the exception check, so a script that throws still has its value released
        // in TearDown.
        values_.push_back(v);
        EXPECT_EQ(jsc_context_get_exception(ctx_), nullptr) << code;
        return v;
    }
    // The base64 alphabet over and over, n characters, here and in the script.
    static std::string pattern(size_t n) {
        std::string s;
        while (s.size() < n) s.append(kAlphabet.substr(0, std::min(kAlphabet.size(), n - s.size())));
        // The last append is cut to fit: n = 70 takes 64 characters and then 6.
        return s;
    }
    static std::string patternJS(size_t n) {
        // One repeat more than the division gives, then cut: n = 70 repeats twice and slices 128
        // down to 70, and n = 0 slices one repeat down to nothing.
        return "'" + std::string(kAlphabet) + "'.repeat(" + std::to_string(n / kAlphabet.size() + 1) + ").slice(0, " +
               std::to_string(n) + ")";
    }

private:
    JSCContext* ctx_ = nullptr;
    std::vector<JSCValue*> values_;
};

TEST_F(Script, LongTextsArriveByteForByteAroundEverySliceBoundary) {
    constexpr size_t kSlice = 8;
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 25, 1000}) {
        EXPECT_EQ(scriptText(eval(patternJS(n)), kSlice), pattern(n)) << n << " characters";
    }
    // A file's base64 at the real slice size: just under, at, just over and across several.
    constexpr size_t kReal = qv::desktop::shell::kScriptTextSlice;
    for (size_t n : {kReal - 1, kReal, kReal + 1, 3 * kReal + 2}) {
        // Compared inside EXPECT_TRUE, so a mismatch does not print both long texts.
        EXPECT_TRUE(scriptText(eval(patternJS(n))) == pattern(n)) << n << " characters";
    }
}

TEST_F(Script, SlicesNeverSplitASurrogatePair) {
    constexpr size_t kSlice = 8;
    const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, two code units
    // With 7 before it the pair takes units 7 and 8, one on each side of the first boundary; the
    // other counts put it whole on either side.
    for (size_t before : {5, 6, 7, 8, 9}) {
        JSCValue* v = eval("'a'.repeat(" + std::to_string(before) + ") + '\\u{1F600}\\u00e9' + 'b'.repeat(10)");
        EXPECT_EQ(scriptText(v, kSlice), std::string(before, 'a') + face + "\xC3\xA9" + std::string(10, 'b'))
            << before << " before the pair";
    }
    // A lone half becomes U+FFFD and the text goes on, wherever the slices fall.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Lone {
        const char* js;
        std::string utf8;
    };
    // The third text is a lone high half followed by a full pair: just the first half may be
    // replaced. After 6 characters that pair sits on units 7 and 8, across the boundary.
    const Lone lones[] = {
        {"'\\uD83D'", replacement}, {"'\\uDE00'", replacement}, {"'\\uD83D\\uD83D\\uDE00'", replacement + face}};
    for (const Lone& lone : lones) {
        for (size_t before : {6, 7, 8}) {
            JSCValue* v = eval("'a'.repeat(" + std::to_string(before) + ") + " + lone.js + " + 'b'.repeat(10)");
            const std::string expected = std::string(before, 'a') + lone.utf8 + std::string(10, 'b');
            EXPECT_EQ(scriptText(v, kSlice), expected) << lone.js << " after " << before;
            EXPECT_EQ(scriptText(v), expected) << lone.js << " after " << before;
        }
    }
}

TEST_F(Script, TextsKeepTheirNulCharacters) {
    // The length 3 is given because a std::string made from the bare literal would end at the NUL.
    EXPECT_EQ(scriptText(eval("'a\\u0000b'")), std::string("a\0b", 3));
    EXPECT_EQ(fromScriptValue(eval("({t: 'x\\u0000y'})"))["t"], std::string("x\0y", 3));
}

TEST_F(Script, MessagesReadAsJSONStringifyWritesThem) {
    const char* cases[] = {
        "({kind: 'call', name: 'main.UploadService.Upload', args: ['/api/chat/upload',"
        " [{field: 'file', name: 'a \"b\".pdf', type: 'application/pdf', dataB64: "
        "'QUJD'.repeat(40)}], {k: 'v'}]})",
        "[1, undefined, function () {}, NaN, Infinity, -0, 1.5, -7, 2 ** 53, 'x', null, true]",
        "({u: undefined, f() {}, n: null, nested: {deep: [false, {e: ''}]}, 'caf\\u00e9': '\\u2028'})",
        "({toJSON() { return {replaced: 1}; }, hidden: 2})",
        "({when: new Date(0)})",
    };
    for (const char* c : cases) {
        JSCValue* v = eval(std::string("(") + c + ")");
        // The engine's serializer sets the expectation, for instance null for undefined in a list,
        // no entry for it in an object, and toJSON's result in place of its object. The returned
        // string is the caller's to free.
        char* expected = jsc_value_to_json(v, 0);
        EXPECT_EQ(fromScriptValue(v, 8), nlohmann::json::parse(expected)) << c;
        g_free(expected);
    }
}

TEST_F(Script, DeeplyNestedMessagesAreDiscarded) {
    EXPECT_TRUE(fromScriptValue(eval("let a = []; for (let i = 0; i < 120; i++) a = [a]; a")).is_discarded());
    // The starting list adds a level, so these are 121 and 91 deep and the limit lies between. The
    // second script uses another name because a repeated let in the same context is a syntax
    // error.
    EXPECT_FALSE(fromScriptValue(eval("let b = []; for (let i = 0; i < 90; i++) b = [b]; b")).is_discarded());
}

}  // namespace
