/*
 * Validates and decodes UTF-8 one sequence at a time. sequence_length checks the lead, the bytes
 * left and the continuation bytes before code_point assembles the value, then tests that value
 * against the limits. is_valid walks the text by these lengths and stops at the first 0.
 */
#include "controller/utf8.hpp"

namespace controller::utf8 {

namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    char32_t minimum = 0;  // below this the sequence is an overlong encoding
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000;
    } else {
        return 0;
    }
    // pos is below the size here, so the subtraction cannot wrap.
    if (text.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return 0;
    }
    const char32_t value = code_point(text, pos, length);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (value < minimum || value > 0x10FFFF || surrogate) return 0;
    return length;
}

// Checks nothing itself: pos + length must lie within the text.
char32_t code_point(std::string_view text, std::size_t pos, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (length <= 1) return lead;
    // The lead keeps 7 - length bits of the value; each continuation byte adds 6.
    char32_t value = lead & (0x7F >> length);
    // For 0xC3 0xA9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return value;
}

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = sequence_length(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

}  // namespace controller::utf8
