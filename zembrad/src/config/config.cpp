// Parsing the configuration and the checks that make its records safe to use; the
// file is read in config_file.cpp.
#include "config.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config_toml.hpp"
#include "controller/controller.hpp"
#include "mackie_functions.hpp"

namespace zembrad::config {
namespace {

// ---------------------------------------------------------------------------
// Validation, in its fixed order; the first failure is the only one reported

std::optional<std::string> check_logic_names(const std::map<std::string, std::string>& entries,
                                             std::string_view table) {
    // The map is walked in key order, so with several bad entries the one whose button sorts first
    // is reported. Within an entry the button is checked before its function.
    for (const auto& [button, function] : entries) {
        if (!controller::Button::from_name(button))
            return fmt::format("botón desconocido en [logic.{}]: {}", table, button);
        if (!mackie::function_from_name(function))
            return fmt::format("función desconocida en [logic.{}]: {}", table, function);
    }
    return std::nullopt;
}

std::optional<std::string> first_invalid(const Config& config) {
    const auto& pads = config.pads;
    if (config.midi.channel < 1 || config.midi.channel > 16) return "midi.channel debe estar entre 1 y 16";
    // The sixteenth note is base_note + 15, and 112 + 15 = 127 is the highest MIDI note.
    if (pads.base_note > 112) return "pads.base_note debe ser 112 como máximo (son 16 notas seguidas)";
    if (pads.off_threshold >= pads.on_threshold)
        return "pads.off_threshold debe ser menor que pads.on_threshold";
    if (pads.on_threshold > 4095)
        return "pads.on_threshold debe ser 4095 como máximo (la presión es de 12 bits)";
    // With the two checks before it, this leaves off_threshold < on_threshold < full_scale, with
    // equal values refused at both steps.
    if (pads.full_scale <= pads.on_threshold) return "pads.full_scale debe ser mayor que pads.on_threshold";
    // Infinity is greater than 0, so the finite test is what refuses it.
    if (!std::isfinite(pads.velocity_curve) || !(pads.velocity_curve > 0.0f))
        return "pads.velocity_curve debe ser un número mayor que 0";
    // This has to precede the table below, where the value is used as an index into 128 slots.
    if (config.encoder.cc > 127) return "encoder.cc debe estar entre 0 y 127";

    // One slot per controller number, holding the name that claimed it. The views point at a
    // literal or at keys inside config, which outlives this table.
    std::array<std::optional<std::string_view>, 128> cc_owner{};
    cc_owner[config.encoder.cc] = "encoder";
    for (const auto& [name, cc] : config.buttons) {
        if (!controller::Button::from_name(name))
            return fmt::format("botón desconocido en [buttons]: {}", name);
        if (cc > 127) return fmt::format("el CC de {} debe estar entre 0 y 127", name);
        // If the encoder has 20 and a button also asks for 20, the slot already holds "encoder"
        // and both names go into the message.
        if (const auto& owner = cc_owner[cc])
            return fmt::format("el CC {} está asignado dos veces: {} y {}", cc, *owner, name);
        cc_owner[cc] = name;
    }

    // While logic is disabled its port name and tables are not checked, so mistakes there surface
    // only once it is enabled.
    if (config.logic.enabled) {
        const auto& logic = config.logic;
        if (logic.port_name.empty() || logic.port_name == config.midi.port_name)
            return "logic.port_name debe tener un nombre propio, distinto de midi.port_name";
        if (auto invalid = check_logic_names(logic.buttons, "buttons")) return invalid;
        if (auto invalid = check_logic_names(logic.shift_buttons, "shift_buttons")) return invalid;
    }
    return std::nullopt;
}

}  // namespace

// A reading error is passed on unchanged, and the value checks run only on a configuration that
// was read. Success therefore means both stages passed.
Result<Config> Config::parse(std::string_view text) {
    auto config = read_toml(text);
    if (!config) return config;
    if (auto invalid = first_invalid(*config)) return fail(std::move(*invalid));
    return config;
}

const Config& Config::built_in() {
    // Built on the first call and kept until the program ends, so later calls return the same
    // object without parsing again.
    static const Config config = [] {
        auto parsed = parse(DEFAULT_CONFIG);
        if (!parsed) {
            fmt::print(stderr, "la configuración por defecto es válida: {}\n", parsed.error().one_line());
            // abort need not flush open streams, so the message is pushed out first.
            std::fflush(stderr);
            std::abort();
        }
        return std::move(*parsed);
    }();
    return config;
}

// Does not return: it prints its message and ends the process.
void validated_fault() {
    std::fputs("validado al cargar la configuración\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zembrad::config
