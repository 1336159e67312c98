// Helpers shared by the tests of starting and stopping instances.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "control.hpp"
#include "control_process.hpp"
#include "error.hpp"

namespace zembrad::fixtures {

// Waits up to `timeout` for the child `pid` to end, reaping it: true once it has,
// with how it ended (as child_exit words it) in `ended`.
inline Result<bool> wait_for_child_exit(pid_t pid, std::chrono::milliseconds timeout,
                                        std::optional<std::string>& ended) {
    return control::wait_until(timeout, [&]() -> Result<bool> {
        auto exit = control::child_exit(pid);
        if (!exit) return std::unexpected(exit.error());
        ended = *exit;
        return ended.has_value();
    });
}

}  // namespace zembrad::fixtures
