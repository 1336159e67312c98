// What a run tells a parent process, and how a run is told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "error.hpp"

namespace zembrad::events {

// The run's two environment switches, read once as the run starts. Each is on when
// its variable is defined, whatever the value, the empty one included.
struct Switches {
    bool events = false;  // ZEMBRAD_EVENTS: event lines, and the standard-input watcher
    bool debug = false;   // ZEMBRAD_DEBUG: the Mackie Control traffic on standard error
};
Switches read_switches();

// Writes "event:<name>\n" to standard output, when enabled, through the run's
// line queue (streams::run_lines): never waits on the stream once the queue runs.
void emit(bool enabled, std::string_view name);

// Whether the run goes on. Cleared by the stop hook or the standard-input
// watcher, never set again. Sleeps wake early once it is cleared, so a stop
// while waiting for the controller is not held up by the wait.
class RunFlag {
public:
    bool running() const { return running_.load(std::memory_order_acquire); }
    void stop();
    // Sleeps for `duration` or until stopped.
    void sleep_for(std::chrono::milliseconds duration);

private:
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable woken_;
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that only wake a dedicated
// thread; that thread stops `flag`, again on every further signal. The calling
// thread, and every thread it starts afterwards, blocks the three signals, so only
// the hook's thread receives them. The flag must live until the process ends.
// When the thread cannot be started, nothing is installed and the error says why.
Result<> install_stop_hook(RunFlag& flag);

// Starts a thread that reads standard input to its end (or a read error),
// discarding it, and then stops `flag`. The flag must live until the process ends.
// An error when the system refuses the thread.
Result<> start_stdin_watcher(RunFlag& flag);

}  // namespace zembrad::events
