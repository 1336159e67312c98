// Controller input, as the session reads it: report bytes through parse_input into
// the button and pad trackers, and their events through the mapper into MIDI.
// Checks that decoding agrees with the report layout, that every strike is closed
// by exactly one release (no note may hang, also across a disconnect), that button
// and encoder events follow the button word, and that the MIDI sent is well formed
// and leaves no note, button CC or channel pressure behind once all is released.
//
// Input: one flags byte (bit 0: pad settings from the next 11 bytes instead of
// the built-in configuration; bits 1-2: aftertouch poly, channel, off, poly;
// bit 3: base note 112 on channel 16 instead of the built-in 36 on channel 1),
// then operations, each a tag byte and its operand:
//   tag % 4 == 0  raw report: a length byte and that many bytes, as read from USB
//   tag % 4 == 1  button report built from 4 word bytes and an encoder byte
//   tag % 4 == 2  pad report built from 1 or 2 frames (bit 2); bit 3 picks one byte
//                 per pad (coarse) or two (any 12-bit value); each frame starts with
//                 a byte that orders the slots
//   tag % 4 == 3  the controller goes away: release_all
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "controller/controller.hpp"
#include "controller/pads.hpp"
#include "fuzz_support.hpp"
#include "mapping.hpp"

namespace {

using controller::ButtonEvent;
using controller::Frame;
using controller::PAD_COUNT;
using controller::PadEvent;
using controller::PadSettings;
using zembrad::config::Aftertouch;
using zembrad::config::Config;

// Sixteen slots of two bytes each, so a report with its id byte is 33 bytes for one frame and 65
// for two.
constexpr std::size_t FRAME_BYTES = 32;

Config config_from_flags(std::uint8_t flags) {
    Config config = zembrad::config::Config::built_in();
    // One entry for each value of the two flag bits, so the index cannot leave the table. Flags
    // 0x02 give index 1, channel pressure.
    constexpr std::array<Aftertouch, 4> MODES = {Aftertouch::Poly, Aftertouch::Channel, Aftertouch::Off,
                                                 Aftertouch::Poly};
    config.pads.aftertouch = MODES[(flags >> 1) & 3];
    if (flags & 8) {
        // The highest base the configuration check accepts: slot 15 then plays 112 + 15 = 127, the
        // last MIDI note.
        config.pads.base_note = 112;
        config.midi.channel = 16;
    }
    return config;
}

// Settings anywhere in the range the configuration check lets through:
// off < on <= 4095, full > on, a finite curve above 0.
PadSettings settings_from_bytes(fuzz::Reader& in) {
    PadSettings settings;
    // The 1 added keeps the on-threshold in 1..4095, and the next line needs that because it
    // divides by it. The thresholds have to be drawn in this order, as each one bounds the next.
    settings.on_threshold = static_cast<std::uint16_t>(1 + in.u16() % 4095);
    // Lies in 0..on-1. With 0 no reading is below the off-threshold, so a struck pad then sounds
    // until release_all closes it.
    settings.off_threshold = static_cast<std::uint16_t>(in.u16() % settings.on_threshold);
    // The largest result is on + 1 + (65534 - on) = 65535, so the cast loses nothing. With on at
    // 4095 the range is 4096..65535.
    settings.full_scale =
        static_cast<std::uint16_t>(settings.on_threshold + 1 + in.u16() % (65535 - settings.on_threshold));
    const std::uint32_t bits = in.u32() & 0x7FFF'FFFFu;  // sign cleared
    const float curve = std::bit_cast<float>(bits);
    // Infinity, NaN and zero fall back to 2.5. Very small and very large finite curves stay in,
    // since the configuration check accepts them too.
    settings.velocity_curve = std::isfinite(curve) && curve > 0.0f ? curve : 2.5f;
    settings.attack_scans = in.byte();
    // Gives a step of 0..8. With 0 a pressure event may even repeat the last value, which the step
    // check in check_pad_events lets pass.
    settings.aftertouch_step = static_cast<std::uint8_t>(in.byte() % 9);
    return settings;
}

// Independent decoding of one pad frame: every slot named exactly once, or nothing.
std::optional<Frame> expected_frame(std::span<const std::uint8_t> words) {
    Frame frame{};
    std::array<bool, PAD_COUNT> named{};
    for (std::size_t j = 0; j < PAD_COUNT; ++j) {
        // Low byte first; the top four bits are the slot and the other twelve the pressure. Bytes
        // 34 52 give 0x5234: slot 5, pressure 0x234.
        const unsigned word = words[2 * j] | (words[2 * j + 1] << 8);
        const unsigned slot = word >> 12;
        // Sixteen words have sixteen slots to name, so a slot named twice means another is
        // missing. Refusing repeats is therefore enough to prove that the frame is complete.
        if (named[slot]) return std::nullopt;
        named[slot] = true;
        frame[slot] = static_cast<std::uint16_t>(word & 0x0FFF);
    }
    return frame;
}

// Works out from the id byte and the length alone which kind of report parse_input must return,
// then compares its contents. A known id with too few bytes falls through to the last check: five
// bytes starting with 0x01 must come back as UnknownReport.
void check_decoding(std::span<const std::uint8_t> bytes, const controller::InputReport& report) {
    if (bytes.empty()) {
        FUZZ_CHECK(std::holds_alternative<controller::EmptyReport>(report),
                   "an empty read is not EmptyReport");
        return;
    }
    if (bytes[0] == 0x01 && bytes.size() >= 6) {
        const auto* state = std::get_if<controller::ButtonState>(&report);
        FUZZ_CHECK(state != nullptr, "button report not decoded: {}", fuzz::hex(bytes));
        // The top byte is widened before its shift, because as a promoted int its high bit would
        // land in the sign bit.
        const std::uint32_t bits =
            bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) | (std::uint32_t{bytes[4]} << 24);
        FUZZ_CHECK(state->bits == bits, "button word {:08x}, report says {:08x}", state->bits, bits);
        // Only the low four bits hold the encoder position; whatever the upper four contain must
        // not show up in the result.
        FUZZ_CHECK(state->encoder == (bytes[5] & 0x0F), "encoder {} from byte {:02x}", state->encoder,
                   bytes[5]);
        return;
    }
    if (bytes[0] == 0x20 && bytes.size() >= 1 + FRAME_BYTES) {
        const auto* pads = std::get_if<controller::PadFrames>(&report);
        FUZZ_CHECK(pads != nullptr, "pad report not decoded: {}", fuzz::hex(bytes));
        std::vector<Frame> wanted;
        // Counts whole frames only: 33 to 64 bytes hold one, 65 or more hold two, and bytes after
        // the last whole frame are ignored.
        for (std::size_t k = 0; k < 2 && 1 + FRAME_BYTES * (k + 1) <= bytes.size(); ++k) {
            // A malformed frame is dropped and the next one moves up. If the first is bad and the
            // second good, the report must have a count of 1 with the second frame at index 0. If
            // both are bad it is still a PadFrames, with a count of 0.
            if (auto frame = expected_frame(bytes.subspan(1 + FRAME_BYTES * k, FRAME_BYTES)))
                wanted.push_back(*frame);
        }
        FUZZ_CHECK(pads->count == wanted.size(), "{} frames accepted, {} well-formed", pads->count,
                   wanted.size());
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            FUZZ_CHECK(pads->frames[k] == wanted[k], "frame {} decoded wrongly from {}", k, fuzz::hex(bytes));
        }
        for (std::size_t k = wanted.size(); k < pads->frames.size(); ++k) {
            FUZZ_CHECK(pads->frames[k] == Frame{}, "unused frame {} is not clear", k);
        }
        return;
    }
    const auto* unknown = std::get_if<controller::UnknownReport>(&report);
    FUZZ_CHECK(unknown != nullptr && unknown->report_id == bytes[0] && unknown->length == bytes.size(),
               "report not typed as unknown: {}", fuzz::hex(bytes));
}

