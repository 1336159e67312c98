// A forked child for tests that change what a process holds (its standard
// descriptors, a call that may block) without touching the test runner.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace zembrad::fixtures {

// Runs `body` in a forked child and returns what it reported. The report goes
// through a descriptor above the standard ones, so `body` may close and replace
// those freely. With `alarm_seconds`, a body that blocks ends by SIGALRM and
// shows as a failed test instead of a run that never ends.
inline std::string in_child(const std::function<std::string()>& body, unsigned alarm_seconds = 0) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        const int report_fd = fcntl(report[1], F_DUPFD_CLOEXEC, 100);
        close(report[1]);
        if (alarm_seconds > 0) alarm(alarm_seconds);
        const std::string outcome = body();
        [[maybe_unused]] const auto written = write(report_fd, outcome.data(), outcome.size());
        _exit(0);
    }
    close(report[1]);
    std::string outcome;
    char buffer[4096];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        outcome.append(buffer, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome += " (child failed)";
    return outcome;
}

}  // namespace zembrad::fixtures
