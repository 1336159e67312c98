// DAW bytes on the Mackie Control port, delivered in pieces of any size and cut into
// whole messages by midi::Parser as the feedback queue cuts them, into
// Mackie::feedback, with the controller's button presses and encoder turns in between
// (the LED states that feedback sets decide what a press sends). Checks that the
// message under way stays bounded, that only the three replies of the handshake ever
// go out, each announced by its line, that at most 12 unanswered messages are
// reported, that button lights are only switched on or off, that a press leaves no
// Mackie Control note sounding once its button is up, and that pieces mean the same
// as the bytes delivered one at a time.
//
// Input: one flags byte (bit 0: debug lines on; bit 1: encoder_jog off), then
// operations, each a tag byte:
//   tag < 0x80           a delivery of `tag` bytes
//   tag & 0xC0 == 0x80   press or release the button of bit tag & 0x1F, with Shift
//                        held when bit 5 is set
//   tag & 0xC0 == 0xC0   turn the encoder by tag & 0x0F steps (9..15 turn left)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "fuzz_support.hpp"
#include "mackie.hpp"
#include "midi.hpp"

namespace {

using zembrad::config::Logic;
using zembrad::mackie::Mackie;
using zembrad::mapping::Feedback;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view ANSWERED = "Mackie Control: el DAW envió la consulta ";
constexpr std::string_view UNHANDLED = "Mackie Control: sysex sin atender: ";
constexpr std::string_view DEBUG = "[debug] DAW → LED  ";

const Bytes HEADER = {0xF0, 0x00, 0x00, 0x66, 0x14};
const Bytes CONFIRMATION = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x03, 'Z', 'E', 'M', 'B', 'R', 'A', 'D', 0xF7};
const Bytes VERSION = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x14, 'V', '3', '.', '0', '0', 0xF7};
const Bytes DEVICE_QUERY = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};

// The command byte a reply answers, or nothing when it is not one of the three.
std::optional<std::uint8_t> answered_command(std::span<const std::uint8_t> reply) {
    if (std::ranges::equal(reply, CONFIRMATION)) return 0x02;
    if (std::ranges::equal(reply, VERSION)) return 0x13;
    // The host connection query carries a fixed challenge of four data bytes.
    static std::optional<Bytes> first_query;
    const Bytes serial = {0x01, 'Z', 'E', 'M', 'B', 'R', 'A', 'D'};
    if (reply.size() != 18 || !std::equal(HEADER.begin(), HEADER.end(), reply.begin()) ||
        !std::equal(serial.begin(), serial.end(), reply.begin() + 5) || reply.back() != 0xF7) {
        return std::nullopt;
    }
    for (std::size_t i = 13; i < 17; ++i) {
        if (reply[i] >= 0x80) return std::nullopt;
    }
    if (!first_query) first_query = Bytes(reply.begin(), reply.end());
    if (!std::ranges::equal(reply, *first_query)) return std::nullopt;
    return 0x00;
}

// One side of the comparison: a Mackie and everything it has handed out.
struct Run {
    std::vector<std::string> lines;
    zembrad::midi::Parser parser;
    Mackie mackie;
    std::vector<Feedback> items;
    Bytes out;
    std::vector<Bytes> replies;
    std::size_t unhandled = 0;

    Run(const Logic& logic, bool debug)
        : mackie(logic, [this](std::string_view line) { lines.emplace_back(line); }, debug) {}

    void feedback(std::span<const std::uint8_t> bytes) {
        const std::size_t lines_before = lines.size();
        const std::size_t items_before = items.size();
        for (const std::uint8_t byte : bytes) {
            const auto message = parser.push(byte);
            if (!message.empty()) mackie.feedback(message, items);
        }
        FUZZ_CHECK(parser.sysex_size() <= zembrad::midi::SYSEX_LIMIT, "sysex buffer holds {} bytes",
                   parser.sysex_size());

        // Every reply the caller takes is announced by exactly one line, in order.
        auto& queued = mackie.replies();
        std::size_t next_reply = 0;
        for (std::size_t i = lines_before; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                       "not one whole line: {:?}", line);
            if (line.starts_with(UNHANDLED)) {
                ++unhandled;
                FUZZ_CHECK(unhandled <= zembrad::mackie::UNHANDLED_LIMIT,
                           "unanswered message reported {} times", unhandled);
                // At most 24 bytes, two digits each, the 0xF0 first.
                const std::size_t shown = line.size() - UNHANDLED.size();
                FUZZ_CHECK(line.substr(UNHANDLED.size(), 2) == "f0" && shown % 3 == 0 && shown / 3 <= 24,
                           "unanswered line {:?}", line);
            } else if (line.starts_with(ANSWERED)) {
                FUZZ_CHECK(next_reply < queued.size(), "answered line without a reply: {:?}", line);
                const auto command = answered_command(queued[next_reply]);
                FUZZ_CHECK(command.has_value(), "reply that is none of the three: {}",
                           fuzz::hex(queued[next_reply]));
                FUZZ_CHECK(line == fmt::format("{}{:02x} (modelo 14); respondida.\n", ANSWERED, *command),
                           "line {:?} for reply {}", line, fuzz::hex(queued[next_reply]));
                ++next_reply;
            } else {
                FUZZ_CHECK(mackie.debug() && line.starts_with(DEBUG), "unexpected line {:?}", line);
            }
        }
        FUZZ_CHECK(next_reply == queued.size(), "{} replies, {} announced", queued.size(), next_reply);
        for (const auto reply : queued) replies.emplace_back(reply.begin(), reply.end());
        queued.clear();

