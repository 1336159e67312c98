// The small file helpers that the configuration and background control share.
#include "files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zembrad::files {
namespace {

TEST(Home, AnUnsetOrEmptyHomeIsNoHome) {
    const char* const saved = std::getenv("HOME");
    // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
    // that getenv returned.
    const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* value;  // nullptr: unset
        std::optional<std::filesystem::path> home;
    } cases[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"/home/ana", "/home/ana"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("HOME", c.value, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(home(), c.home);
    }
    // The loop checks with EXPECT, which goes on after a mismatch, so this restore still runs and
    // later tests in the process see the original HOME.
    if (kept)
        setenv("HOME", kept->c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(ReadAll, ReadsFromTheStartUpToTheLimitAndLeavesTheOffsetAlone) {
    char path[] = "/tmp/zembrad-files-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the nameless file alive, so nothing stays in /tmp even when a
    // later assertion returns early.
    unlink(path);
    std::string content;
    for (int i = 0; content.size() < 40000; ++i) content += std::to_string(i) + "\n";  // more than one chunk
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // An offset other than 0 separates the two promises: reading from the current position would
    // lose the first 7 bytes, and moving the offset would fail the SEEK_CUR check below.
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);

    const struct {
        std::size_t most;
        std::string expected;
    } cases[] = {
        {SIZE_MAX, content},
        {content.size(), content},
        {content.size() + 1, content},
        {20000, content.substr(0, 20000)},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.most);
        const auto text = read_all(fd, c.most);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(*text, c.expected);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    }
    close(fd);
}

}  // namespace
}  // namespace zembrad::files
