#include "streams.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "files.hpp"
#include "threads.hpp"

namespace zembrad::streams {

Result<> keep_standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is this one: every lower one is open by now.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) return std::unexpected(system_error(errno).context("no se pudo abrir /dev/null"));
        if (opened != fd) {
            // Only when the numbers were taken meanwhile: move it where it belongs.
            const int moved = dup2(opened, fd);
            const int errnum = errno;
            close(opened);
            if (moved < 0) return std::unexpected(system_error(errnum).context("no se pudo abrir /dev/null"));
        }
    }
    return {};
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return fmt::format(fmt::runtime(count == 1 ? one : many), count);
}

Result<> write_stdout(std::string_view text) {
    if (const int errnum = files::write_all(STDOUT_FILENO, text); errnum != 0)
        return std::unexpected(system_error(errnum).context("no se pudo escribir en la salida estándar"));
    return {};
}

namespace {

std::size_t index(Stream stream) { return static_cast<std::size_t>(stream); }

}  // namespace

LineQueue::LineQueue(Write write) : write_(std::move(write)) {}

LineQueue::~LineQueue() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    lock.unlock();
    changed_.notify_all();
    // An abandoned writer is still in its write: it ends when the stream takes it.
    if (thread_ && thread_->joinable()) thread_->join();
}

int LineQueue::write_standard(Stream stream, std::string_view line) noexcept {
    return files::write_all(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO, line);
}

Result<> LineQueue::start() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Direct) return {};
    auto thread = threads::start([this] { serve(); });
    if (!thread) return std::unexpected(system_error(thread.error()));
    thread_.emplace(std::move(*thread));
    state_ = State::Queued;
    return {};
}

void LineQueue::push(Stream stream, std::string_view line) noexcept {
    std::unique_lock lock(mutex_);
    if (state_ == State::Direct || state_ == State::Finished) {
        lock.unlock();
        // Best effort, as every line of the run: a failed write loses this line alone.
        [[maybe_unused]] const int failed = write_(stream, line);
        return;
    }
    if (state_ == State::Abandoned) return;
    // A line always fits in an empty queue, so a drop always has a line before it
    // to be told after.
    if (!lines_.empty() && (lines_.size() >= MAX_LINES || bytes_ + line.size() > MAX_BYTES)) {
        ++lines_.back().dropped_after[index(stream)];
        return;
    }
    try {
        lines_.push_back(Line{stream, std::string(line)});
    } catch (...) {
        return;  // no memory for it: lost, like a line whose write failed
    }
    bytes_ += line.size();
    lock.unlock();
    changed_.notify_all();
}

void LineQueue::serve() {
    // Signals are for the threads that wait for them (the stop hook's), never this one.
    sigset_t every_signal;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_BLOCK, &every_signal, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !lines_.empty() || stopping_; });
        if (lines_.empty()) return;
        Line line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.text.size();
        writing_ = true;
        lock.unlock();
        [[maybe_unused]] const int failed = write_(line.stream, line.text);
        report_dropped(line.dropped_after);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

void LineQueue::report_dropped(const std::uint64_t (&dropped)[STREAM_COUNT]) {
    if (const auto count = dropped[index(Stream::Error)]) {
        const auto line = fmt::format("La salida de errores estuvo bloqueada: {}.\n",
                                      counted(count, "se omitió {} línea", "se omitieron {} líneas"));
        [[maybe_unused]] const int failed = write_(Stream::Error, line);
    }
    if (const auto count = dropped[index(Stream::Output)]) {
        const auto line =
            fmt::format("La salida estándar estuvo bloqueada: {}.\n",
                        counted(count, "se omitió {} línea de evento", "se omitieron {} líneas de evento"));
        [[maybe_unused]] const int failed = write_(Stream::Error, line);
    }
}

bool LineQueue::finish(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    if (state_ != State::Queued) return state_ != State::Abandoned;
    const bool written = changed_.wait_for(lock, grace, [this] { return lines_.empty() && !writing_; });
    stopping_ = true;
    if (!written) {
        // The thread stays in its write; whatever it still had is given up.
        state_ = State::Abandoned;
        lines_.clear();
        bytes_ = 0;
        lock.unlock();
        changed_.notify_all();
        return false;
    }
    state_ = State::Finished;
    lock.unlock();
    changed_.notify_all();
    thread_->join();
    thread_.reset();
    return true;
}

LineQueue& run_lines() {
    static auto* const queue = new LineQueue;
    return *queue;
}

}  // namespace zembrad::streams
