/*
 * Keeps repeated diagnostic messages from flooding their output. A message goes through a rate
 * limiter: one that arrives after a quiet spell is written at once, the ones that follow too soon
 * are only counted, and the count comes out later as a single summary line. Those summaries depend
 * on poll being called now and then, and on finish being called last, because after it new
 * messages are dropped. One mutex guards the limiters, the table of losses and the closed flag.
 */
#include "diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace zembrad::diagnostics {

bool write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes no bytes makes no progress, so trying again could loop forever.
        if (written == 0) return false;
        // A short write is continued from where it stopped: if 4 of 10 bytes went out, the next
        // round offers the remaining 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void write_stderr(std::string_view line) noexcept {
    // One write call per line, so lines of different threads never interleave in a log.
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, line);
}

// Once something is held, nothing is admitted, even after PERIOD has passed, until due or
// take_held empties the count. With one event at the start and three more inside the period, the
// first is admitted and held_ ends at 3.
bool RateLimiter::admit(Clock::time_point now, std::uint64_t count) {
    if (held_ == 0 && (!last_written_ || now - *last_written_ >= PERIOD)) {
        last_written_ = now;
        return true;
    }
    held_ += count;
    return false;
}

// A nonzero result has to be written by the caller, because the held count is already cleared. It
// also restarts the period, so the next line of this kind waits a full PERIOD after the summary.
std::uint64_t RateLimiter::due(Clock::time_point now) {
    if (held_ == 0 || (last_written_ && now - *last_written_ < PERIOD)) return 0;
    last_written_ = now;
    return std::exchange(held_, 0);
}

std::uint64_t RateLimiter::take_held() { return std::exchange(held_, 0); }

Diagnostics::Diagnostics(Writer writer, Now now) : writer_(std::move(writer)), now_(std::move(now)) {}

void Diagnostics::line(Repeated kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!closed_ && limiter(kind).admit(now_())) writer_(text);
}

void Diagnostics::lost(Lost where, std::string_view port, std::uint64_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::size_t index = 0;
    // Stops at the entry for this place and port, at the first free one (empty port), or at the
    // last, so the index stays inside the table.
    while (index + 1 < LOSS_ENTRIES && !losses_[index].port.empty() &&
           (losses_[index].where != where || losses_[index].port != port))
        ++index;
    auto& entry = losses_[index];
    if (entry.port.empty()) {
        entry.where = where;
        entry.port = port;
    }
    if (entry.limiter.admit(now_(), count)) lost_line(entry, count);
}

void Diagnostics::poll() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const auto now = now_();
    for (std::size_t kind = 0; kind < REPEATED_KINDS; ++kind) {
        if (const auto count = limiters_[kind].due(now)) summary(static_cast<Repeated>(kind), count);
    }
    for (auto& entry : losses_) {
        if (const auto count = entry.limiter.due(now)) lost_line(entry, count);
    }
}

// Takes the held counts without waiting for PERIOD, so they still get their summary at the end. A
// second call does nothing.
void Diagnostics::finish() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (std::size_t kind = 0; kind < REPEATED_KINDS; ++kind) {
        if (const auto count = limiters_[kind].take_held()) summary(static_cast<Repeated>(kind), count);
    }
    for (auto& entry : losses_) {
        if (const auto count = entry.limiter.take_held()) lost_line(entry, count);
    }
    closed_ = true;
}

void Diagnostics::summary(Repeated kind, std::uint64_t count) {
    switch (kind) {
        case Repeated::UnknownButtonBit:
            write("bit de botón desconocido: se omitieron {} avisos más.\n", count);
            break;
        case Repeated::QueryAnswered:
            write("Mackie Control: se omitieron {} avisos más de consultas respondidas.\n", count);
            break;
        case Repeated::ReplyFailed:
            write("No se pudo responder al saludo de Mackie Control: se omitieron {} avisos más.\n", count);
            break;
    }
}

void Diagnostics::lost_line(const LossEntry& entry, std::uint64_t count) {
    switch (entry.where) {
        case Lost::FeedbackQueue:
            write(
                "MIDI: se descartaron {} mensajes del DAW en el puerto \"{}\" (cola llena); las luces "
                "conservan el último valor.\n",
                count, entry.port);
            break;
        case Lost::Incoming:
            write("MIDI: se perdieron {} mensajes entrantes (búfer lleno) en el puerto \"{}\".\n", count,
                  entry.port);
            break;
        case Lost::Outgoing:
            write(
                "MIDI: se perdieron {} mensajes salientes demasiado grandes para JACK en el puerto \"{}\".\n",
                count, entry.port);
            break;
    }
}

Diagnostics& run_log() {
    // Never destroyed, like standard error itself: a line written during exit still has its limiter.
    static auto* const log = new Diagnostics;
    return *log;
}

}  // namespace zembrad::diagnostics