        for (std::size_t i = items_before; i < items.size(); ++i) {
            const auto* button = std::get_if<Feedback::Button>(&items[i].item);
            FUZZ_CHECK(button != nullptr, "Mackie feedback for a pad");
            FUZZ_CHECK(button->value == 0 || button->value == 127, "{} light at {}", button->button.name(),
                       button->value);
        }
    }

    bool button(const controller::ButtonEvent& event, bool shift) {
        const std::size_t before = out.size();
        const bool taken = mackie.button_event(event, shift, out);
        FUZZ_CHECK((out.size() - before) % 3 == 0, "{} bytes appended", out.size() - before);
        for (std::size_t i = before; i < out.size(); i += 3) {
            const std::span<const std::uint8_t> m(out.data() + i, 3);
            const bool press = m[0] == 0x90 && m[1] < 0x80 && (m[2] == 0x7F || m[2] == 0x00);
            const bool jog = m[0] == 0xB0 && m[1] == 0x3C && (m[2] == 0x01 || m[2] == 0x41);
            FUZZ_CHECK(press || jog, "message {} is not a Mackie Control button or jog step", fuzz::hex(m));
        }
        FUZZ_CHECK(taken || out.size() == before, "an event not taken sent {}", fuzz::hex(out));
        return taken;
    }
};

// How many presses of each note are still waiting for their release.
void check_notes_released(const Bytes& out) {
    std::array<int, 128> sounding{};
    for (std::size_t i = 0; i + 3 <= out.size(); i += 3) {
        if (out[i] != 0x90) continue;
        sounding[out[i + 1]] += out[i + 2] == 0x7F ? 1 : -1;
        FUZZ_CHECK(sounding[out[i + 1]] >= 0, "note {:02x} released more often than pressed", out[i + 1]);
    }
    for (std::size_t note = 0; note < sounding.size(); ++note) {
        FUZZ_CHECK(sounding[note] == 0, "note {:02x} left sounding with every button up", note);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in({data, size});
    const std::uint8_t flags = in.byte();
    const bool debug = (flags & 1) != 0;
    Logic logic = zembrad::config::Config::built_in().logic;
    if (flags & 2) logic.encoder_jog = false;

    Run split(logic, debug);
    Run bytewise(logic, debug);
    std::uint32_t down = 0;

    const auto button = [&](const controller::ButtonEvent& event, bool shift) {
        const bool taken = split.button(event, shift);
        FUZZ_CHECK(bytewise.button(event, shift) == taken && bytewise.out == split.out,
                   "the same event after the same bytes acted differently");
        return taken;
    };

    std::array<bool, 32> taken{};
    while (!in.empty()) {
        const std::uint8_t tag = in.byte();
        if (tag < 0x80) {
            const auto delivery = in.take(tag);
            split.feedback(delivery);
            for (const std::uint8_t byte : delivery) bytewise.feedback(std::span(&byte, 1));
        } else if ((tag & 0xC0) == 0x80) {
            const auto pressed = controller::Button::from_bit(tag & 0x1F);
            if (!pressed) continue;
            const std::uint8_t bit = pressed->bit();
            const bool shift = (tag & 0x20) != 0;
            if ((down >> bit) & 1u) {
                // A release goes back to whoever took the press, whatever Shift is now.
                FUZZ_CHECK(button(controller::Released{*pressed}, shift) == taken[bit],
                           "release of {} not taken like its press", pressed->name());
                down &= ~(1u << bit);
            } else {
                const bool mine = (shift && logic.shift_buttons.contains(std::string(pressed->name()))) ||
                                  logic.buttons.contains(std::string(pressed->name()));
                taken[bit] = button(controller::Pressed{*pressed}, shift);
                FUZZ_CHECK(taken[bit] == mine, "press of {} taken: {}", pressed->name(), taken[bit]);
                down |= 1u << bit;
            }
        } else {
            const int steps = tag & 0x0F;
            const int delta = steps == 0 ? 1 : steps <= 8 ? steps : steps - 16;
            const std::size_t before = split.out.size();
            const bool jog = button(controller::EncoderTurn{static_cast<std::int8_t>(delta)}, false);
            FUZZ_CHECK(jog == logic.encoder_jog, "encoder turn taken: {}", jog);
            FUZZ_CHECK(split.out.size() - before == (jog ? 3u * std::abs(delta) : 0u),
                       "{} steps sent {} bytes", delta, split.out.size() - before);
        }
    }

    for (const controller::Button b : controller::ALL_BUTTONS) {
        if ((down >> b.bit()) & 1u) button(controller::Released{b}, false);
    }
    check_notes_released(split.out);

    FUZZ_CHECK(split.items == bytewise.items, "{} items in pieces, {} byte by byte", split.items.size(),
               bytewise.items.size());
    FUZZ_CHECK(split.replies == bytewise.replies, "{} replies in pieces, {} byte by byte",
               split.replies.size(), bytewise.replies.size());
    FUZZ_CHECK(split.lines == bytewise.lines, "{} lines in pieces, {} byte by byte", split.lines.size(),
               bytewise.lines.size());
    FUZZ_CHECK(split.mackie.playing() == bytewise.mackie.playing() &&
                   split.mackie.recording() == bytewise.mackie.recording() &&
                   split.mackie.selected() == bytewise.mackie.selected(),
               "transport or selection differs between pieces and bytes");

    // Whatever came before, the DAW's next handshake is answered and its next
    // LED message is followed.
    const std::size_t replies_before = split.replies.size();
    split.feedback(DEVICE_QUERY);
    FUZZ_CHECK(split.replies.size() == replies_before + 1 && answered_command(split.replies.back()) == 0x00,
               "device query not answered after the input");
    const std::uint8_t play_on[] = {0x90, 0x5E, 0x7F};
    split.feedback(play_on);
    FUZZ_CHECK(split.mackie.playing(), "Play LED not followed after the input");
    return 0;
}
