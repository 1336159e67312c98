/*
 * Checks standard descriptor repair, writing to standard output, and the queue that puts lines on
 * both streams from its own thread. Tests that replace or close descriptors 0 to 2 do so in a
 * child and hand back a short text, which the parent compares, so the test runner keeps its own
 * streams. Most queue tests use a recording stream that can block one write. Their order matters:
 * start the queue, arm the hold, push a line, wait until that line is held, push more, release,
 * finish, and only then compare what was written.
 */
#include "streams.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "in_child.hpp"

namespace zembrad::streams {
namespace {

using fixtures::in_child;
using namespace std::chrono_literals;

// Compares the device number (st_rdev) rather than the inode, so another node for the same device
// counts too. A closed descriptor makes fstat fail and gives false.
bool is_null_device(int fd) {
    struct stat here{}, null{};
    return fstat(fd, &here) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(here.st_mode) &&
           here.st_rdev == null.st_rdev;
}

// With any of the standard descriptors closed at start, the next file opened
// must not take one of their numbers, and each must be usable as its stream.
TEST(KeepStandardDescriptorsOpen, FillsEveryClosedOneWithTheNullDevice) {
    const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : closed_sets) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        const std::string outcome = in_child([&closed] {
            // Start from streams that are not the null device: a pipe.
            int fds[2];
            if (pipe(fds) != 0) return std::string("pipe failed");
            // The duplicates keep both pipe ends open on 0, 1 and 2 after the two originals are
            // closed, so the only gaps are those made by the loop over closed.
            dup2(fds[0], STDIN_FILENO);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            for (const int fd : closed) close(fd);
            const auto kept = keep_standard_descriptors_open();
            if (!kept) return kept.error().one_line();
            std::string out;
            for (int fd = 0; fd <= 2; ++fd) {
                const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                // Catches both mistakes: a closed descriptor that was not filled, and an open one
                // that was replaced. With {0, 2} closed, 0 and 2 must be the null device while 1
                // must still be the pipe.
                if (was_closed != is_null_device(fd)) out += "fd " + std::to_string(fd) + " wrong; ";
            }
            // The access mode matters because a null device opened write-only on descriptor 0
            // would pass the device check, yet every read from it would fail.
            const int mode = fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
            if (is_null_device(STDIN_FILENO) && mode != O_RDONLY && mode != O_RDWR)
                out += "stdin not readable; ";
            if (is_null_device(STDERR_FILENO) && write(STDERR_FILENO, "x", 1) != 1)
                out += "stderr not writable; ";
            // open returns the lowest free number, so a result of 0, 1 or 2 means a gap was left.
            // A failed open gives -1 and is reported here too.
            const int next = open("/dev/null", O_RDONLY);
            if (next <= 2) out += "next file got " + std::to_string(next);
            return out.empty() ? std::string("ok") : out;
        });
        EXPECT_EQ(outcome, "ok");
    }
}

TEST(KeepStandardDescriptorsOpen, LeavesOpenOnesAsTheyAre) {
    const std::string outcome = in_child([] {
        int fds[2];
        if (pipe(fds) != 0) return std::string("pipe failed");
        dup2(fds[1], STDOUT_FILENO);
        struct stat before{};
        fstat(STDOUT_FILENO, &before);
        const auto kept = keep_standard_descriptors_open();
        struct stat after{};
        fstat(STDOUT_FILENO, &after);
        if (!kept) return kept.error().one_line();
        // The same inode, still a FIFO, shows that descriptor 1 refers to the same pipe as before
        // the call. Checking only that it is open would miss a replacement.
        return after.st_ino == before.st_ino && S_ISFIFO(after.st_mode) ? std::string("ok")
                                                                        : std::string("replaced");
    });
    EXPECT_EQ(outcome, "ok");
}

// Writes to /dev/full fail with ENOSPC, which is error 28 on Linux. The report is compared whole,
// so both the outer message and its cause are fixed by this test.
TEST(WriteStdout, AFullDeviceIsAnErrorNamingStandardOutput) {
    const std::string outcome = in_child([] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0) return std::string("no /dev/full");
        dup2(full, STDOUT_FILENO);
        const auto written = write_stdout("zembrad: apagado\n");
        return written ? std::string("succeeded") : written.error().report();
    });
    if (outcome == "no /dev/full") GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome,
              "Error: no se pudo escribir en la salida estándar\n\nCaused by:\n"
              "    No space left on device (os error 28)\n");
}

