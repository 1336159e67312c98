#include "events.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zembrad::events {

void emit(bool enabled, std::string_view name) {
    if (!enabled) return;
    fmt::print(stdout, "event:{}\n", name);
    std::fflush(stdout);  // a parent waits on these lines; a failed flush is ignored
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

void thread_spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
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

template <typename Body>
void spawn_detached(Body body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        thread_spawn_failed();
    }
}

}  // namespace

Result<> install_stop_hook(RunFlag& flag) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(system_error(errno).context("no se pudo instalar el manejador de señales"));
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
    if (const int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0) {
        return std::unexpected(system_error(error).context("no se pudo instalar el manejador de señales"));
    }

    const int read_end = fds[0];
    spawn_detached([read_end, &flag, stop_signals] {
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

    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(signal_number, &action, nullptr) != 0) {
            return std::unexpected(system_error(errno).context("no se pudo instalar el manejador de señales"));
        }
    }
    return {};
}

void start_stdin_watcher(RunFlag& flag) {
    spawn_detached([&flag] {
        char buffer[4096];
        while (true) {
            const auto n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;  // end of input, or an error: either way the parent is gone
        }
        flag.stop();
    });
}

}  // namespace zembrad::events