// What the trackers have told the DAW so far, checked event by event.
class Model {
public:
    Model(const Config& config, const PadSettings& settings)
        : config_(config), settings_(settings), pads_(settings), mapper_(config) {
        // Lets to_midi tell a CC that belongs to a button from a stray one. The CC is used as an
        // index, so it has to be at most 127.
        for (const auto& [name, cc] : config.buttons) button_ccs_[cc] = true;
    }

    // The check has to run before to_midi, which empties the event lists.
    void buttons(std::uint32_t bits, std::uint8_t encoder) {
        events_.clear();
        buttons_.update(bits, encoder, events_);
        check_button_events(bits, encoder);
        to_midi();
    }

    // Same order as buttons(): the tracker's events are compared with the frame first, then turned
    // into MIDI and dropped.
    void pads(const Frame& frame) {
        pad_events_.clear();
        pads_.update(frame, pad_events_);
        check_pad_events(frame);
        to_midi();
    }

    // The controller went away: every open strike and every held button is closed
    // exactly once, and the trackers start afresh.
    void disconnect() {
        pad_events_.clear();
        pads_.release_all(pad_events_);
        // Moves on only for sounding slots, so releases must come in slot order without gaps. With
        // slots 2 and 9 sounding, exactly two events are accepted, 2 and then 9; a surplus event
        // shows up in the count after the loop.
        std::size_t next = 0;
        for (std::size_t slot = 0; slot < PAD_COUNT; ++slot) {
            if (!sounding_[slot]) continue;
            FUZZ_CHECK(next < pad_events_.size(), "release_all left slot {} sounding", slot);
            const PadEvent& event = pad_events_[next++];
            FUZZ_CHECK(event.kind == PadEvent::Kind::Release && event.slot == slot,
                       "release_all: event {} is not the release of slot {}", next - 1, slot);
        }
        FUZZ_CHECK(next == pad_events_.size(), "release_all sent {} events for {} sounding pads",
                   pad_events_.size(), next);
        FUZZ_CHECK(pads_.last_raw() == Frame{}, "release_all kept raw pressure");
        sounding_.fill(false);
        // Presses are counted afresh after a reconnect, so scans from before the disconnect do not
        // shorten the attack window.
        above_on_.fill(0);

        events_.clear();
        buttons_.release_all(events_);
        std::size_t released = 0;
        for (const controller::Button button : controller::ALL_BUTTONS) {
            // held_ has no unknown bits, so release_all must send nothing for them even if they
            // were set in the last word.
            if (!((held_ >> button.bit()) & 1u)) continue;
            FUZZ_CHECK(
                released < events_.size() && events_[released] == ButtonEvent{controller::Released{button}},
                "release_all: {} not released in bit order", button.name());
            ++released;
        }
        FUZZ_CHECK(released == events_.size(), "release_all sent {} events for {} held buttons",
                   events_.size(), released);
        FUZZ_CHECK(buttons_.last_bits() == 0, "release_all kept the button word");
        held_ = 0;
        // The next report is compared with an empty word, so a button still down then has to be
        // reported as pressed again.
        word_ = 0;
        // The next encoder position is a new baseline and must not produce a turn.
        encoder_.reset();

        // The releases go to the DAW like any other events; then nothing may sound.
        to_midi();
        for (std::size_t note = 0; note < sounding_notes_.size(); ++note) {
            FUZZ_CHECK(!sounding_notes_[note], "note {} left sounding", note);
        }
        for (std::size_t cc = 0; cc < cc_down_.size(); ++cc) {
            FUZZ_CHECK(!cc_down_[cc], "button CC {} left at 127", cc);
        }
        // In the other aftertouch modes this stays 0 from the start, because to_midi refuses
        // channel pressure there.
        FUZZ_CHECK(channel_pressure_ == 0, "channel pressure left at {}", channel_pressure_);
    }

private:
    // Passes the events of the last update to the mapper and checks every message:
    // well formed, on the configured channel, and consistent with what sounds.
    void to_midi() {
        midi_.clear();
        // The mapper appends to one buffer, pads before buttons. Only disconnect() can bring both
        // kinds of event in one call.
        for (const PadEvent& event : pad_events_) mapper_.pad_event(event, midi_);
        for (const ButtonEvent& event : events_) mapper_.button_event(event, midi_);
        // Both lists must be emptied here: buttons() and pads() each clear only their own, so
        // leftovers of the other kind would be sent a second time.
        pad_events_.clear();
        events_.clear();

        // Channels count from 1 in the configuration and from 0 in the status byte: channel 16
        // becomes 15, and its Note On is 0x9F.
        const std::uint8_t channel = config_.midi.channel - 1;
        const unsigned base = config_.pads.base_note;
        for (std::size_t i = 0; i < midi_.size();) {
            const std::uint8_t status = midi_[i];
            // Channel pressure has one data byte; the other kinds accepted below have two.
            const std::size_t length = (status & 0xF0) == 0xD0 ? 2 : 3;
            // The length is checked here, before the data bytes are read, so a truncated last
            // message is reported and not read past its end.
            FUZZ_CHECK(status >= 0x80 && (status & 0x0F) == channel && i + length <= midi_.size(),
                       "bad message at {} in {}", i, fuzz::hex(midi_));
            for (std::size_t k = 1; k < length; ++k) {
                // Besides being a MIDI rule, this keeps the data bytes within the 128-entry tables
                // they index below.
                FUZZ_CHECK(midi_[i + k] < 0x80, "data byte {:02x} in {}", midi_[i + k], fuzz::hex(midi_));
            }
            const std::uint8_t data1 = midi_[i + 1];
            const std::uint8_t data2 = length == 3 ? midi_[i + 2] : 0;
            switch (status & 0xF0) {
                case 0x90:
                    FUZZ_CHECK(data1 >= base && data1 <= base + 15, "note {} outside the pads", data1);
                    // MIDI receivers take a Note On with velocity 0 as a Note Off, so the strike
                    // would be lost.
                    FUZZ_CHECK(data2 >= 1, "Note On with velocity 0");
                    FUZZ_CHECK(!sounding_notes_[data1], "note {} on twice", data1);
                    sounding_notes_[data1] = true;
                    break;
                case 0x80:
                    FUZZ_CHECK(sounding_notes_[data1], "Note Off for silent note {}", data1);
                    sounding_notes_[data1] = false;
                    break;
                case 0xA0:
                    FUZZ_CHECK(config_.pads.aftertouch == Aftertouch::Poly, "poly pressure in another mode");
                    // The note must already be on at this point in the buffer, so pressure may not
                    // come ahead of its Note On.
                    FUZZ_CHECK(sounding_notes_[data1] && data2 >= 1, "poly pressure {} on note {}", data2,
                               data1);
                    break;
                case 0xD0:
                    FUZZ_CHECK(config_.pads.aftertouch == Aftertouch::Channel,
                               "channel pressure in another mode");
                    // Only changes may be sent. The value starts at 0, so a first message of 0
                    // also counts as a repeat.
                    FUZZ_CHECK(data1 != channel_pressure_, "channel pressure {} repeated", data1);
                    channel_pressure_ = data1;
                    break;
                case 0xB0:
                    if (data1 == config_.encoder.cc) {
                        // Relative steps: 0x01 is one step up and 0x7F is -1 in seven bits. They
                        // leave cc_down_ alone, since the encoder has no state to release.
                        FUZZ_CHECK(data2 == 0x01 || data2 == 0x7F, "encoder step {}", data2);
                    } else {
                        FUZZ_CHECK(button_ccs_[data1], "CC {} belongs to no button", data1);
                        // The first half demands a real change, 127 only while up and 0 only while
                        // down; the second rules out values in between.
                        FUZZ_CHECK((data2 == 0x7F) != cc_down_[data1] && (data2 == 0x7F || data2 == 0x00),
                                   "button CC {} sent {} while {}", data1, data2,
                                   cc_down_[data1] ? "down" : "up");
                        cc_down_[data1] = data2 == 0x7F;
                    }
                    break;
                default:
                    FUZZ_CHECK(false, "unexpected message {}", fuzz::hex(midi_));
            }
            i += length;
        }
        // Channel pressure follows the hardest-pressed pad, and is 0 when none sounds.
        if (config_.pads.aftertouch == Aftertouch::Channel &&
            std::ranges::none_of(sounding_notes_, std::identity{})) {
            // Checked after the whole buffer, so the last Note Off and the pressure message of 0
            // may come in either order.
            FUZZ_CHECK(channel_pressure_ == 0, "channel pressure {} with every pad up", channel_pressure_);
        }
    }

