/*
 * Writes the run's warning lines and keeps repeated ones from flooding the log. A reported event
 * either goes out at once or is added to its limiter's count, which `poll` later turns into one
 * summary. Repeated lines find their limiter by kind, MIDI losses by place and port. One mutex
 * covers limiters, clock and writer, as reports come from more than one thread. `finish` belongs
 * at the end, since whatever is reported after it is discarded.
 */
#include "diagnostics.hpp"

#include "streams.hpp"

namespace zembrad::diagnostics {

void write_stderr(std::string_view line) noexcept {
    // One write call per line, so lines of different threads never interleave in a log.
    streams::run_lines().push(streams::Stream::Error, line);
}

// While anything is held, new lines are held too, even after the period, so the summary comes out
// before the next full line. With lines at 0, 3 and 5 s, the first is written and two are held; a
// `due` call at 10 s returns 2 and starts a new period.
bool RateLimiter::admit(Clock::time_point now, std::uint64_t count) {
    if (held_ == 0 && (!last_written_ || now - *last_written_ >= PERIOD)) {
        last_written_ = now;
        return true;
    }
    held_ += count;
    return false;
}

std::uint64_t RateLimiter::due(Clock::time_point now) {
    if (held_ == 0 || (last_written_ && now - *last_written_ < PERIOD)) return 0;
    last_written_ = now;
    return std::exchange(held_, 0);
}

std::uint64_t RateLimiter::take_held() { return std::exchange(held_, 0); }

Diagnostics::Diagnostics(Writer writer, Now now) : writer_(std::move(writer)), now_(std::move(now)) {}

// The writer runs with the mutex held, so it must not call back into this object, or it would
// deadlock.
void Diagnostics::line(Repeated kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!closed_ && limiter(kind).admit(now_())) writer_(text);
}

void Diagnostics::lost(Lost where, std::string_view port, std::uint64_t count) {
    // A zero count would otherwise be admitted as a loss, writing a line and starting a period.
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Entries fill from the front and are not freed, so the first empty one ends the search. The
    // bound stops the index at the last entry.
    std::size_t index = 0;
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
    // One clock reading serves every limiter in this pass.
    const auto now = now_();
    for (std::size_t kind = 0; kind < REPEATED_KINDS; ++kind) {
        if (const auto count = limiters_[kind].due(now)) summary(static_cast<Repeated>(kind), count);
    }
    for (auto& entry : losses_) {
        if (const auto count = entry.limiter.due(now)) lost_line(entry, count);
    }
}

void Diagnostics::finish() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (std::size_t kind = 0; kind < REPEATED_KINDS; ++kind) {
        if (const auto count = limiters_[kind].take_held()) summary(static_cast<Repeated>(kind), count);
    }
    for (auto& entry : losses_) {
        if (const auto count = entry.limiter.take_held()) lost_line(entry, count);
    }
    // Set only after the summaries are out; a second call then returns early and writes nothing.
    closed_ = true;
}

using streams::counted;

void Diagnostics::summary(Repeated kind, std::uint64_t count) {
    const auto omitted = counted(count, "se omitió {} aviso", "se omitieron {} avisos");
    switch (kind) {
        case Repeated::UnknownButtonBit:
            write("bit de botón desconocido: {} más.\n", omitted);
            break;
        case Repeated::QueryAnswered:
            write("Mackie Control: {} más de consultas respondidas.\n", omitted);
            break;
        case Repeated::ReplyFailed:
            write("No se pudo responder al saludo de Mackie Control: {} más.\n", omitted);
            break;
    }
}

// The count is passed in because `due` and `take_held` have already reset the entry's own.
void Diagnostics::lost_line(const LossEntry& entry, std::uint64_t count) {
    switch (entry.where) {
        case Lost::FeedbackQueue:
            write("MIDI: {} del DAW en el puerto \"{}\" (cola llena); las luces conservan el último valor.\n",
                  counted(count, "se descartó {} mensaje", "se descartaron {} mensajes"), entry.port);
            break;
        case Lost::Incoming:
            write("MIDI: {} (búfer lleno) en el puerto \"{}\".\n",
                  counted(count, "se perdió {} mensaje entrante", "se perdieron {} mensajes entrantes"),
                  entry.port);
            break;
        case Lost::Outgoing:
            write("MIDI: {} para JACK en el puerto \"{}\".\n",
                  counted(count, "se perdió {} mensaje saliente demasiado grande",
                          "se perdieron {} mensajes salientes demasiado grandes"),
                  entry.port);
            break;
        case Lost::Refused:
            write(
                "MIDI: {} hacia el DAW en el puerto \"{}\" (búfer de salida lleno); las notas se sueltan "
                "igualmente.\n",
                counted(count, "se descartó {} mensaje", "se descartaron {} mensajes"), entry.port);
            break;
    }
}

Diagnostics& run_log() {
    // Never destroyed, like standard error itself: a line written during exit still has its limiter.
    static auto* const log = new Diagnostics;
    return *log;
}

}  // namespace zembrad::diagnostics
