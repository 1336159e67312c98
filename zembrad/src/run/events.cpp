#include "events.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

#include "streams.hpp"
#include "threads.hpp"

namespace zembrad::events {

Switches read_switches() {
    return {.events = std::getenv("ZEMBRAD_EVENTS") != nullptr,
            .debug = std::getenv("ZEMBRAD_DEBUG") != nullptr};
}

void emit(bool enabled, std::string_view name) {
    if (!enabled) return;
    // Handed to the run's line queue, whose thread writes it at once: a parent waits
    // on these lines, yet one that stopped reading must not stop the run. A full
    // disk, or a queue full behind a blocked stream, loses the line and nothing else.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "event:{}\n", name);
    streams::run_lines().push(streams::Stream::Output, {line.data(), line.size()});
}

void RunFlag::stop() {
    {
        std::lock_guard lock(mutex_);
        running_.store(false, std::memory_order_release);
    }
    woken_.notify_all();
}

void RunFlag::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, duration, [this] { return !running(); });
}

namespace {

// The write end of the self-pipe; the handler may only make async-signal-safe calls.
int signal_pipe_write = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const auto written = write(signal_pipe_write, &byte, 1);
    errno = saved;
}

// A thread that runs until the process ends; the system's refusal comes back as
// its error code.
template <typename Body>
int spawn_detached(Body body) {
    auto thread = threads::start(std::move(body));
    if (!thread) return thread.error();
    thread->detach();
    return 0;
}

Error hook_error(int errnum) {
    return system_error(errnum).context("no se pudo instalar el manejador de señales");
}

}  // namespace

Result<> install_stop_hook(RunFlag& flag) {
    // pipe2 is missing on macOS; no other thread runs yet, so no spawn can meet the
    // pipe before it is marked close-on-exec.
    int fds[2];
    if (pipe(fds) != 0) return std::unexpected(hook_error(errno));
    for (const int fd : fds) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            close(fds[0]);
            close(fds[1]);
            return std::unexpected(hook_error(error));
        }
    }
    // Non-blocking on the handler's side: a signal storm must never block the handler.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    signal_pipe_write = fds[1];

    // Only the hook's thread takes the stop signals. Every other thread, this one and
    // those it starts later, blocks them, so a signal never interrupts a blocking call
    // of the run loop (a device read would report EINTR as a failure).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
    sigset_t previous;
    if (const int error = pthread_sigmask(SIG_BLOCK, &stop_signals, &previous); error != 0) {
        close(fds[0]);
        close(fds[1]);
        return std::unexpected(hook_error(error));
    }

    const int read_end = fds[0];
    const int spawned = spawn_detached([read_end, &flag, stop_signals] {
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        char buffer[64];
        while (true) {
            const auto n = read(read_end, buffer, sizeof buffer);
            if (n > 0) {
                flag.stop();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    });
    if (spawned != 0) {
        // Nothing was hooked: the signals keep their default actions.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        signal_pipe_write = -1;
        close(fds[0]);
        close(fds[1]);
        return std::unexpected(hook_error(spawned));
    }

    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(signal_number, &action, nullptr) != 0) {
            return std::unexpected(hook_error(errno));
        }
    }
    return {};
}

Result<> start_stdin_watcher(RunFlag& flag) {
    const int spawned = spawn_detached([&flag] {
        char buffer[4096];
        while (true) {
            const auto n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A non-blocking standard input has simply nothing yet: wait for more.
                pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
                poll(&input, 1, -1);
                continue;
            }
            break;  // end of input, or an error: either way the parent is gone
        }
        flag.stop();
    });
    if (spawned != 0) {
        return std::unexpected(system_error(spawned).context("no se pudo vigilar la entrada estándar"));
    }
    return {};
}

}  // namespace zembrad::events
