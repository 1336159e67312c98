// The validated configuration, read from TOML, and the built-in configuration text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace zembrad::config {

enum class Aftertouch : std::uint8_t { Poly, Channel, Off };

using Color = std::array<std::uint8_t, 3>;

// The records of the tables that every file must give in full have no default
// values of their own: the built-in configuration text (default_config.cpp) is where
// the defaults live.
struct Midi {
    std::string port_name;
    std::uint8_t channel{};  // 1..16
    bool operator==(const Midi&) const = default;
};

struct Pads {
    std::uint8_t base_note{};
    Aftertouch aftertouch{};
    std::uint16_t on_threshold{};
    std::uint16_t off_threshold{};
    std::uint8_t attack_scans{};
    std::uint16_t full_scale{};
    float velocity_curve{};
    Color idle_color{};
    Color pressed_color{};
    bool operator==(const Pads&) const = default;
};

struct Encoder {
    std::uint8_t cc{};
    bool operator==(const Encoder&) const = default;
};

// Maps are ordered by key in ascending byte order, the order validation visits them in.
struct Logic {
    bool enabled = false;
    std::string port_name;
    bool encoder_jog = false;
    std::map<std::string, std::string> buttons;
    std::map<std::string, std::string> shift_buttons;
    bool operator==(const Logic&) const = default;
};

struct Config {
    Midi midi;
    Pads pads;
    Encoder encoder;
    std::map<std::string, std::uint8_t> buttons;
    Logic logic;

    bool operator==(const Config&) const = default;

    // Parses and validates a whole TOML text.
    static Result<Config> parse(std::string_view text);

    // The `--config` path, else HOME's file, else the built-in text. The second
    // value says where the configuration came from.
    static Result<std::pair<Config, std::string>> load(const std::optional<std::filesystem::path>& path);

    // The built-in text, parsed once. It always loads; were it ever refused, the
    // program would stop with the reason.
    static const Config& built_in();
};

// Below HOME.
inline constexpr std::string_view USER_CONFIG_PATH = ".config/zembrad/config.toml";
// Description of a configuration that came from the built-in text.
inline constexpr std::string_view BUILT_IN_DESCRIPTION = "configuración incluida";

// The built-in configuration, 106 lines, printed by --print-default-config.
extern const std::string_view DEFAULT_CONFIG;

// Stops the program: a name that validation should have rejected reached a lookup.
[[noreturn]] void validated_fault();

}  // namespace zembrad::config
