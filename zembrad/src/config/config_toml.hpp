// The TOML side of the configuration, shared by Config::parse and Config::load.
#pragma once

#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace zembrad::config {

// Reads a TOML text onto the records without checking their values. A failure
// is the reader's report: "TOML parse error at line {}, column {}", the
// offending line with a marker under the span, then the message; or the
// message alone when there is no place to point at.
Result<Config> read_toml(std::string_view text);

}  // namespace zembrad::config
