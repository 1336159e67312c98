// The one UTF-8 reader of the program: what counts as well-formed, and how long
// each sequence is.
#include "controller/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace controller::utf8 {
namespace {

TEST(Utf8, WellFormedTextIsValidSequenceBySequence) {
    const struct {
        std::string_view text;
        std::size_t first_length;
        char32_t first;
    } cases[] = {
        {"run", 1, U'r'},
        {std::string_view("\0", 1), 1, U'\0'},
        {"ó", 2, U'ó'},
        {"€", 3, U'€'},
        {"\xf0\x9f\x8e\xb9", 4, U'\U0001F3B9'},
        {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},  // the last code point
        {"\xef\xbf\xbd", 3, U'\uFFFD'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_TRUE(is_valid(c.text));
        ASSERT_EQ(sequence_length(c.text, 0), c.first_length);
        EXPECT_EQ(code_point(c.text, 0, c.first_length), c.first);
    }
    EXPECT_TRUE(is_valid(""));
    EXPECT_EQ(sequence_length("a", 1), 0u);  // at the end
}

TEST(Utf8, MalformedSequencesHaveNoLength) {
    const std::string_view bad[] = {
        "\x80",              // continuation without a lead
        "\xc3",              // truncated
        "\xc0\xaf",          // overlong '/'
        "\xc1\xbf",          // overlong, the largest two-byte one
        "\xe0\x80\xaf",      // overlong, three bytes
        "\xf0\x8f\xbf\xbf",  // overlong, four bytes
        "\xed\xa0\x80",      // surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf5\x80\x80\x80",  // lead byte never used
        "\xe2\x82",          // truncated euro sign
        "\xe2\x28\xa1",      // bad continuation
    };
    for (const auto text : bad) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(sequence_length(text, 0), 0u);
        EXPECT_FALSE(is_valid(text));
        EXPECT_FALSE(is_valid("ok " + std::string(text) + " ok"));
    }
}

}  // namespace
}  // namespace controller::utf8