    // Compares the events with the difference between the last word and this one. From 0x5 to 0x6
    // the difference is 0x3, so bit 0 must be released and then bit 1 pressed.
    void check_button_events(std::uint32_t bits, std::uint8_t encoder) {
        const std::uint32_t changed = word_ ^ bits;
        std::uint32_t reported = 0;
        int previous_bit = -1;
        std::optional<int> turn;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            const ButtonEvent& event = events_[i];
            // A turn must be the last event, which also limits a report to one turn.
            FUZZ_CHECK(!turn, "an event follows the encoder turn");
            int bit = -1;
            bool down = false;
            if (const auto* pressed = std::get_if<controller::Pressed>(&event)) {
                bit = pressed->button.bit();
                down = true;
                FUZZ_CHECK(!((held_ >> bit) & 1u), "{} pressed twice", pressed->button.name());
                // held_ is built from the events and word_ from the reports, so a lost or doubled
                // event cannot hide behind a correct word.
                held_ |= 1u << bit;
            } else if (const auto* released = std::get_if<controller::Released>(&event)) {
                bit = released->button.bit();
                FUZZ_CHECK((held_ >> bit) & 1u, "{} released while up", released->button.name());
                held_ &= ~(1u << bit);
            } else if (const auto* unknown = std::get_if<controller::UnknownBit>(&event)) {
                bit = unknown->bit;
                down = unknown->pressed;
                // These bits have no button, so they count as reported changes but do not enter
                // held_.
                FUZZ_CHECK(bit >= 8 && bit <= 10, "UnknownBit for bit {}", bit);
            } else {
                const auto delta = std::get<controller::EncoderTurn>(event).delta;
                // Sixteen positions allow a move to be read either way round; the shorter way
                // counts, and a move of exactly eight is taken as +8.
                FUZZ_CHECK(delta >= -7 && delta <= 8 && delta != 0, "encoder delta {}", delta);
                turn = delta;
                continue;
            }
            // Strictly rising bits mean that no bit can have two events in one report.
            FUZZ_CHECK(bit > previous_bit, "bit {} after bit {}", bit, previous_bit);
            FUZZ_CHECK((changed >> bit) & 1u, "event for unchanged bit {}", bit);
            FUZZ_CHECK(down == (((bits >> bit) & 1u) != 0), "bit {}: event says {}", bit, down);
            previous_bit = bit;
            reported |= 1u << bit;
        }
        // The loop only proves that each event was justified; this proves that no changed bit went
        // without one.
        FUZZ_CHECK(reported == changed, "changed bits {:08x}, events for {:08x}", changed, reported);
        FUZZ_CHECK(buttons_.last_bits() == bits, "tracker keeps {:08x} after {:08x}", buttons_.last_bits(),
                   bits);
        word_ = bits;

