// UTF-8 as the whole program reads it: the display's text, the command line and the
// configuration. Only well-formed sequences count: no overlong forms, no surrogates,
// nothing above U+10FFFF. Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace controller::utf8 {

// The length (1 to 4) of the well-formed sequence that starts at text[pos]; 0 when
// the bytes there are none (a stray continuation byte, a lead that no valid text
// uses, a missing or wrong continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF), and 0 at or past the end.
std::size_t sequence_length(std::string_view text, std::size_t pos);

// The code point of the well-formed sequence of `length` bytes at text[pos], as
// `sequence_length` measured it.
char32_t code_point(std::string_view text, std::size_t pos, std::size_t length);

// Whether all of `text` is well-formed.
bool is_valid(std::string_view text);

}  // namespace controller::utf8
