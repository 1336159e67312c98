/*
 * Translates between controller buttons and the Mackie Control MIDI dialogue with a DAW. The
 * constructor turns the configured names into two button layers and a table of which button shows
 * which note's light. button_event then appends MIDI bytes for presses, releases and encoder
 * turns, while feedback reads what the DAW sends back. The two directions share state: the lights
 * the DAW reports set the playing, recording and selected-strip values that decide what the next
 * press sends. SysEx queries from the DAW are answered by queueing prepared replies.
 */
#include "mackie.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>

namespace zembrad::mackie {

namespace {

using Kind = Function::Kind;

using midi::CONTROL_CHANGE;
using midi::NOTE_OFF;
using midi::NOTE_ON;
using midi::SYSEX_END;
using midi::SYSEX_START;

// Mackie Control notes this mode sends or reads.
constexpr std::uint8_t REC_RDY_BASE = 0x00;
// Each base starts a bank of eight notes, one per strip, so the solo note of strip 3 is 0x08 + 3 =
// 0x0B.
constexpr std::uint8_t SOLO_BASE = 0x08;
constexpr std::uint8_t MUTE_BASE = 0x10;
constexpr std::uint8_t SELECT_BASE = 0x18;
constexpr std::uint8_t STRIP_COUNT = 8;
// Four banks (arm, solo, mute, select) of eight strips: notes 0x00 to 0x1F.
constexpr std::uint8_t STRIP_LED_COUNT = 32;
constexpr std::uint8_t SHIFT = 0x46;
constexpr std::uint8_t JOG_WHEEL = 0x3C;
constexpr std::uint8_t JOG_RIGHT = 0x01;
constexpr std::uint8_t JOG_LEFT = 0x41;

constexpr std::uint8_t PRESS = 0x7F;
constexpr std::uint8_t RELEASE = 0x00;
constexpr std::uint8_t LED_ON = 127;
constexpr std::uint8_t LED_OFF = 0;
// A Record LED at velocity 1 blinks: armed, but not yet recording.
constexpr std::uint8_t BLINK = 0x01;

// Manufacturer 00 00 66 (Mackie), model 14 (a main unit).
constexpr std::array<std::uint8_t, 5> HEADER = {SYSEX_START, 0x00, 0x00, 0x66, 0x14};
constexpr std::size_t MODEL_INDEX = 4;
constexpr std::size_t COMMAND_INDEX = 5;
// Five header bytes, one command byte and the closing SYSEX_END.
constexpr std::size_t MIN_QUERY_LENGTH = 7;

constexpr std::uint8_t DEVICE_QUERY = 0x00;
constexpr std::uint8_t HOST_CONNECTION_REPLY = 0x02;
constexpr std::uint8_t VERSION_REQUEST = 0x13;

constexpr std::size_t UNHANDLED_SHOWN_BYTES = 24;

// The DAW only echoes the challenge back; a fixed one is enough.
constexpr std::array<std::uint8_t, 4> CHALLENGE = {0x5A, 0x42, 0x52, 0x44};

// N must be the header's 5 bytes, the body and 1 end byte: the 12-byte body of the first query
// below gives 18. In these constants too small an N does not compile, but too large a one leaves
// zero bytes after SYSEX_END.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> reply(std::initializer_list<std::uint8_t> body) {
    std::array<std::uint8_t, N> bytes{};
    auto out = std::ranges::copy(HEADER, bytes.begin()).out;
    out = std::ranges::copy(body, out).out;
    *out = SYSEX_END;
    return bytes;
}

constexpr auto HOST_CONNECTION_QUERY = reply<18>(
    {0x01, 'Z', 'E', 'M', 'B', 'R', 'A', 'D', CHALLENGE[0], CHALLENGE[1], CHALLENGE[2], CHALLENGE[3]});
constexpr auto HOST_CONNECTION_CONFIRMATION = reply<14>({0x03, 'Z', 'E', 'M', 'B', 'R', 'A', 'D'});
constexpr auto VERSION_REPLY = reply<12>({0x14, 'V', '3', '.', '0', '0'});

void note_on(std::vector<std::uint8_t>& out, std::uint8_t note, std::uint8_t velocity) {
    out.push_back(NOTE_ON);
    out.push_back(note);
    out.push_back(velocity);
}

bool is_strip_function(Function function) {
    return function.kind == Kind::TrackMute || function.kind == Kind::TrackSolo ||
           function.kind == Kind::TrackArm;
}

// Every kind other than mute and solo gets the arm base, so callers must pass only strip
// functions.
std::uint8_t strip_base(Function function) {
    switch (function.kind) {
        case Kind::TrackMute:
            return MUTE_BASE;
        case Kind::TrackSolo:
            return SOLO_BASE;
        default:
            return REC_RDY_BASE;
    }
}

using Entries = std::vector<std::pair<controller::Button, Function>>;

// Validation has already rejected unknown names, so a failed lookup is a fault of the program.
Entries resolve(const std::map<std::string, std::string>& table,
                std::array<std::optional<Function>, 32>& layer) {
    // Fills the layer for lookup by button bit and also returns the pairs, in the map's order of
    // button names. That order decides ties: of two buttons in one layer with the same light note,
    // the later name gets the light.
    Entries entries;
    entries.reserve(table.size());
    for (const auto& [button_name, function_name] : table) {
        const auto button = controller::Button::from_name(button_name);
        const auto function = function_from_name(function_name);
        if (!button || !function) {
            config::validated_fault();
        }
        layer[button->bit()] = *function;
        entries.emplace_back(*button, *function);
    }
    return entries;
}

}  // namespace