        const int position = encoder & 0x0F;
        if (!encoder_) {
            FUZZ_CHECK(!turn, "encoder turn without a baseline");
        } else {
            const int moved = (position - *encoder_) & 0x0F;
            // Equality modulo 16, together with the range of -7..8, leaves one possible turn. From
            // 15 to 1 the difference is -14, and only +2 fits.
            FUZZ_CHECK(((turn.value_or(0) - (position - *encoder_)) & 0x0F) == 0,
                       "turn {} for a move from {} to {}", turn.value_or(0), *encoder_, position);
            FUZZ_CHECK(turn.has_value() == (moved != 0), "turn reported for a move of {}", moved);
        }
        encoder_ = position;
    }

    // Goes over the events first, to see that each is allowed, then over all slots, to find events
    // that should have come and did not.
    void check_pad_events(const Frame& frame) {
        FUZZ_CHECK(pads_.last_raw() == frame, "last_raw is not the frame");
        // The release rule below applies to pads that sounded before this scan, so the state is
        // copied before the events change it.
        const std::array<bool, PAD_COUNT> sounded = sounding_;
        std::array<std::optional<PadEvent::Kind>, PAD_COUNT> kinds{};
        for (std::size_t i = 0; i < pad_events_.size(); ++i) {
            const PadEvent& event = pad_events_[i];
            const std::size_t s = event.slot;
            FUZZ_CHECK(s < PAD_COUNT, "slot {}", s);
            // One event per slot and scan: a pad cannot be struck and released, or struck and
            // pressed, in the same scan.
            FUZZ_CHECK(!kinds[s], "two events for slot {} in one scan", s);
            FUZZ_CHECK(i == 0 || s > pad_events_[i - 1].slot, "slot {} after slot {}", s,
                       pad_events_[i - 1].slot);
            kinds[s] = event.kind;
            const std::uint16_t v = frame[s];
            switch (event.kind) {
                case PadEvent::Kind::Hit:
                    FUZZ_CHECK(!sounding_[s], "slot {} struck twice without a release", s);
                    FUZZ_CHECK(event.value >= 1 && event.value <= 127, "velocity {}", event.value);
                    FUZZ_CHECK(v >= settings_.on_threshold, "strike at {} below on {}", v,
                               settings_.on_threshold);
                    sounding_[s] = true;
                    // The first pressure after a strike is measured from 0: with a step of 4, a
                    // value of 3 is too early and 4 is accepted.
                    last_pressure_[s] = 0;
                    break;
                case PadEvent::Kind::Pressure:
                    FUZZ_CHECK(sounding_[s], "pressure on silent slot {}", s);
                    FUZZ_CHECK(event.value >= 1 && event.value <= 127, "pressure {}", event.value);
                    FUZZ_CHECK(
                        std::abs(int{event.value} - int{last_pressure_[s]}) >= settings_.aftertouch_step,
                        "pressure {} after {}, step {}", event.value, last_pressure_[s],
                        settings_.aftertouch_step);
                    last_pressure_[s] = event.value;
                    break;
                case PadEvent::Kind::Release:
                    FUZZ_CHECK(sounding_[s], "release of silent slot {}", s);
                    sounding_[s] = false;
                    break;
            }
        }
        for (std::size_t s = 0; s < PAD_COUNT; ++s) {
            const std::uint16_t v = frame[s];
            // A sounding pad is released exactly when it falls below the off-threshold.
            if (sounded[s]) {
                const bool released = kinds[s] == PadEvent::Kind::Release;
                // Holds in both directions. With the off-threshold at 100, a reading of 100 keeps
                // the pad sounding and 99 must release it.
                FUZZ_CHECK(released == (v < settings_.off_threshold),
                           "sounding slot {} at {} (off {}): released {}", s, v, settings_.off_threshold,
                           released);
            }
            // A silent pad held at or above the on-threshold for the whole attack window
            // and one more scan has been struck: a firm press never goes unheard.
            above_on_[s] = v >= settings_.on_threshold ? above_on_[s] + 1 : 0;
            // With an attack of 3, three scans in a row may pass in silence but the fourth must
            // find the pad sounding; with 0 the first must. The count keeps rising while the pad
            // sounds, and a release clears it because off lies below on.
            FUZZ_CHECK(above_on_[s] <= std::size_t{settings_.attack_scans} || sounding_[s],
                       "slot {} pressed for {} scans (attack {}) without a strike", s, above_on_[s],
                       settings_.attack_scans);
        }
    }

    Config config_;
    // Kept apart from config_, since the tracker may run on settings drawn from the input while
    // the mapper works from the configuration.
    PadSettings settings_;
    controller::PadTracker pads_;
    zembrad::mapping::Mapper mapper_;
    controller::ButtonTracker buttons_;
    std::vector<PadEvent> pad_events_;
    std::vector<ButtonEvent> events_;

    // Indexed by slot and driven by tracker events, whereas sounding_notes_ is indexed by note and
    // driven by MIDI, so a fault can be placed in the tracker or in the mapper.
    std::array<bool, PAD_COUNT> sounding_{};
    std::array<std::uint8_t, PAD_COUNT> last_pressure_{};
    std::array<std::size_t, PAD_COUNT> above_on_{};
    std::uint32_t held_ = 0;  // buttons the DAW has seen go down and not up
    std::uint32_t word_ = 0;  // the last button word
    // Empty until the first button report and again after a disconnect.
    std::optional<int> encoder_;

    std::vector<std::uint8_t> midi_;
    std::array<bool, 128> button_ccs_{};
    std::array<bool, 128> sounding_notes_{};
    std::array<bool, 128> cc_down_{};
    std::uint8_t channel_pressure_ = 0;
};

