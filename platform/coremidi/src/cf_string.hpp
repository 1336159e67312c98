// Reading the text back out of our CFString objects.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace coremidi {

// The UTF-8 text of a string made by CFStringCreateWithCString; NULL for NULL.
const std::string* cf_string_text(CFStringRef string);

}  // namespace coremidi