// A stream as the line queue sees it: records every line, and can hold the next
// write until released, as a terminal stopped with Ctrl-S does.
class HeldStream {
public:
    // The returned function captures this, so the stream must outlive the queue that calls it. The
    // tests declare the stream first, which destroys it last.
    LineQueue::Write writer() {
        return [this](Stream stream, std::string_view line) {
            std::unique_lock lock(mutex_);
            if (hold_next_) {
                // The hold is used up before waiting, so it blocks one write and later ones pass
                // straight through.
                hold_next_ = false;
                held_ = true;
                changed_.notify_all();
                // Waiting gives up the mutex, which lets the test call written() or release()
                // meanwhile. The held line is recorded only after the release.
                changed_.wait(lock, [this] { return !held_; });
            }
            written_.emplace_back(stream, std::string(line));
            changed_.notify_all();
            return 0;
        };
    }
    void hold_next_write() {
        std::lock_guard lock(mutex_);
        hold_next_ = true;
    }
    // Returns once the writer is inside the blocked write, or false after five seconds. Without
    // this step a test could not know whether its first line was still queued and taking up room.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<std::pair<Stream, std::string>> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_next_ = false;
    bool held_ = false;
    std::vector<std::pair<Stream, std::string>> written_;
};

using Written = std::vector<std::pair<Stream, std::string>>;

// Pushes from another thread, so that a push that waited on the stream shows as a
// failure instead of a test that never ends.
bool pushes_without_waiting(const std::function<void()>& pushes) {
    // The explicit launch policy is needed: a deferred task would not start here, and wait_for
    // would report deferred instead of ready.
    auto done = std::async(std::launch::async, pushes);
    return done.wait_for(5s) == std::future_status::ready;
}

// Without start(), the write happens inside push itself, so the result can be read straight away
// with no finish().
TEST(LineQueue, BeforeItStartsALineIsWrittenAtOnce) {
    HeldStream stream;
    LineQueue lines(stream.writer());
    lines.push(Stream::Error, "Configuración: configuración incluida\n");
    EXPECT_EQ(stream.written(), (Written{{Stream::Error, "Configuración: configuración incluida\n"}}));
}

TEST(LineQueue, LinesOfBothStreamsComeOutWholeAndInTheOrderGiven) {
    HeldStream stream;
    LineQueue lines(stream.writer());
    ASSERT_TRUE(lines.start().has_value());
    const Written given = {{Stream::Error, "Esperando a la Maschine Mikro MK2: x\n"},
                           {Stream::Output, "event:waiting\n"},
                           {Stream::Error, "Maschine Mikro MK2 conectada.\n"},
                           {Stream::Output, "event:connected\n"},
                           {Stream::Error, "zembrad terminado.\n"}};
    for (const auto& [to, line] : given) lines.push(to, line);
    // finish() returning true means the queue has drained, so the comparison cannot run ahead of
    // the writing thread.
    EXPECT_TRUE(lines.finish(5s));
    EXPECT_EQ(stream.written(), given);
    // Afterwards a line is written at once again.
    lines.push(Stream::Error, "después\n");
    EXPECT_EQ(stream.written().back(), (std::pair<Stream, std::string>{Stream::Error, "después\n"}));
}

// A blocked stream: pushes never wait, what does not fit is dropped and counted,
// and the count is told, on standard error, right after the last line before the
// gap once the stream takes lines again.
TEST(LineQueue, ABlockedStreamDropsWhatDoesNotFitAndTellsHowManyOnceItGoesOn) {
    HeldStream stream;
    LineQueue lines(stream.writer());
    ASSERT_TRUE(lines.start().has_value());
    stream.hold_next_write();
    lines.push(Stream::Error, "bit de botón desconocido: 9 = true\n");
    ASSERT_TRUE(stream.wait_until_held());

    std::vector<std::string> queued;
    // The held line no longer counts, so exactly MAX_LINES more fit and the next push is the first
    // to be dropped.
    for (std::size_t i = 0; i < LineQueue::MAX_LINES; ++i) queued.push_back(fmt::format("línea {}\n", i));
    ASSERT_TRUE(pushes_without_waiting([&] {
        for (const auto& line : queued) lines.push(Stream::Error, line);
        // Drops are counted per stream: seven for standard error and two for standard output, each
        // with its own message at the end.
        for (int i = 0; i < 7; ++i) lines.push(Stream::Error, "perdida\n");
        lines.push(Stream::Output, "event:waiting\n");
        lines.push(Stream::Output, "event:connected\n");
    }));
    stream.release();
    EXPECT_TRUE(lines.finish(5s));

    Written expected{{Stream::Error, "bit de botón desconocido: 9 = true\n"}};
    for (const auto& line : queued) expected.emplace_back(Stream::Error, line);
    expected.emplace_back(Stream::Error, "La salida de errores estuvo bloqueada: se omitieron 7 líneas.\n");
    expected.emplace_back(Stream::Error,
                          "La salida estándar estuvo bloqueada: se omitieron 2 líneas de evento.\n");
    EXPECT_EQ(stream.written(), expected);
}