// Both halves are note-on messages; velocity 0 is what marks the release. One tap is 6 bytes.
void tap(std::uint8_t note, std::vector<std::uint8_t>& out) {
    note_on(out, note, PRESS);
    note_on(out, note, RELEASE);
}

Mackie::Mackie(const config::Logic& logic, Sink sink, bool debug)
    : encoder_jog_(logic.encoder_jog), debug_(debug), sink_(std::move(sink)) {
    replies_.reserve(REPLY_ROOM);
    const Entries main_entries = resolve(logic.buttons, buttons_);
    const Entries shift_entries = resolve(logic.shift_buttons, shift_buttons_);

    // Shift layer first, so that a main-layer function wins a shared note and a button
    // shows the light of its main-layer function only.
    for (const auto& [button, function] : shift_entries) {
        if (const auto note = led_note(function)) {
            led_buttons_[*note] = button;
        }
    }
    for (const auto& [button, function] : main_entries) {
        if (const auto note = led_note(function)) {
            // Clears a light the button got from the shift layer. A button with Record on shift
            // and Play on main loses the Record entry and keeps only Play; one whose main function
            // has no light note keeps its shift light.
            for (auto& shown : led_buttons_) {
                if (shown && shown->bit() == button.bit()) {
                    shown.reset();
                }
            }
            led_buttons_[*note] = button;
        }
    }

    // Only main-layer strip functions are listed here, so one on the shift layer gets no light
    // through this list.
    for (const auto& entry : main_entries) {
        if (is_strip_function(entry.second)) {
            strip_functions_.push_back(entry);
        }
    }
}

// Returns true when the event was used here, even if it produced no bytes, and false when it is
// left to the caller.
bool Mackie::button_event(const controller::ButtonEvent& event, bool shift, std::vector<std::uint8_t>& out) {
    return std::visit(
        [&](const auto& e) -> bool {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, controller::Pressed>) {
                const std::size_t bit = e.button.bit();
                std::optional<Function> function = buttons_[bit];
                // With shift held, a button without a shift function falls back to its main one.
                if (shift && shift_buttons_[bit]) {
                    function = shift_buttons_[bit];
                }
                if (!function) {
                    return false;
                }
                // The press is marked as taken even when no note is left sounding, so that its
                // release is also consumed here instead of reaching the caller alone.
                held_[bit] = Held{.taken = true, .note = press(*function, out)};
                return true;
            } else if constexpr (std::is_same_v<T, controller::Released>) {
                // Release exactly what the press left sounding, whatever changed since.
                const Held held = std::exchange(held_[e.button.bit()], Held{});
                if (!held.taken) {
                    return false;
                }
                if (held.note) {
                    note_on(out, *held.note, RELEASE);
                }
                return true;
            } else if constexpr (std::is_same_v<T, controller::EncoderTurn>) {
                if (!encoder_jog_) {
                    return false;
                }
                const std::uint8_t value = e.delta > 0 ? JOG_RIGHT : JOG_LEFT;
                // Sends one message per step: a delta of -3 gives three JOG_LEFT messages, 9 bytes
                // in all. A delta of 0 sends nothing but still counts as used.
                for (int step = std::abs(int{e.delta}); step > 0; --step) {
                    out.push_back(CONTROL_CHANGE);
                    out.push_back(JOG_WHEEL);
                    out.push_back(value);
                }
                return true;
            } else {
                return false;
            }
        },
        event);
}