// Feeds one report to the trackers the way the session does.
void deliver(Model& model, std::span<const std::uint8_t> bytes) {
    const auto report = controller::parse_input(bytes);
    // Decoding is checked before the model sees the result, so a decoding fault is not reported as
    // a tracker fault.
    check_decoding(bytes, report);
    if (const auto* state = std::get_if<controller::ButtonState>(&report)) {
        model.buttons(state->bits, state->encoder);
    } else if (const auto* pads = std::get_if<controller::PadFrames>(&report)) {
        // Two frames in one report are two scans in sequence, each with its own events. Empty and
        // unknown reports leave the model as it was.
        for (const Frame& frame : pads->as_slice()) model.pads(frame);
    }
}

// A well-formed pad report: word j of a frame names slot ((j + rotate) % 16) ^ flip.
std::vector<std::uint8_t> pad_report(fuzz::Reader& in, std::size_t frames, bool coarse,
                                     std::array<Frame, 2>& built) {
    std::vector<std::uint8_t> report{0x20};
    for (std::size_t k = 0; k < frames; ++k) {
        const std::uint8_t order = in.byte();
        for (std::size_t j = 0; j < PAD_COUNT; ++j) {
            // The high nibble rotates and the low nibble flips; both only reorder the sixteen
            // slots, so each is named once. With order 0x21, word 0 names (0 + 2) ^ 1 = 3 and word
            // 15 names 1 ^ 1 = 0.
            const std::size_t slot = ((j + (order >> 4)) % PAD_COUNT) ^ (order & 0x0F);
            std::uint16_t value = 0;
            if (coarse) {
                const std::uint8_t b = in.byte();
                // Spreads one byte over the full 12-bit range: 0 stays 0, 128 becomes 2056 and 255
                // becomes 4095.
                value = static_cast<std::uint16_t>(b * 16 + (b >> 4));
            } else {
                value = in.u16() & 0x0FFF;
            }
            built[k][slot] = value;
            // The value fits in twelve bits, so it cannot spill into the slot number. Slot 3 at
            // 0x234 becomes 0x3234, sent as 34 32.
            const auto word = static_cast<std::uint16_t>(value | (slot << 12));
            report.push_back(static_cast<std::uint8_t>(word & 0xFF));
            report.push_back(static_cast<std::uint8_t>(word >> 8));
        }
    }
    return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in({data, size});
    const std::uint8_t flags = in.byte();
    const Config config = config_from_flags(flags);
    // Read before the first operation, as these bytes come straight after the flags.
    const PadSettings settings =
        (flags & 1) ? settings_from_bytes(in) : zembrad::mapping::pad_settings(config.pads);
    Model model(config, settings);

    // Each round takes at least the tag byte, so the loop ends with the input.
    while (!in.empty()) {
        const std::uint8_t tag = in.byte();
        switch (tag % 4) {
            case 0:
                deliver(model, in.take(in.byte()));
                break;
            case 1: {
                std::array<std::uint8_t, 6> report{0x01};
                for (std::size_t i = 1; i < report.size(); ++i) report[i] = in.byte();
                deliver(model, report);
                break;
            }
            case 2: {
                std::array<Frame, 2> built{};
                // The frame count and the width use tag bits above the two that pick the
                // operation: tag 0x0E is a pad report with two coarse frames.
                const std::size_t frames = (tag & 4) ? 2 : 1;
                const auto report = pad_report(in, frames, (tag & 8) != 0, built);
                const auto decoded = controller::parse_input(report);
                const auto* pads = std::get_if<controller::PadFrames>(&decoded);
                // Stricter than check_decoding: the frames are known from building them, so a
                // mistake shared by both decoders would still be found.
                FUZZ_CHECK(pads != nullptr && pads->count == frames, "well-formed pad report refused: {}",
                           fuzz::hex(report));
                for (std::size_t k = 0; k < frames; ++k) {
                    FUZZ_CHECK(pads->frames[k] == built[k], "frame {} not decoded as built", k);
                }
                deliver(model, report);
                break;
            }
            default:
                model.disconnect();
                break;
        }
    }
    // Closes whatever the input left open, so every run ends with the hanging-note checks.
    // Straight after another disconnect it must produce no events.
    model.disconnect();
    return 0;
}
