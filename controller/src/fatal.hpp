// The one way the library ends the process: a broken contract inside the program.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace controller::detail {

// Writes `message` and a line feed to standard error, then aborts. Formatting
// goes into a stack buffer so that even this path needs no allocation.
[[noreturn]] inline void fatal(std::string_view message) {
    char line[128];
    const auto out = fmt::format_to_n(line, sizeof line - 2, "{}\n", message);
    *out.out = '\0';
    std::fputs(line, stderr);
    std::fflush(stderr);
    std::abort();
}

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
    char message[96];
    const auto out = fmt::format_to_n(message, sizeof message, format, std::forward<Args>(args)...);
    fatal(std::string_view(message, out.out - message));
}

}  // namespace controller::detail
