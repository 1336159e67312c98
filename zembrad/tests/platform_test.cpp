// What differs between macOS and Linux, checked for both on whichever system builds it.
#include "platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "control_process.hpp"

namespace zembrad::control {
namespace {

namespace fs = std::filesystem;
using platform::Platform;

TEST(PathsFor, EachPlatformHasItsOwnLayoutBelowHome) {
    const struct {
        Platform platform;
        const char* pid;
        const char* log;
    } cases[] = {
        {Platform::MacOS, "Library/Application Support/zembrad/zembrad.pid", "Library/Logs/zembrad.log"},
        {Platform::Linux, ".local/state/zembrad/zembrad.pid", ".local/state/zembrad/zembrad.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        // The platform is an argument, so both rows run on either system.
        const auto paths = paths_for(c.platform);
        EXPECT_EQ(paths.pid, fs::path(c.pid));
        EXPECT_EQ(paths.log, fs::path(c.log));
        // Joined to HOME, so never absolute.
        EXPECT_TRUE(paths.pid.is_relative());
        EXPECT_TRUE(paths.log.is_relative());
    }
}

// Stand-ins for _NSGetExecutablePath: plain functions, so what they report lives here.
std::string reported;
std::uint32_t needs = 0;  // the room a stand-in insists on, beyond the path itself
int calls = 0;

// Follows the system call's contract: when the buffer is too small it writes the required size to
// *size and returns -1, leaving the buffer untouched.
int answers(char* buffer, std::uint32_t* size) {
    ++calls;
    // The extra byte is for the terminating null. A value in needs below the path's own size has
    // no effect.
    const auto wanted = std::max<std::uint32_t>(static_cast<std::uint32_t>(reported.size() + 1), needs);
    if (*size < wanted) {
        *size = wanted;
        return -1;
    }
    std::memcpy(buffer, reported.c_str(), reported.size() + 1);
    return 0;
}

// Asks for one byte more than it was offered, so no buffer is ever large enough.
int always_wants_more(char*, std::uint32_t* size) {
    ++calls;
    *size += 1;
    return -1;
}

// Fails without changing *size, so the caller learns of no larger size to try.
int refuses(char*, std::uint32_t*) {
    ++calls;
    return -1;
}

// Builds a real file, a link to it and a sibling directory, so that one path can go through both
// ".." and a link.
class LoadedPath : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; remove_all clears
        // what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("zembrad-platform-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "real");
        fs::create_directories(dir_ / "sub");
        std::ofstream(dir_ / "real" / "zembrad") << "";
        fs::create_symlink(dir_ / "real" / "zembrad", dir_ / "enlace");
        // These are globals, so values from the previous test would otherwise carry over.
        calls = 0;
        needs = 0;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(LoadedPath, LinksAndDotDotAreResolvedToTheRealFile) {
    reported = (dir_ / "sub" / ".." / "enlace").string();
    const auto path = resolve_loaded_path(&answers);
    ASSERT_TRUE(path.has_value()) << path.error().one_line();
    // The expected path is made canonical too, because the temporary directory may itself lie
    // behind a link, as on macOS.
    EXPECT_EQ(*path, fs::canonical(dir_) / "real" / "zembrad");
    EXPECT_EQ(calls, 1);
}

TEST_F(LoadedPath, AskedForMoreRoomItAsksAgainWithThatRoom) {
    reported = (dir_ / "enlace").string();
    needs = 70000;  // far beyond the first offer
    const auto path = resolve_loaded_path(&answers);
    ASSERT_TRUE(path.has_value()) << path.error().one_line();
    EXPECT_EQ(*path, fs::canonical(dir_) / "real" / "zembrad");
    // The first call is refused and reports 70000; the second offers that much and succeeds.
    EXPECT_EQ(calls, 2);
}

TEST_F(LoadedPath, FailuresAreSystemErrorsAndNeverLoopForever) {
    const struct {
        const char* what;
        platform::LoadedPathCall call;
        std::string path;
        int errnum;
    } cases[] = {
        {"missing file", &answers, (dir_ / "nada").string(), ENOENT},
        {"refused without asking for room", &refuses, "", ENAMETOOLONG},
        {"never enough room", &always_wants_more, "", ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reported = c.path;
        calls = 0;
        const auto path = resolve_loaded_path(c.call);
        ASSERT_FALSE(path.has_value());
        // A missing file fails after its path was obtained, when it is resolved, hence ENOENT. The
        // other two rows never obtain a path and share ENAMETOOLONG.
        EXPECT_EQ(path.error(), system_error(c.errnum));
        // Bounds the retries: always_wants_more would keep an unlimited loop going, since each
        // answer asks for a new size.
        EXPECT_LE(calls, 3);
    }
}

}  // namespace
}  // namespace zembrad::control
