// Reading the configuration file: only a regular file of at most 1 MiB is read,
// and nothing on the way can make loading wait.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "config.hpp"
#include "config_fixtures.hpp"
#include "file_fixtures.hpp"
#include "in_child.hpp"

namespace zembrad::config {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MIB = 1024 * 1024;

using fixtures::write_file;

// The small valid configuration followed by a comment that brings it to `size` bytes.
std::string padded_config(std::size_t size) {
    std::string text(fixtures::SMALL_CONFIG);
    text += '#';
    text.append(size - text.size(), 'x');
    text.back() = '\n';
    return text;
}

class TempHome {
public:
    TempHome() {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        std::string pattern = (fs::temp_directory_path() / "zembrad-config-file-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
        setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::optional<std::string> saved_;
};

// Config::load in a child that a 5-second alarm ends: a load that blocks shows
// as a failed test. The outcome is the error's report, "accepted", or how the
// child ended.
std::string load_within_a_while(const std::optional<fs::path>& path) {
    return fixtures::in_child(
        [&path] {
            const auto loaded = Config::load(path);
            return loaded ? std::string("accepted") : loaded.error().report();
        },
        5);
}

std::string read_error(const fs::path& path, std::string_view cause) {
    return fmt::format("Error: no se pudo leer {}\n\nCaused by:\n    {}\n", path.string(), cause);
}

struct FileCase {
    const char* name;
    // Makes the entry at `path`; `home` holds whatever else it needs.
    std::function<void(const fs::path& path, const fs::path& home)> make;
    // The cause under "no se pudo leer", or none when the file is accepted.
    std::optional<std::string> cause;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

const std::string NOT_REGULAR_FIFO = "no es un archivo regular (es una FIFO)";
const std::string NOT_REGULAR_DEVICE = "no es un archivo regular (es un dispositivo de caracteres)";
const std::string TOO_LARGE = "es demasiado grande (más de 1 MiB)";

const FileCase file_cases[] = {
    // A FIFO blocks an open until a writer comes, and a read until it writes.
    {"Fifo", [](const fs::path& path, const fs::path&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     NOT_REGULAR_FIFO},
    {"LinkToAFifo",
     [](const fs::path& path, const fs::path& home) {
         ASSERT_EQ(mkfifo((home / "pipe").c_str(), 0600), 0);
         fs::create_symlink(home / "pipe", path);
     },
     NOT_REGULAR_FIFO},
    // A device may never end (/dev/zero); the null device stands in for all.
    {"LinkToADevice", [](const fs::path& path, const fs::path&) { fs::create_symlink("/dev/null", path); },
     NOT_REGULAR_DEVICE},
    {"TwoMiB", [](const fs::path& path, const fs::path&) { write_file(path, std::string(2 * MIB, '#')); },
     TOO_LARGE},
    {"OneByteOverTheLimit",
     [](const fs::path& path, const fs::path&) { write_file(path, padded_config(MIB + 1)); }, TOO_LARGE},
    {"ExactlyTheLimit", [](const fs::path& path, const fs::path&) { write_file(path, padded_config(MIB)); },
     std::nullopt},
    {"LinkToARegularFile",
     [](const fs::path& path, const fs::path& home) {
         write_file(home / "real.toml", fixtures::SMALL_CONFIG);
         fs::create_symlink(home / "real.toml", path);
     },
     std::nullopt},
};

class ConfigFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFile, NamedByTheCommandLine) {
    TempHome home;
    const fs::path path = home.path() / "named.toml";
    GetParam().make(path, home.path());
    const auto& cause = GetParam().cause;
    EXPECT_EQ(load_within_a_while(path), cause ? read_error(path, *cause) : "accepted");
}

// The file under HOME is read with the same limits: a FIFO there must not hang
// every start.
TEST_P(ConfigFile, AtTheUsualPlaceUnderHome) {
    TempHome home;
    const fs::path path = home.path() / USER_CONFIG_PATH;
    fs::create_directories(path.parent_path());
    GetParam().make(path, home.path());
    const auto& cause = GetParam().cause;
    EXPECT_EQ(load_within_a_while(std::nullopt), cause ? read_error(path, *cause) : "accepted");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigFile, ::testing::ValuesIn(file_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembrad::config