// Returns the note left sounding, which the button's release must end, or none when everything
// sent is already complete or nothing was sent.
std::optional<std::uint8_t> Mackie::press(Function function, std::vector<std::uint8_t>& out) {
    switch (function.kind) {
        case Kind::Note:
            note_on(out, function.note, PRESS);
            return function.note;
        case Kind::PlayStop: {
            // playing_ follows the DAW's Play light, not our own presses. A second press made
            // before that light changes therefore sends the same note again.
            const std::uint8_t note = playing_ ? STOP : PLAY;
            note_on(out, note, PRESS);
            return note;
        }
        case Kind::RecordToggle: {
            const std::uint8_t note = recording_ ? PLAY : RECORD;
            note_on(out, note, PRESS);
            return note;
        }
        case Kind::Restart:
            // Stop returns to the start; while playing, the first Stop only stops, so
            // a second Stop rewinds and Play carries on from there.
            tap(STOP, out);
            if (playing_) {
                tap(STOP, out);
                tap(PLAY, out);
            }
            return std::nullopt;
        case Kind::TrackMute:
        case Kind::TrackSolo:
        case Kind::TrackArm: {
            // Without a selected strip there is no note to compute, so nothing is sent.
            if (!selected_) {
                return std::nullopt;
            }
            const auto note = static_cast<std::uint8_t>(strip_base(function) + *selected_);
            note_on(out, note, PRESS);
            return note;
        }
        case Kind::TrackPrev:
            if (!selected_) {
                tap(SELECT_BASE, out);
            } else if (*selected_ == 0) {
                // Already at the left edge: move the window by one channel first, then select
                // strip 0, which by then shows the previous track. In the other order the old
                // track would be selected.
                tap(CHANNEL_LEFT, out);
                tap(SELECT_BASE, out);
            } else {
                tap(static_cast<std::uint8_t>(SELECT_BASE + *selected_ - 1), out);
            }
            return std::nullopt;
        case Kind::TrackNext:
            if (!selected_) {
                tap(SELECT_BASE, out);
            } else if (*selected_ + 1 == STRIP_COUNT) {
                // The mirror case at strip 7: after the move to the right, the last strip, note
                // 0x18 + 8 - 1 = 0x1F, is selected.
                tap(CHANNEL_RIGHT, out);
                tap(SELECT_BASE + STRIP_COUNT - 1, out);
            } else {
                tap(static_cast<std::uint8_t>(SELECT_BASE + *selected_ + 1), out);
            }
            return std::nullopt;
        case Kind::Redo:
            // Shift has to surround the Undo tap, and it is released here because the button's own
            // release will send nothing.
            note_on(out, SHIFT, PRESS);
            tap(UNDO, out);
            note_on(out, SHIFT, RELEASE);
            return std::nullopt;
    }
    return std::nullopt;
}

// A SysEx message without its end byte is dropped silently; anything else that does not parse as a
// channel message is ignored too.
void Mackie::feedback(std::span<const std::uint8_t> message, std::vector<mapping::Feedback>& items) {
    if (!message.empty() && message.front() == SYSEX_START) {
        if (message.size() >= 2 && message.back() == SYSEX_END) {
            handle_sysex(message);
        }
        return;
    }
    if (const auto channel = midi::channel_message(message)) {
        handle_note(*channel, items);
    }
}

