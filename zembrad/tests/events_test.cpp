#include "events.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "in_child.hpp"

namespace {

using namespace std::chrono_literals;
using zembrad::events::RunFlag;

// ThreadSanitizer's runtime keeps a thread of its own that does not block signals,
// so the kernel may hand a process-directed signal to it, where the test's handler
// never runs. The signal tests run in the plain and AddressSanitizer builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_SIGNALS_UNDER_TSAN() GTEST_SKIP() << "process-directed signals under ThreadSanitizer"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_SIGNALS_UNDER_TSAN() GTEST_SKIP() << "process-directed signals under ThreadSanitizer"
#endif
#endif
#ifndef SKIP_SIGNALS_UNDER_TSAN
#define SKIP_SIGNALS_UNDER_TSAN() (void)0
#endif

// Flags live until the process ends, as in the driver: the hook's and the watcher's
// threads are never joined.
RunFlag& lasting_flag() { return *new RunFlag; }

bool wait_stopped(const RunFlag& flag, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (flag.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return !flag.running();
}

TEST(RunFlag, SleepEndsEarlyWhenStopped) {
    RunFlag flag;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        flag.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    flag.sleep_for(60s);
    const auto slept = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_FALSE(flag.running());
    EXPECT_LT(slept, 30s);  // woken by the stop, not by the time-out
}

TEST(RunFlag, SleepWhileStoppedReturnsAtOnce) {
    RunFlag flag;
    flag.stop();
    flag.sleep_for(60s);
    EXPECT_FALSE(flag.running());
}

// One process-wide hook, as in the driver: every signal of the three stops the flag.
TEST(StopHook, EachSignalStopsTheRun) {
    SKIP_SIGNALS_UNDER_TSAN();
    static RunFlag& flag = lasting_flag();  // reachable for as long as the process runs
    ASSERT_TRUE(zembrad::events::install_stop_hook(flag).has_value());
    EXPECT_TRUE(flag.running());
    // Process-directed, as from a terminal or `kill`: this thread now blocks them,
    // so only the hook's thread can take them.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_EQ(kill(getpid(), signal_number), 0);
        EXPECT_TRUE(wait_stopped(flag)) << "signal " << signal_number;
    }
    // A storm of signals neither blocks nor ends the process.
    for (int i = 0; i < 10000; ++i) kill(getpid(), SIGTERM);
    EXPECT_FALSE(flag.running());
}

// The blocking calls of the run loop must never see EINTR from a stop signal.
TEST(StopHook, BlockingCallsOfOtherThreadsAreNotInterrupted) {
    SKIP_SIGNALS_UNDER_TSAN();
    static RunFlag& flag = lasting_flag();  // reachable for as long as the process runs
    ASSERT_TRUE(zembrad::events::install_stop_hook(flag).has_value());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int read_result = 0;
    int read_errno = 0;
    // poll, like a device read, is never restarted after a handler: it would fail with EINTR.
    std::thread reader([&] {
        pollfd watched{.fd = fds[0], .events = POLLIN, .revents = 0};
        read_result = poll(&watched, 1, 10000);
        read_errno = errno;
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(wait_stopped(flag));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(read_result, 1) << "read interrupted, errno " << read_errno;
    close(fds[0]);
    close(fds[1]);
}

// A parent may hand over a non-blocking standard input: "nothing yet" is not its end.
TEST(StdinWatcher, EndOfInputStopsTheRun) {
    static RunFlag* const flags[] = {&lasting_flag(), &lasting_flag()};  // reachable while the process runs
    for (const bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking input" : "blocking input");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        if (non_blocking) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        const int saved_stdin = dup(STDIN_FILENO);
        ASSERT_GE(saved_stdin, 0);
        ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
        close(fds[0]);

        RunFlag& flag = *flags[non_blocking];
        ASSERT_TRUE(zembrad::events::start_stdin_watcher(flag).has_value());
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(write(fds[1], "anything\n", 9), 9);
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(flag.running());  // input alone does not stop it, nor its absence
        close(fds[1]);
        EXPECT_TRUE(wait_stopped(flag));

        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
    }
}

#if defined(__GLIBC__)
// A watcher whose thread the system refuses is the run's error, not an abort.
TEST(StdinWatcher, AThreadTheSystemRefusesIsAnError) {
    const std::string outcome = zembrad::fixtures::in_child([] {
        // Every new thread asks for a stack of a tebibyte, which no system grants.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 40);
        if (pthread_setattr_default_np(&huge) != 0) return std::string("no default attributes");
        const auto watching = zembrad::events::start_stdin_watcher(lasting_flag());
        return watching ? std::string("started") : watching.error().message();
    });
    EXPECT_EQ(outcome, "no se pudo vigilar la entrada estándar");
}

// So is a stop hook's: nothing is hooked, and the stop signals keep their actions.
TEST(StopHook, AThreadTheSystemRefusesIsAnErrorAndHooksNothing) {
    const std::string outcome = zembrad::fixtures::in_child([] {
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 40);
        if (pthread_setattr_default_np(&huge) != 0) return std::string("no default attributes");
        // As they were before, whatever an earlier test in this process did.
        struct sigaction before{};
        sigaction(SIGTERM, nullptr, &before);
        sigset_t mask_before;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        const auto hooked = zembrad::events::install_stop_hook(lasting_flag());
        std::string result = hooked ? std::string("started") : hooked.error().message();
        struct sigaction after{};
        sigaction(SIGTERM, nullptr, &after);
        sigset_t mask_after;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
        if (after.sa_handler != before.sa_handler ||
            sigismember(&mask_after, SIGTERM) != sigismember(&mask_before, SIGTERM))
            result += " (SIGTERM changed)";
        return result;
    });
    EXPECT_EQ(outcome, "no se pudo instalar el manejador de señales");
}
#endif

TEST(Switches, EachIsOnWhenDefinedWhateverItsValue) {
    const struct {
        const char* value;  // nullptr: not defined
        bool on;
    } cases[] = {{nullptr, false}, {"", true}, {"0", true}, {"1", true}};
    for (const char* name : {"ZEMBRAD_EVENTS", "ZEMBRAD_DEBUG"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << name << "=" << (c.value ? c.value : "(not defined)"));
            unsetenv("ZEMBRAD_EVENTS");
            unsetenv("ZEMBRAD_DEBUG");
            if (c.value != nullptr) setenv(name, c.value, 1);
            const auto switches = zembrad::events::read_switches();
            const bool is_events = std::string_view(name) == "ZEMBRAD_EVENTS";
            EXPECT_EQ(switches.events, is_events && c.on);
            EXPECT_EQ(switches.debug, !is_events && c.on);
        }
    }
    unsetenv("ZEMBRAD_EVENTS");
    unsetenv("ZEMBRAD_DEBUG");
}

TEST(Emit, WritesOnlyWhenEnabled) {
    testing::internal::CaptureStdout();
    zembrad::events::emit(false, "ready");
    zembrad::events::emit(true, "ready");
    zembrad::events::emit(true, "connected");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "event:ready\nevent:connected\n");
}

}  // namespace
