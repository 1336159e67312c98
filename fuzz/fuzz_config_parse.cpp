// Configuration text into Config::parse. A configuration it accepts passes every
// check again here, written out independently, and can build the mapper and the
// Mackie Control mode without reaching their "validated" fault; one it refuses
// comes back as a single readable message. The input is the whole file.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "controller/controller.hpp"
#include "fuzz_support.hpp"
#include "mackie.hpp"
#include "mapping.hpp"

namespace {

using zembrad::config::Config;

bool known_button(const std::string& name) { return controller::Button::from_name(name).has_value(); }

void check_logic_table(const std::map<std::string, std::string>& table, std::string_view which) {
    for (const auto& [button, function] : table) {
        FUZZ_CHECK(known_button(button), "[logic.{}] accepted unknown button {:?}", which, button);
        FUZZ_CHECK(zembrad::mackie::function_from_name(function).has_value(),
                   "[logic.{}] accepted unknown function {:?}", which, function);
    }
}

// Every rule a usable configuration keeps, checked from the records alone.
void check_valid(const Config& config) {
    const auto& pads = config.pads;
    FUZZ_CHECK(config.midi.channel >= 1 && config.midi.channel <= 16, "channel {}", config.midi.channel);
    FUZZ_CHECK(pads.base_note <= 112, "base note {}", pads.base_note);
    FUZZ_CHECK(pads.off_threshold < pads.on_threshold && pads.on_threshold <= 4095, "off {} on {}",
               pads.off_threshold, pads.on_threshold);
    FUZZ_CHECK(pads.full_scale > pads.on_threshold, "full scale {} on {}", pads.full_scale,
               pads.on_threshold);
    FUZZ_CHECK(std::isfinite(pads.velocity_curve) && pads.velocity_curve > 0.0f, "curve {}",
               pads.velocity_curve);
    FUZZ_CHECK(config.encoder.cc <= 127, "encoder cc {}", config.encoder.cc);

    std::array<bool, 128> used{};
    used[config.encoder.cc] = true;
    for (const auto& [name, cc] : config.buttons) {
        FUZZ_CHECK(known_button(name), "[buttons] accepted unknown button {:?}", name);
        FUZZ_CHECK(cc <= 127, "{} has cc {}", name, cc);
        FUZZ_CHECK(!used[cc], "cc {} used twice (again by {})", cc, name);
        used[cc] = true;
    }

    if (config.logic.enabled) {
        FUZZ_CHECK(!config.logic.port_name.empty() && config.logic.port_name != config.midi.port_name,
                   "Mackie Control port {:?} beside main port {:?}", config.logic.port_name,
                   config.midi.port_name);
        check_logic_table(config.logic.buttons, "buttons");
        check_logic_table(config.logic.shift_buttons, "shift_buttons");
    }
}

// What the run builds from the configuration: a fault here stops the program.
void build_from(const Config& config) {
    zembrad::mapping::Mapper mapper(config);
    for (std::size_t slot = 0; slot < controller::PAD_COUNT; ++slot) {
        FUZZ_CHECK(mapper.note_of_slot(slot) <= 127, "slot {} plays note {}", slot,
                   mapper.note_of_slot(slot));
    }
    if (config.logic.enabled) {
        zembrad::mackie::Mackie mackie(config.logic, [](std::string_view) {});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = Config::parse(text);
    if (!parsed) {
        const auto& error = parsed.error();
        FUZZ_CHECK(!error.message().empty() && error.causes().empty(), "refused with {:?}", error.one_line());
        // The report goes to a terminal or a log: it never carries broken UTF-8,
        // even when the file did.
        FUZZ_CHECK(fuzz::is_utf8(error.message()), "report is not UTF-8: {}",
                   fuzz::hex({reinterpret_cast<const std::uint8_t*>(error.message().data()),
                              error.message().size()}));
        return 0;
    }
    check_valid(*parsed);
    build_from(*parsed);

    const auto again = Config::parse(text);
    FUZZ_CHECK(again.has_value() && *again == *parsed, "the same text parsed twice gives different results");
    return 0;
}
