// DAW bytes on the main port, delivered in pieces of any size, cut into whole
// messages by midi::Parser as the feedback queue cuts them, into Mapper::feedback.
// Checks that every item can be applied to the lights, that a message split across
// deliveries means the same as one delivered whole, that no input leaves the parser
// unable to read the next well-formed message, and that Mapper::feedback handed
// each raw delivery (one whole message or not) gives only items the lights can take.
//
// Input: one byte picking the configuration (the built-in one, or the same with
// base note 0 or 112, or without [buttons]), then deliveries, each a length byte
// and that many bytes.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "config.hpp"
#include "controller/controller.hpp"
#include "fuzz_support.hpp"
#include "mapping.hpp"
#include "midi.hpp"

namespace {

using zembrad::config::Config;
using zembrad::mapping::Feedback;
using zembrad::mapping::Mapper;
using zembrad::midi::Parser;

// What the feedback queue hands on from `bytes`: one call per whole message.
void feed(Mapper& mapper, Parser& parser, std::span<const std::uint8_t> bytes, std::vector<Feedback>& items) {
    for (const std::uint8_t byte : bytes) {
        const auto message = parser.push(byte);
        if (message.empty()) continue;
        FUZZ_CHECK(message.size() <= zembrad::midi::SYSEX_LIMIT + 1, "a message of {} bytes", message.size());
        mapper.feedback(message, items);
    }
}

Config variant(std::uint8_t choice) {
    Config config = zembrad::config::Config::built_in();
    switch (choice % 4) {
        case 1:
            config.pads.base_note = 0;
            break;
        case 2:
            config.pads.base_note = 112;
            config.midi.channel = 16;
            break;
        case 3:
            config.buttons.clear();
            break;
        default:
            break;
    }
    return config;
}

// The item list is the caller's: feedback appends and never clears.
const Feedback SENTINEL{Feedback::Pad{15, 99}};

void check_items(const Config& config, const std::vector<Feedback>& items) {
    FUZZ_CHECK(!items.empty() && items.front() == SENTINEL, "feedback cleared or rewrote the caller's list");
    std::set<std::uint8_t> bits_with_cc;
    for (const auto& [name, cc] : config.buttons)
        bits_with_cc.insert(controller::Button::from_name(name)->bit());
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (const auto* pad = std::get_if<Feedback::Pad>(&items[i].item)) {
            FUZZ_CHECK(pad->slot < controller::PAD_COUNT, "pad feedback for slot {}", pad->slot);
            FUZZ_CHECK(pad->velocity <= 127, "pad feedback level {}", pad->velocity);
        } else {
            const auto& button = std::get<Feedback::Button>(items[i].item);
            FUZZ_CHECK(button.value <= 127, "button {} brightness {}", button.button.name(), button.value);
            FUZZ_CHECK(bits_with_cc.contains(button.button.bit()), "feedback for {}, which has no CC",
                       button.button.name());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in({data, size});
    const Config config = variant(in.byte());

    Mapper split(config);
    Mapper bytewise(config);
    Mapper raw(config);
    Parser split_parser;
    Parser bytewise_parser;
    std::vector<Feedback> split_items{SENTINEL};
    std::vector<Feedback> bytewise_items{SENTINEL};
    std::vector<Feedback> raw_items{SENTINEL};
    std::vector<std::uint8_t> stream;

    while (!in.empty()) {
        const auto delivery = in.take(in.byte());
        feed(split, split_parser, delivery, split_items);
        raw.feedback(delivery, raw_items);
        stream.insert(stream.end(), delivery.begin(), delivery.end());
    }
    // Byte by byte: the parser's state must carry every message across calls.
    for (const std::uint8_t byte : stream)
        feed(bytewise, bytewise_parser, std::span(&byte, 1), bytewise_items);

    check_items(config, split_items);
    check_items(config, raw_items);
    FUZZ_CHECK(split_items == bytewise_items, "{} items in pieces, {} byte by byte, from {}",
               split_items.size(), bytewise_items.size(), fuzz::hex(stream));

    // Whatever came before, a complete Note On for pad 1 is understood: a status
    // byte always starts a fresh message.
    const std::uint8_t note = config.pads.base_note;
    const std::uint8_t note_on[] = {0x90, note, 0x7F};
    const std::size_t before = split_items.size();
    feed(split, split_parser, note_on, split_items);
    const Feedback pad_1_lit{Feedback::Pad{.slot = controller::pad_number_to_slot(1), .velocity = 127}};
    FUZZ_CHECK(split_items.size() == before + 1 && split_items.back() == pad_1_lit,
               "a Note On for pad 1 after {} was not understood", fuzz::hex(stream));
    check_items(config, split_items);
    return 0;
}
