// Where the background files live, and what `on` does to the log around a start:
// moving a large one aside, and the line that opens each background run's part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control.hpp"
#include "control_fixtures.hpp"
#include "control_process.hpp"
#include "file_fixtures.hpp"

namespace zembrad::control {
namespace {

namespace fs = std::filesystem;

using fixtures::read_file;
using fixtures::write_file;

// A file of `size` bytes that takes no room: the rotation looks only at the size.
void make_sized(const fs::path& path, off_t size) {
    // O_TRUNC lets a caller reuse a path: the planted-copy test rebuilds the same log in each
    // round.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed ASSERT returns from this helper alone, so the calling test still runs on and fails
    // at its own checks.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// Gives each test a new, empty folder, so a log or old copy left by one test cannot decide whether
// the next one rotates.
class LogAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a string of our
        // own that can be modified.
        std::string pattern = (fs::temp_directory_path() / "zembrad-start-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

// The platform and both variables are passed in as arguments, so the rules of Linux and macOS are
// both checked on whichever system runs the test.
TEST(StatePaths, XdgStateHomeOnLinuxOnlyAndHomeOtherwise) {
    using platform::Platform;
    const fs::path home = "/home/ana";
    const fs::path xdg = "/var/state/ana";
    struct Case {
        Platform platform;
        std::optional<fs::path> home;
        std::optional<fs::path> xdg;
        const char* pid;  // nullptr: the HOME error
        const char* log;
    };
    // On Linux an XDG folder is enough even without HOME, and HOME serves only when XDG is
    // missing. On macOS XDG counts for nothing: the last row has it set and still expects the HOME
    // error.
    const Case cases[] = {
        {Platform::Linux, home, xdg, "/var/state/ana/zembrad/zembrad.pid",
         "/var/state/ana/zembrad/zembrad.log"},
        {Platform::Linux, std::nullopt, xdg, "/var/state/ana/zembrad/zembrad.pid",
         "/var/state/ana/zembrad/zembrad.log"},
        {Platform::Linux, home, std::nullopt, "/home/ana/.local/state/zembrad/zembrad.pid",
         "/home/ana/.local/state/zembrad/zembrad.log"},
        {Platform::MacOS, home, xdg, "/home/ana/Library/Application Support/zembrad/zembrad.pid",
         "/home/ana/Library/Logs/zembrad.log"},
        {Platform::Linux, std::nullopt, std::nullopt, nullptr, nullptr},
        {Platform::MacOS, std::nullopt, xdg, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.platform == Platform::Linux ? "Linux" : "macOS") << " home "
                                          << c.home.value_or("-") << " xdg " << c.xdg.value_or("-"));
        const auto paths = state_paths(c.platform, c.home, c.xdg);
        if (c.pid == nullptr) {
            ASSERT_FALSE(paths.has_value());
            EXPECT_EQ(paths.error(), Error("la variable HOME no está definida"));
            // An expected error has no paths to look at, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(paths.has_value()) << paths.error().one_line();
        EXPECT_EQ(paths->pid, fs::path(c.pid));
        EXPECT_EQ(paths->log, fs::path(c.log));
    }
}

// The environment as the commands read it: only an absolute XDG_STATE_HOME counts.
TEST(StatePaths, RelativeOrEmptyXdgStateHomeIsIgnored) {
    if (platform::this_platform() != platform::Platform::Linux) GTEST_SKIP() << "XDG is Linux's";
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved_home =
        getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", "/home/ana", 1);
    for (const char* value : {"", "state", "./state"}) {
        SCOPED_TRACE(value);
        setenv("XDG_STATE_HOME", value, 1);
        // An error becomes an empty path here, which shows as a plain mismatch and lets the
        // remaining values be tried.
        EXPECT_EQ(pid_path().value_or(""), fs::path("/home/ana/.local/state/zembrad/zembrad.pid"));
        EXPECT_EQ(log_path().value_or(""), fs::path("/home/ana/.local/state/zembrad/zembrad.log"));
    }
    // The absolute value shows that the variable is really read; without it, code that ignored
    // XDG_STATE_HOME altogether would pass the loop above.
    setenv("XDG_STATE_HOME", "/run/ana-state", 1);
    EXPECT_EQ(pid_path().value_or(""), fs::path("/run/ana-state/zembrad/zembrad.pid"));
    EXPECT_EQ(log_path().value_or(""), fs::path("/run/ana-state/zembrad/zembrad.log"));
    unsetenv("XDG_STATE_HOME");
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
}

// The largest size that is kept, 10485760 bytes; the tests try exactly this and one byte more.
constexpr off_t ROTATE_SIZE = 10 * 1024 * 1024;

TEST_F(LogAtStart, LogAboveTenMebibytesIsMovedAsideOverTheOldCopy) {
    const fs::path log = folder_ / "zembrad.log";
    const fs::path old = folder_ / "zembrad.log.1";
    make_sized(log, ROTATE_SIZE + 1);
    write_file(old, "the copy before\n");
    auto opened = open_log_file(log, folder_ / "zembrad.pid");
    ASSERT_TRUE(opened.has_value()) << opened.error().one_line();
    // The sizes tell the files apart: the old copy had 16 bytes, so 10485761 here means the log
    // itself took its place.
    EXPECT_EQ(fs::file_size(old), static_cast<std::uintmax_t>(ROTATE_SIZE + 1));
    EXPECT_EQ(fs::file_size(log), 0u);
    // Writing through the descriptor and reading by name proves that it belongs to the new log;
    // one still open on the moved file would leave the log empty.
    ASSERT_EQ(write(opened->get(), "new\n", 4), 4);
    EXPECT_EQ(read_file(log), "new\n");
}

TEST_F(LogAtStart, LogOfTenMebibytesOrLessIsKept) {
    const fs::path log = folder_ / "zembrad.log";
    make_sized(log, ROTATE_SIZE);
    auto opened = open_log_file(log, folder_ / "zembrad.pid");
    ASSERT_TRUE(opened.has_value()) << opened.error().one_line();
    EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(ROTATE_SIZE));
    EXPECT_FALSE(fs::exists(folder_ / "zembrad.log.1"));
}

// The old copy passes the log's own checks: a link or a second name planted there
// is refused, and nothing is moved.
TEST_F(LogAtStart, PlantedOldCopyIsRefusedAndNothingMoves) {
    const fs::path log = folder_ / "zembrad.log";
    const fs::path old = folder_ / "zembrad.log.1";
    const fs::path victim = folder_ / "victim";
    struct Plant {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*plant)(const fs::path& old, const fs::path& victim);
        const char* cause;
    };
    const Plant plants[] = {
        {"symbolic link", [](const fs::path& o, const fs::path& v) { fs::create_symlink(v, o); },
         "no es un archivo regular (es un enlace simbólico)"},
        {"hard link", [](const fs::path& o, const fs::path& v) { fs::create_hard_link(v, o); },
         "tiene 2 enlaces duros; solo se admite un archivo con un único nombre"},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        // The log must be over the limit in every round, or no rotation would be due and the old
        // copy's name would not matter.
        make_sized(log, ROTATE_SIZE + 1);
        // The victim has to exist before planting, because a hard link can only be made to an
        // existing file. That link gives it its second name, hence the "2 enlaces duros" in the
        // expected cause.
        write_file(victim, "precious\n");
        plant.plant(old, victim);
        const auto opened = open_log_file(log, folder_ / "zembrad.pid");
        ASSERT_FALSE(opened.has_value());
        // The error names the old copy, not the log, so the user is told which entry to look at.
        EXPECT_EQ(opened.error(), Error("no se pudo abrir " + old.string(), {plant.cause}));
        EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(ROTATE_SIZE + 1));
        EXPECT_EQ(read_file(victim), "precious\n");
        // Removes the planted name and leaves the victim; the next round could not create its link
        // while this name was taken.
        fs::remove(old);
    }
}

// The child writes the header before the program starts: it is the first line of
// its part of the log, with the child's own pid; the program then runs in "/"
// with HOME absolute, though ours was relative.
TEST_F(LogAtStart, HeaderComesFirstWithTheChildsPidAndTheChildStartsInTheRoot) {
    const fs::path log = folder_ / "child.log";
    write_file(log, "earlier line\n");
    // With O_APPEND each write lands at the end of the file, so the header and the child's output
    // follow the earlier line instead of overwriting it.
    const int log_fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    UniqueFd log_file(log_fd);
    auto out_fd = duplicate_above_std(log_file.get());
    ASSERT_TRUE(out_fd.has_value());

    const fs::path old_cwd = fs::current_path();
    const std::optional<std::string> saved_home =
        getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    fs::create_directory(folder_ / "home");
    // The relative HOME set below has a meaning only against a working directory, so the test
    // moves to the folder that holds "home".
    fs::current_path(folder_);
    setenv("HOME", "home/../home", 1);
    const std::vector<std::string> argv{"/bin/sh", "-c", "echo \"cwd=$(pwd) home=$HOME\"; echo err >&2"};
    // The result is checked only after the working directory and HOME are put back: a failed
    // ASSERT leaves the test at once, and both are shared by the whole process.
    const auto pid =
        spawn_detached_with_header(argv, out_fd->get(), log_file.get(), {"=== begin, PID ", " ===\n"});
    fs::current_path(old_cwd);
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    ASSERT_TRUE(pid.has_value()) << pid.error().one_line();

    std::optional<std::string> ended;
    // The log is read only once the child has ended, so its output is complete. A timeout gives
    // false and a failed wait gives an error; neither equals true.
    ASSERT_EQ(fixtures::wait_for_child_exit(*pid, std::chrono::seconds(20), ended), true);
    EXPECT_EQ(ended, "exit status: 0");
    // Compares the whole file, so a missing, repeated or misplaced line fails. For a child with
    // pid 4242 the header reads "=== begin, PID 4242 ===", and "home/../home" comes out as the
    // absolute path of "home", without the "..".
    EXPECT_EQ(read_file(log), "earlier line\n=== begin, PID " + std::to_string(*pid) +
                                  " ===\ncwd=/ home=" + (folder_ / "home").string() + "\nerr\n");
}

}  // namespace
}  // namespace zembrad::control
