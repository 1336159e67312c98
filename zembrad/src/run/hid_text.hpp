// hidapi's error texts, as the driver shows them.
#pragma once

#include <hidapi.h>

#include <string>

namespace zembrad {

// "hidapi error: <the library's message>" for the last failure on `device`
// (nullptr: the last open); "hidapi error: (could not get error message)" when
// the library has none. Not for a failed read: see hid_read_error_text.
std::string hid_error_text(hid_device* device);

// The same for the last failed hid_read or hid_read_timeout on `device`. hidapi 0.15
// moved a read's reason from hid_error, which then says "Success", to
// hid_read_error; this asks whichever the running library keeps it in.
std::string hid_read_error_text(hid_device* device);

// hidapi's wide strings as UTF-8; invalid code points become U+FFFD.
std::string wide_to_utf8(const wchar_t* text);

}  // namespace zembrad
