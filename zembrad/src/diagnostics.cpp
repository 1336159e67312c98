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
        if (written == 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void write_stderr(std::string_view line) noexcept {
    // One write call per line, so lines of different threads never interleave in a log.
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, line);
}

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

void Diagnostics::line(Repeated kind, std::string_view text) {
    if (limiter(kind).admit(now_())) writer_(text);
}

void Diagnostics::dropped(std::string_view port, std::uint64_t count) {
    if (count == 0) return;
    std::size_t index = 0;
    while (index + 1 < PORTS && !drop_ports_[index].empty() && drop_ports_[index] != port) ++index;
    if (drop_ports_[index].empty()) drop_ports_[index] = port;
    if (drop_limiters_[index].admit(now_(), count)) dropped_line(drop_ports_[index], count);
}

void Diagnostics::poll() {
    const auto now = now_();
    for (std::size_t kind = 0; kind < REPEATED_KINDS; ++kind) {
        if (const auto count = limiters_[kind].due(now)) summary(static_cast<Repeated>(kind), count);
    }
    for (std::size_t port = 0; port < PORTS; ++port) {
        if (const auto count = drop_limiters_[port].due(now)) dropped_line(drop_ports_[port], count);
    }
}

void Diagnostics::finish() {
    for (std::size_t kind = 0; kind < REPEATED_KINDS; ++kind) {
        if (const auto count = limiters_[kind].take_held()) summary(static_cast<Repeated>(kind), count);
    }
    for (std::size_t port = 0; port < PORTS; ++port) {
        if (const auto count = drop_limiters_[port].take_held()) dropped_line(drop_ports_[port], count);
    }
}

void Diagnostics::summary(Repeated kind, std::uint64_t count) {
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    switch (kind) {
        case Repeated::UnknownButtonBit:
            fmt::format_to(out, "bit de botón desconocido: se omitieron {} avisos más.\n", count);
            break;
        case Repeated::QueryAnswered:
            fmt::format_to(out, "Mackie Control: se omitieron {} avisos más de consultas respondidas.\n",
                           count);
            break;
        case Repeated::ReplyFailed:
            fmt::format_to(out,
                           "No se pudo responder al saludo de Mackie Control: se omitieron {} avisos más.\n",
                           count);
            break;
    }
    writer_({text.data(), text.size()});
}

void Diagnostics::dropped_line(std::string_view port, std::uint64_t count) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text),
                   "MIDI: se descartaron {} mensajes del DAW en el puerto \"{}\" (cola llena); las luces "
                   "conservan el último valor.\n",
                   count, port);
    writer_({text.data(), text.size()});
}

Diagnostics& run_log() {
    // Never destroyed, like standard error itself: a line written during exit still has its limiter.
    static auto* const log = new Diagnostics;
    return *log;
}

}  // namespace zembrad::diagnostics
