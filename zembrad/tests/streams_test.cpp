#include "streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "in_child.hpp"

namespace zembrad::streams {
namespace {

using fixtures::in_child;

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
                if (was_closed != is_null_device(fd)) out += "fd " + std::to_string(fd) + " wrong; ";
            }
            const int mode = fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
            if (is_null_device(STDIN_FILENO) && mode != O_RDONLY && mode != O_RDWR)
                out += "stdin not readable; ";
            if (is_null_device(STDERR_FILENO) && write(STDERR_FILENO, "x", 1) != 1)
                out += "stderr not writable; ";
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
        return after.st_ino == before.st_ino && S_ISFIFO(after.st_mode) ? std::string("ok")
                                                                        : std::string("replaced");
    });
    EXPECT_EQ(outcome, "ok");
}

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

}  // namespace
}  // namespace zembrad::streams