TEST(LineQueue, ALongLineCountsAgainstTheBytesAndOneDropIsToldInTheSingular) {
    HeldStream stream;
    LineQueue lines(stream.writer());
    ASSERT_TRUE(lines.start().has_value());
    stream.hold_next_write();
    lines.push(Stream::Error, "primera\n");
    ASSERT_TRUE(stream.wait_until_held());
    const std::string big(LineQueue::MAX_BYTES - 10, 'x');
    ASSERT_TRUE(pushes_without_waiting([&] {
        lines.push(Stream::Error, big);
        lines.push(Stream::Error, std::string(20, 'y'));  // over the bytes: dropped
        lines.push(Stream::Error, "corta\n");             // fits again
    }));
    stream.release();
    EXPECT_TRUE(lines.finish(5s));
    // The notice stands where the gap was, before "corta", although that line was accepted while
    // the stream was still blocked.
    EXPECT_EQ(stream.written(),
              (Written{{Stream::Error, "primera\n"},
                       {Stream::Error, big},
                       {Stream::Error, "La salida de errores estuvo bloqueada: se omitió 1 línea.\n"},
                       {Stream::Error, "corta\n"}}));
}

// A stop waits for a blocked stream no longer than it is told, and what it gave
// up never comes out, even when the stream goes on afterwards.
TEST(LineQueue, FinishGivesUpOnAStreamThatStaysBlocked) {
    HeldStream stream;
    LineQueue lines(stream.writer());
    ASSERT_TRUE(lines.start().has_value());
    stream.hold_next_write();
    lines.push(Stream::Output, "event:ready\n");
    ASSERT_TRUE(stream.wait_until_held());
    lines.push(Stream::Error, "zembrad terminado.\n");

    // Starts as true so that the check below passes only if finish() really returned false.
    bool finished = true;
    ASSERT_TRUE(pushes_without_waiting([&] { finished = lines.finish(100ms); }));
    EXPECT_FALSE(finished);
    // After a finish() that gave up, a push is discarded. This differs from a successful finish,
    // after which lines are written directly.
    lines.push(Stream::Error, "tarde\n");  // nothing more is taken
    stream.release();
    // Gives the held write time to be recorded, and any abandoned line time to show up wrongly.
    // "event:ready" still comes out because it had already been handed to the stream.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stream.written(), (Written{{Stream::Output, "event:ready\n"}}));
}

// The run's queue writes to the real descriptors.
TEST(LineQueue, TheDefaultWriterWritesToTheStandardStreams) {
    const std::string outcome = in_child([] {
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return std::string("pipe failed");
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        LineQueue lines;
        if (!lines.start()) return std::string("not started");
        lines.push(Stream::Output, "event:ready\n");
        lines.push(Stream::Error, "zembrad terminado.\n");
        // Finishing first puts both lines in the pipes before they are read. The write ends stay
        // open, so reading an empty pipe would block instead of returning zero.
        if (!lines.finish(5s)) return std::string("not finished");
        char buffer[64];
        const auto got_out = read(out[0], buffer, sizeof buffer);
        std::string result(buffer, got_out > 0 ? static_cast<std::size_t>(got_out) : 0);
        const auto got_err = read(err[0], buffer, sizeof buffer);
        result.append(buffer, got_err > 0 ? static_cast<std::size_t>(got_err) : 0);
        return result;
    });
    // Standard output is read first, so this order comes from the reads and says nothing about the
    // order of writing. It does show that each line reached its own descriptor.
    EXPECT_EQ(outcome, "event:ready\nzembrad terminado.\n");
}

}  // namespace
}  // namespace zembrad::streams
