// The commands that the entry dispatches to, each returning success or the error to report.
#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"

namespace zembrad {

// The driver in the foreground, until a signal or the end of standard input stops it.
Result<> run(const std::optional<std::filesystem::path>& config);

namespace control {

// Starts the driver in the background.
Result<> on(const std::optional<std::filesystem::path>& config);
// Stops the background driver.
Result<> off();
// Says whether the driver runs and whether the controller is plugged in.
Result<> status();

}  // namespace control
}  // namespace zembrad
