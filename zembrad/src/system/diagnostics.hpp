// The run's diagnostic lines: best-effort writes, and a limit on the lines that a
// peer or the controller can make the driver repeat at will.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zembrad::diagnostics {

// Hands one line for standard error to the run's line queue (streams::run_lines),
// which writes it whole with one write call; before the run starts the queue's
// thread, the line is written at once. Diagnostics are best effort: a failed write,
// or a queue full behind a blocked stream, loses that line and nothing else.
void write_stderr(std::string_view line) noexcept;

// Formats a line without touching the heap (short lines) and writes it to standard error.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    write_stderr({line.data(), line.size()});
}

// Lets one kind of line through now and then. The first line goes out; while more
// come, they are only counted, and once a period has passed since the last line or
// summary written, the count is due as one summary. After a quiet period the next
// line goes out again as it is. Time is given by the caller, so this is pure.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration PERIOD = std::chrono::seconds(10);

    // Whether a line (standing for `count` occurrences) may be written at `now`;
    // when not, the occurrences are held back and counted.
    bool admit(Clock::time_point now, std::uint64_t count = 1);
    // The occurrences held back, when a summary of them is due at `now` (the period
    // then starts again); 0 when none is due.
    std::uint64_t due(Clock::time_point now);
    // Every occurrence still held back, due or not (the run is ending).
    std::uint64_t take_held();

    std::uint64_t held() const { return held_; }

private:
    std::optional<Clock::time_point> last_written_;
    std::uint64_t held_ = 0;
};

// The repeated lines of a run, each kind with its own limiter.
enum class Repeated : std::uint8_t {
    UnknownButtonBit,  // "bit de botón desconocido: …"
    QueryAnswered,     // "Mackie Control: el DAW envió la consulta …; respondida."
    ReplyFailed,       // "No se pudo responder al saludo de Mackie Control: …"
};
inline constexpr std::size_t REPEATED_KINDS = 3;

// Where MIDI messages were lost; each port has a limiter of its own for each.
enum class Lost : std::uint8_t {
    FeedbackQueue,  // "MIDI: se descartaron … (cola llena); …": the driver's own queue was full
    Incoming,       // "MIDI: se perdieron … mensajes entrantes (búfer lleno) …": the MIDI system's buffer
    Outgoing,       // "MIDI: se perdieron … mensajes salientes demasiado grandes para JACK …"
    Refused,        // "MIDI: se descartaron … hacia el DAW …": the source's buffer was full (a stalled JACK)
};

// The run's lines, from the run thread and from the MIDI system's notifications on
// a thread of their own. Once the run's last summary is written (`finish`), the
// lines are closed: nothing more goes out, so nothing follows the run's last line.
class Diagnostics {
public:
    using Writer = std::function<void(std::string_view line)>;
    using Now = std::function<RateLimiter::Clock::time_point()>;

    explicit Diagnostics(Writer writer = write_stderr, Now now = RateLimiter::Clock::now);

    // One line of `kind`, formatted only when it is going to be written.
    template <typename... Args>
    void line(Repeated kind, fmt::format_string<Args...> format, Args&&... args) {
        std::lock_guard lock(mutex_);
        if (closed_ || !limiter(kind).admit(now_())) return;
        write(format, std::forward<Args>(args)...);
    }
    // A line already made (the Mackie Control mode formats its own).
    void line(Repeated kind, std::string_view text);
    // A line that no limit holds back, through the same writer.
    template <typename... Args>
    void say(fmt::format_string<Args...> format, Args&&... args) {
        std::lock_guard lock(mutex_);
        if (!closed_) write(format, std::forward<Args>(args)...);
    }

    // `count` messages lost on port `port` (as the DAW sees its name): reported at
    // once, or added to the next summary of that port and place.
    void lost(Lost where, std::string_view port, std::uint64_t count);
    // Messages dropped by the feedback queue of port `port`.
    void dropped(std::string_view port, std::uint64_t count) { lost(Lost::FeedbackQueue, port, count); }

    // Writes the summaries that are due; called on every pass of the run loop.
    void poll();
    // Writes every summary still held back; called as the run ends.
    void finish();

private:
    // A run's ports and places of loss: two feedback queues, the four JACK ports of
    // two pairs, and two full sources. Should more ever come, the last entry serves them all.
    static constexpr std::size_t LOSS_ENTRIES = 10;
    struct LossEntry {
        Lost where = Lost::FeedbackQueue;
        std::string port;  // empty while unused
        RateLimiter limiter;
    };

    // Callers hold mutex_.
    template <typename... Args>
    void write(fmt::format_string<Args...> format, Args&&... args) {
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
        writer_({text.data(), text.size()});
    }
    RateLimiter& limiter(Repeated kind) { return limiters_[static_cast<std::size_t>(kind)]; }
    void summary(Repeated kind, std::uint64_t count);
    void lost_line(const LossEntry& entry, std::uint64_t count);

    std::mutex mutex_;  // everything below, and the writer
    Writer writer_;
    Now now_;
    bool closed_ = false;
    std::array<RateLimiter, REPEATED_KINDS> limiters_{};
    std::array<LossEntry, LOSS_ENTRIES> losses_{};
};

// The run's own: standard error and the steady clock.
Diagnostics& run_log();

}  // namespace zembrad::diagnostics
