/*
 * Checks the error kinds: each has its own short text, a kind survives wrapping while the message
 * grows, and a narrower kind also answers to its broader one.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/result.hpp"

namespace util_result_test {
namespace {

using qv::Error;
using qv::ErrorKind;

TEST(ErrorKind, EachKindHasItsOwnShortTextAndSurvivesWrapping) {
    // Kept by hand: a kind missing from this list is not checked for an empty, malformed or shared
    // text.
    const ErrorKind all[] = {ErrorKind::NoRows,          ErrorKind::Duplicate,          ErrorKind::Busy,
                             ErrorKind::Closed,          ErrorKind::PoolTimeout,        ErrorKind::BodyTooLarge,
                             ErrorKind::MessageTooLarge, ErrorKind::NotFound,           ErrorKind::Permission,
                             ErrorKind::Exists,          ErrorKind::InvalidParent,      ErrorKind::LabelNotFound,
                             ErrorKind::LoginRefused,    ErrorKind::CertificateRefused, ErrorKind::AddressRefused,
                             ErrorKind::Forbidden,       ErrorKind::UnknownDatabase,    ErrorKind::TooManyParts,
                             ErrorKind::EntryTooLarge,   ErrorKind::TooManyCells,       ErrorKind::RowsOutOfOrder,
                             ErrorKind::Stopped};
    std::set<std::string> texts;
    for (ErrorKind k : all) {
        const std::string text(qv::kindText(k));
        EXPECT_FALSE(text.empty());
        // Finding no character outside the set means the text is made of lower-case letters and
        // underscores alone.
        EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << text;
        // insert reports false when the text is already in the set, so a shared text is caught at
        // the second kind that uses it.
        EXPECT_TRUE(texts.insert(text).second) << "two kinds share " << text;
        // Each wrap puts its context in front, so the last one added is read first.
        Error e = Error("disk: gone", k).wrap("attachments").wrap("message 7");
        EXPECT_TRUE(e.is(k)) << text;
        EXPECT_EQ(e.message, "message 7: attachments: disk: gone");
    }
    EXPECT_EQ(qv::kindText(ErrorKind::None), "");
}

TEST(ErrorKind, AnErrorWithoutAKindIsNoKind) {
    const Error plain("no rows in result set");
    // Asking for None does not match even an error that has no kind, so is() cannot serve as a
    // test for "no kind".
    EXPECT_FALSE(plain.is(ErrorKind::None));
    EXPECT_FALSE(plain.is(ErrorKind::NoRows));
    EXPECT_FALSE(Error("x", ErrorKind::Busy).is(ErrorKind::Closed));
}

// A narrower kind answers for itself and for the kind it belongs to, never the other way.
TEST(ErrorKind, ANarrowerKindIsAlsoItsBroaderOne) {
    const Error parts = Error("multipart: too many parts", ErrorKind::TooManyParts).wrap("form");
    EXPECT_TRUE(parts.is(ErrorKind::TooManyParts));
    EXPECT_TRUE(parts.is(ErrorKind::MessageTooLarge));
    EXPECT_FALSE(Error("multipart: message too large", ErrorKind::MessageTooLarge).is(ErrorKind::TooManyParts));
    // The relation holds for the one broader kind, not for another size limit that merely sounds
    // alike.
    EXPECT_FALSE(parts.is(ErrorKind::BodyTooLarge));
}

}  // namespace

}  // namespace util_result_test
