// hidapi's error texts, as the driver shows them.
#pragma once

#include <hidapi.h>

#include <string>

namespace zembrad {

// "hidapi error: <the library's message>" for the last failure on `device`
// (nullptr: the last open); "hidapi error: (could not get error message)" when
// the library has none.
std::string hid_error_text(hid_device* device);

// hidapi's wide strings as UTF-8; invalid code points become U+FFFD.
std::string wide_to_utf8(const wchar_t* text);

}  // namespace zembrad