void Mackie::handle_sysex(std::span<const std::uint8_t> message) {
    // The length test must come first, because taking the header's 5 bytes from a shorter message
    // would read past its end. A different model byte also fails the comparison and is logged, not
    // answered.
    if (message.size() < MIN_QUERY_LENGTH || !std::ranges::equal(message.first(HEADER.size()), HEADER)) {
        log_unhandled(message);
        return;
    }
    const std::uint8_t command = message[COMMAND_INDEX];
    // Points into the constant replies above, which live as long as the program, so the span stays
    // valid after this call.
    std::span<const std::uint8_t> answer;
    switch (command) {
        case DEVICE_QUERY:
            answer = HOST_CONNECTION_QUERY;
            break;
        case HOST_CONNECTION_REPLY:
            answer = HOST_CONNECTION_CONFIRMATION;
            break;
        case VERSION_REQUEST:
            answer = VERSION_REPLY;
            break;
        default:
            log_unhandled(message);
            return;
    }
    fmt::memory_buffer line;  // no heap for a line that a storm of queries repeats
    fmt::format_to(std::back_inserter(line),
                   "Mackie Control: el DAW envió la consulta {:02x} (modelo {:02x}); respondida.\n", command,
                   message[MODEL_INDEX]);
    sink_(Line::QueryAnswered, {line.data(), line.size()});
    replies_.push_back(answer);
}

void Mackie::log_unhandled(std::span<const std::uint8_t> message) {
    // The counter stops at the limit, so later unknown messages from a talkative DAW stay out of
    // the log for the rest of this object's life.
    if (unhandled_logged_ >= UNHANDLED_LIMIT) {
        return;
    }
    ++unhandled_logged_;
    std::string line = "Mackie Control: sysex sin atender: ";
    const auto shown = message.first(std::min(message.size(), UNHANDLED_SHOWN_BYTES));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        fmt::format_to(std::back_inserter(line), "{}{:02x}", i == 0 ? "" : " ", shown[i]);
    }
    line += '\n';
    sink_(Line::Unhandled, line);
}

void Mackie::handle_note(const midi::Message& message, std::vector<mapping::Feedback>& items) {
    if (message.kind != NOTE_ON && message.kind != NOTE_OFF) {
        return;
    }
    const std::uint8_t note = message.data1;
    const std::uint8_t velocity = message.data2;
    // MIDI lets a note-on with velocity 0 stand for a note-off, so both mean that the light is
    // dark.
    const bool lit = message.kind == NOTE_ON && velocity != 0;

    if (debug_) {
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), "[debug] DAW → LED  {:02x} {:02x} {:02x}\n",
                       message.kind | message.channel, note, velocity);
        sink_(Line::Debug, {line.data(), line.size()});
    }

    if (note == PLAY) {
        playing_ = lit;
    } else if (note == RECORD) {
        // A blinking light does not count as recording, so RecordToggle sends RECORD again in that
        // state, not PLAY.
        recording_ = lit && velocity != BLINK;
    }

    if (const auto button = led_buttons_[note]) {
        items.push_back({mapping::Feedback::Button{*button, lit ? LED_ON : LED_OFF}});
    }

    if (note >= STRIP_LED_COUNT) {
        return;
    }
    strip_leds_[note] = lit;
    // The selection is worked out afresh from the stored lights, and the lowest lit strip wins.
    // When the DAW moves from strip 2 to 5 and lights 0x1D before clearing 0x1A, strip 2 stays
    // selected until the second message; in the other order there is briefly no selection.
    selected_.reset();
    for (std::uint8_t strip = 0; strip < STRIP_COUNT; ++strip) {
        if (strip_leds_[SELECT_BASE + strip]) {
            selected_ = strip;
            break;
        }
    }
    // Every strip LED message refreshes the strip-function buttons, so they always show the
    // selected track and go dark when none is selected.
    for (const auto& [button, function] : strip_functions_) {
        std::uint8_t value = LED_OFF;
        // With strip 2 selected, a mute button shows light 0x10 + 2 = 0x12.
        if (selected_ && strip_leds_[strip_base(function) + *selected_]) {
            value = LED_ON;
        }
        items.push_back({mapping::Feedback::Button{button, value}});
    }
}

}  // namespace zembrad::mackie
