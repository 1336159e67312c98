// CoreFoundation strings: just enough to carry UTF-8 names into the MIDI calls.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "cf_string.hpp"

struct __CFString {
    std::atomic<long> references{1};
    std::string text;
};

namespace {

// Well-formed UTF-8 only (no overlongs, no surrogates, nothing past U+10FFFF), as
// CoreFoundation refuses to make a string from anything else.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (cStr == nullptr) return nullptr;
    const std::string_view text(cStr);
    if (encoding == kCFStringEncodingASCII) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    } else if (encoding != kCFStringEncodingUTF8 || !valid_utf8(text)) {
        return nullptr;
    }
    auto* string = new (std::nothrow) __CFString;
    if (string == nullptr) return nullptr;
    string->text.assign(text);
    return string;
}

void CFRelease(CFTypeRef cf) {
    // As on macOS, releasing nothing is a programming error that ends the process;
    // the layer writes nothing of its own.
    if (cf == nullptr) std::abort();
    // Strings are the only objects this subset hands out.
    auto* string = const_cast<__CFString*>(static_cast<const __CFString*>(cf));
    if (string->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete string;
}

namespace coremidi {

const std::string* cf_string_text(CFStringRef string) { return string == nullptr ? nullptr : &string->text; }

}  // namespace coremidi
