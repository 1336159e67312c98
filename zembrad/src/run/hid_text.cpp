#include "hid_text.hpp"

#if HID_API_VERSION < HID_API_MAKE_VERSION(0, 15, 0)
#include <dlfcn.h>
#endif

namespace zembrad {

namespace {

std::string error_text(const wchar_t* message) {
    if (message == nullptr) return "hidapi error: (could not get error message)";
    return "hidapi error: " + wide_to_utf8(message);
}

using ReadErrorCall = const wchar_t* (*)(hid_device*);

// Where the running hidapi keeps a failed read's reason: hid_read_error from 0.15 on.
// Built against 0.15 or later, the call is made directly. Built against an older
// hidapi, the driver may still run with a newer library (it keeps its soname and
// install name, so the binary is not rebuilt when the library is upgraded), so the
// running library's version decides, and the call is looked up by name.
ReadErrorCall read_error_call() {
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
    return &hid_read_error;
#else
    constexpr auto FIRST_WITH_READ_ERROR = HID_API_MAKE_VERSION(0, 15, 0);
    static const ReadErrorCall found = []() -> ReadErrorCall {
        const hid_api_version* running = hid_version();
        if (running == nullptr ||
            HID_API_MAKE_VERSION(running->major, running->minor, running->patch) < FIRST_WITH_READ_ERROR)
            return nullptr;
        return reinterpret_cast<ReadErrorCall>(dlsym(RTLD_DEFAULT, "hid_read_error"));
    }();
    return found;
#endif
}

}  // namespace

std::string wide_to_utf8(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) {
        auto c = static_cast<char32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string hid_error_text(hid_device* device) { return error_text(hid_error(device)); }

std::string hid_read_error_text(hid_device* device) {
    const ReadErrorCall read_error = read_error_call();
    return error_text(read_error != nullptr ? read_error(device) : hid_error(device));
}

}  // namespace zembrad
