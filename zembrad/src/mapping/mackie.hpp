// The Mackie Control mode: button actions, handshake and LED feedback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "feedback.hpp"
#include "mackie_functions.hpp"
#include "midi.hpp"

namespace zembrad::mackie {

// A press and release of Mackie Control button `note`.
void tap(std::uint8_t note, std::vector<std::uint8_t>& out);

// What a line handed to the sink is, so the run can hold back the lines that a DAW
// can repeat at will.
enum class Line : std::uint8_t {
    QueryAnswered,  // "Mackie Control: el DAW envió la consulta …; respondida."
    Unhandled,      // "Mackie Control: sysex sin atender: …" (at most 12 a run)
    Debug,          // "[debug] DAW → LED …"
};

// Where diagnostic and debug lines go; each call is one whole line with its line
// feed. A sink may take the line's kind too, or the line alone. The caller chooses
// where lines end up (the run writes them to standard error); an empty sink drops
// them.
class Sink {
public:
    Sink() = default;
    template <typename F>
        requires std::is_invocable_v<F&, Line, std::string_view> || std::is_invocable_v<F&, std::string_view>
    Sink(F sink) {  // NOLINT: implicit, so any callable serves as a sink
        if constexpr (std::is_invocable_v<F&, Line, std::string_view>) {
            sink_ = std::move(sink);
        } else {
            sink_ = [sink = std::move(sink)](Line, std::string_view line) mutable { sink(line); };
        }
    }

    void operator()(Line kind, std::string_view line) const {
        if (sink_) sink_(kind, line);
    }
    explicit operator bool() const { return static_cast<bool>(sink_); }

private:
    std::function<void(Line, std::string_view)> sink_;
};
inline constexpr std::uint32_t UNHANDLED_LIMIT = 12;
// A queued handshake reply: one of the three constant answers, so that queueing one,
// even in a storm of queries, never allocates.
using Reply = std::span<const std::uint8_t>;
// Room for the replies of one pass of a storm (a pass reads at most 2 KiB of 7-byte
// queries); the list keeps it when it is emptied.
inline constexpr std::size_t REPLY_ROOM = 512;

class Mackie {
public:
    // From validated [logic] settings. With `debug` (the run's debug switch), the
    // DAW's LED messages go to the sink as debug lines, and the session shows what
    // it sends on this port.
    explicit Mackie(const config::Logic& logic, Sink sink, bool debug = false);

    // Returns whether this mode took the event; appends its messages to `out`.
    bool button_event(const controller::ButtonEvent& event, bool shift, std::vector<std::uint8_t>& out);
    // One whole message from the DAW on the Mackie Control port, as midi::Parser cuts
    // it (the feedback queue does): a note message or a system-exclusive message.
    void feedback(std::span<const std::uint8_t> message, std::vector<mapping::Feedback>& items);
    // Reports an unanswered system-exclusive message, at most 12 times a run.
    void log_unhandled(std::span<const std::uint8_t> message);

    // Queued handshake replies; the caller sends them and clears the list.
    std::vector<Reply>& replies() { return replies_; }

    bool debug() const { return debug_; }
    bool playing() const { return playing_; }
    bool recording() const { return recording_; }
    std::optional<std::uint8_t> selected() const { return selected_; }

private:
    // A button whose press this mode took, with the note that press left sounding, if any.
    struct Held {
        bool taken = false;
        std::optional<std::uint8_t> note;
    };

    void handle_sysex(std::span<const std::uint8_t> message);
    void handle_note(const midi::Message& message, std::vector<mapping::Feedback>& items);
    std::optional<std::uint8_t> press(Function function, std::vector<std::uint8_t>& out);

    // Tables indexed by button bit or by note number, so that events never allocate.
    std::array<std::optional<Function>, 32> buttons_{};
    std::array<std::optional<Function>, 32> shift_buttons_{};
    std::array<std::optional<controller::Button>, 128> led_buttons_{};
    std::vector<std::pair<controller::Button, Function>> strip_functions_;
    std::array<Held, 32> held_{};
    std::array<bool, 32> strip_leds_{};
    std::optional<std::uint8_t> selected_;
    bool playing_ = false;
    bool recording_ = false;
    bool encoder_jog_ = false;
    bool debug_ = false;
    std::vector<Reply> replies_;
    std::uint32_t unhandled_logged_ = 0;
    Sink sink_;
};

}  // namespace zembrad::mackie
