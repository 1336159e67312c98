#include "control.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_fixtures.hpp"
#include "control_process.hpp"
#include "file_fixtures.hpp"

namespace zembrad {

// Errors show as their report when a test fails.
void PrintTo(const Error& error, std::ostream* out) { *out << error.report(); }

namespace control {
namespace {

namespace fs = std::filesystem;

// Should a fault let `on` start its background instance from a test, that
// instance is this test program with the argument "run": it ends at once rather
// than run the whole suite again, starting instances of its own.
[[maybe_unused]] const bool started_as_instance = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string command_line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto first_end = command_line.find('\0');
    if (first_end != std::string::npos &&
        command_line.compare(first_end + 1, 4, std::string("run\0", 4)) == 0)
        _exit(3);
    return false;
}();

using ::testing::HasSubstr;
using ::testing::StartsWith;

using fixtures::read_file;
using fixtures::write_file;

mode_t mode_of(const fs::path& path) {
    struct stat metadata{};
    EXPECT_EQ(stat(path.c_str(), &metadata), 0) << path;
    return metadata.st_mode & 07777;
}

// The value of a result that must have succeeded.
template <typename T>
T value_of(Result<T> result) {
    EXPECT_TRUE(result.has_value()) << result.error().one_line();
    return result ? std::move(*result) : T{};
}

// The error of a result that must have failed; a success shows as a mismatch.
template <typename T>
Error error_of(const Result<T>& result) {
    return result ? Error("<no error: it succeeded>") : result.error();
}

std::string strerror_text(int errnum) { return system_error(errnum).message(); }

// on, off and status each fail with `expected` and print nothing.
void expect_every_command_fails(const Error& expected) {
    const std::vector<std::pair<const char*, std::function<Result<>()>>> commands = {
        {"on", [] { return on(std::nullopt); }},
        {"off", [] { return off(); }},
        {"status", [] { return status(); }},
    };
    for (const auto& [name, command] : commands) {
        ::testing::internal::CaptureStdout();
        const auto result = command();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << name;
        EXPECT_EQ(error_of(result), expected) << name;
    }
}

// A forked child that runs `body`, which reports one byte with `tell` and may
// then `hold` until the parent releases it (or signals it). Reaped on destruction.
class Child {
public:
    struct Io {
        int report;
        int release;
        void tell(char byte) const { [[maybe_unused]] auto n = write(report, &byte, 1); }
        void hold() const {
            char byte;
            while (read(release, &byte, 1) < 0 && errno == EINTR) {
            }
        }
    };

    explicit Child(const std::function<void(const Io&)>& body) {
        int report[2];
        int release[2];
        EXPECT_EQ(pipe(report), 0);
        EXPECT_EQ(pipe(release), 0);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(release[1]);
            body(Io{report[1], release[0]});
            _exit(0);
        }
        close(report[1]);
        close(release[0]);
        report_ = report[0];
        release_ = release[1];
    }
    ~Child() {
        release();
        wait_status();
        close(report_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The child's byte; 0 when it ended without one.
    char heard() const {
        char byte = 0;
        while (read(report_, &byte, 1) < 0 && errno == EINTR) {
        }
        return byte;
    }
    void release() {
        if (release_ >= 0) close(std::exchange(release_, -1));
    }
    int wait_status() {
        if (!status_) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int release_ = -1;
    std::optional<int> status_;
};

// A child that takes the instance lock and keeps it until released.
std::function<void(const Child::Io&)> holding_instance_lock() {
    return [](const Child::Io& io) {
        auto lock = InstanceLock::acquire();
        io.tell(!lock ? 'e' : *lock ? 'y' : 'n');
        io.hold();
    };
}

// A child that locks the pid file as an instance would, with `content` in it;
// "{pid}" in it stands for the child's own pid.
std::function<void(const Child::Io&)> locking_with_content(fs::path path, std::string content) {
    return [path = std::move(path), content = std::move(content)](const Child::Io& io) mutable {
        if (const auto at = content.find("{pid}"); at != std::string::npos)
            content.replace(at, 5, std::to_string(getpid()));
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        const bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        io.tell(ok ? 'y' : 'e');
        io.hold();
    };
}

// A child that calls running_pid in a tight loop until released, and ends with
// status 1 as soon as an answer is not `expected`.
std::function<void(const Child::Io&)> probing_until_released(
    std::function<bool(const Result<std::optional<pid_t>>&)> expected) {
    return [expected = std::move(expected)](const Child::Io& io) {
        fcntl(io.release, F_SETFL, fcntl(io.release, F_GETFL) | O_NONBLOCK);
        io.tell('y');
        char byte;
        while (read(io.release, &byte, 1) < 0 && errno == EAGAIN) {
            if (!expected(running_pid())) _exit(1);
        }
        _exit(0);
    };
}

// Each test gets a HOME of its own; the real one comes back afterwards.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        std::string pattern = (fs::temp_directory_path() / "zembrad-control-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_STATE_HOME");  // on Linux it would name the files in HOME's place
    }
    void TearDown() override {
        if (saved_home_) {
            setenv("HOME", saved_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    fs::path pid_file() const { return home_ / pid_path_below_home(); }
    fs::path log_file() const { return home_ / log_path_below_home(); }
    bool home_is_empty() const { return fs::is_empty(home_); }

    fs::path home_;
    std::optional<std::string> saved_home_;
};

TEST_F(ControlTest, FilesLiveBelowHome) {
    const auto below_home = paths_for(platform::this_platform());
    EXPECT_EQ(*pid_path(), home_ / below_home.pid);
    EXPECT_EQ(*log_path(), home_ / below_home.log);
}

// An empty HOME counts as unset: relative to the working directory, it would
// give every directory a pid file, and an instance, of its own.
class MissingHomeTest : public ControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MissingHomeTest, EveryEntryPointNeedsHome) {
    if (GetParam()) {
        setenv("HOME", "", 1);
    } else {
        unsetenv("HOME");
    }
    const Error expected("la variable HOME no está definida");
    EXPECT_EQ(pid_path().error(), expected);
    EXPECT_EQ(log_path().error(), expected);
    EXPECT_EQ(running_pid().error(), expected);
    EXPECT_EQ(InstanceLock::acquire().error(), expected);
    expect_every_command_fails(expected);
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, MissingHomeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Empty" : "Unset"; });

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

private:
    mode_t saved_;
};

// The folders it creates are private whatever the umask; an existing folder on
// the way is not its own and keeps its mode; the file follows the umask.
TEST_F(ControlTest, OpenPidFileCreatesItsFoldersPrivate) {
    struct Case {
        mode_t mask;
        mode_t file_mode;
    };
    for (const Case& c : {Case{022, 0644}, Case{0, 0666}, Case{077, 0600}}) {
        SCOPED_TRACE(c.mask);
        const fs::path existing = home_ / fmt::format("mask{:o}", c.mask);
        fs::create_directory(existing);
        chmod(existing.c_str(), 0777);
        const fs::path path = existing / "a" / "b" / "zembrad.pid";
        ScopedUmask mask(c.mask);
        const auto file = open_pid_file(path);
        ASSERT_TRUE(file.has_value()) << file.error().one_line();
        EXPECT_EQ(mode_of(existing), 0777u);
        EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
        EXPECT_EQ(mode_of(path.parent_path()), 0700u);
        EXPECT_EQ(mode_of(path), c.file_mode);
        EXPECT_EQ(fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
    }
}

// An earlier version created the folder under the umask, 0777 under umask 000:
// anyone could plant a pid file or a link there. Ours, it is tightened; not
// writable by others, it is left as the user set it.
TEST_F(ControlTest, OwnFolderWritableByOthersIsTightened) {
    struct Case {
        mode_t before;
        mode_t after;
    };
    for (const Case& c : {Case{0777, 0700}, Case{0770, 0700}, Case{0702, 0700}, Case{01777, 0700},
                          Case{0755, 0755}, Case{0750, 0750}, Case{0700, 0700}}) {
        SCOPED_TRACE(fmt::format("{:o}", c.before));
        fs::create_directories(pid_file().parent_path());
        chmod(pid_file().parent_path().c_str(), c.before);
        ASSERT_TRUE(open_pid_file(pid_file()).has_value());
        EXPECT_EQ(mode_of(pid_file().parent_path()), c.after);
        // Every command that looks for the pid file does it, even when there is none.
        fs::remove(pid_file());
        chmod(pid_file().parent_path().c_str(), c.before);
        ASSERT_TRUE(running_pid().has_value());
        EXPECT_EQ(mode_of(pid_file().parent_path()), c.after);
        fs::remove_all(pid_file().parent_path());
    }
}

// A folder that another user owns: it decides which pid file we would believe.
// Refused, and left exactly as it is.
TEST_F(ControlTest, OwnFolderOfAnotherUserIsRefusedUntouched) {
    const fs::path folder = pid_file().parent_path();
    fs::create_directories(folder.parent_path());
    uid_t owner;
    if (geteuid() == 0) {
        owner = 4321;
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
        chmod(folder.c_str(), 0777);
    } else {
        // Without root, a folder of root's stands in, reached through a link.
        struct stat metadata{};
        if (stat("/usr", &metadata) != 0 || metadata.st_uid == geteuid()) GTEST_SKIP() << "no foreign folder";
        owner = metadata.st_uid;
        fs::create_directory_symlink("/usr", folder);
    }
    const mode_t mode = mode_of(folder);
    const Error expected("no se pudo usar " + folder.string(),
                         {fmt::format("pertenece a otro usuario (UID {})", owner)});

    EXPECT_EQ(error_of(open_pid_file(pid_file())), expected);
    EXPECT_EQ(error_of(InstanceLock::acquire()), expected);
    // Where the log shares the folder (Linux), it is refused the same way.
    if (log_file().parent_path() == folder) {
        EXPECT_EQ(error_of(open_log_file(log_file(), pid_file())), expected);
    }
    // Without a pid file in it too: "off" is not a safe answer from a folder we cannot trust.
    EXPECT_EQ(error_of(running_pid()), expected);
    expect_every_command_fails(expected);
    EXPECT_EQ(mode_of(folder), mode);
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(ControlTest, OpenPidFileKeepsContentAndOpensForReadingAndWriting) {
    const fs::path path = home_ / "zembrad.pid";
    write_file(path, "4242");
    const auto file = open_pid_file(path);
    ASSERT_TRUE(file.has_value());
    char buffer[8] = {};
    EXPECT_EQ(read(file->get(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer), "4242");
    EXPECT_EQ(write(file->get(), "7", 1), 1);
}

TEST_F(ControlTest, OpenPidFileNamesWhatFailed) {
    const fs::path blocker = home_ / "blocker";
    write_file(blocker, "");
    const fs::path under_file = blocker / "sub" / "zembrad.pid";
    auto result = open_pid_file(under_file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              Error("no se pudo crear " + under_file.parent_path().string(), {strerror_text(ENOTDIR)}));

    const fs::path directory = home_ / "a_directory";
    fs::create_directory(directory);
    result = open_pid_file(directory);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error("no se pudo abrir " + directory.string(), {strerror_text(EISDIR)}));
}

// What can stand where a pid file or the log should be, made by `plant` at
// `path`. The link's target, a user's file, must come out untouched.
struct Planted {
    const char* name;
    std::function<void(const fs::path& path, const fs::path& users_file)> plant;
    const char* cause;
};

const Planted planted_entries[] = {
    {"LinkToAUsersFile",
     [](const fs::path& path, const fs::path& users_file) { fs::create_symlink(users_file, path); },
     "no es un archivo regular (es un enlace simbólico)"},
    {"DanglingLink",
     [](const fs::path& path, const fs::path& users_file) {
         fs::create_symlink(users_file.parent_path() / "nowhere", path);
     },
     "no es un archivo regular (es un enlace simbólico)"},
    {"HardLinkToAUsersFile",
     [](const fs::path& path, const fs::path& users_file) { fs::create_hard_link(users_file, path); },
     "tiene 2 enlaces duros; solo se admite un archivo con un único nombre"},
    {"Fifo", [](const fs::path& path, const fs::path&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     "no es un archivo regular (es una FIFO)"},
    {"Socket",
     [](const fs::path& path, const fs::path&) {
         // Bound by its bare name from its folder: socket paths are short.
         const fs::path old_cwd = fs::current_path();
         fs::current_path(path.parent_path());
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, path.filename().c_str());
         const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         close(fd);
         fs::current_path(old_cwd);
         ASSERT_EQ(bound, 0);
     },
     "no es un archivo regular (es un socket)"},
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class PlantedTest : public ControlTest, public ::testing::WithParamInterface<Planted> {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        users_file_ = home_ / "notes.txt";
        write_file(users_file_, "mis notas\n");
        fs::create_directories(pid_file().parent_path());
        fs::create_directories(log_file().parent_path());
    }
    void TearDown() override {
        EXPECT_EQ(read_file(users_file_), "mis notas\n");
        ControlTest::TearDown();
    }
    fs::path users_file_;
};

// Nothing is opened through the link, nothing is created at its target, and no
// command takes the entry for a pid file.
TEST_P(PlantedTest, AtThePidFileEveryCommandRefusesIt) {
    GetParam().plant(pid_file(), users_file_);
    const Error expected("no se pudo abrir " + pid_file().string(), {GetParam().cause});
    EXPECT_EQ(error_of(open_pid_file(pid_file())), expected);
    EXPECT_EQ(error_of(InstanceLock::acquire()), expected);
    EXPECT_EQ(error_of(running_pid()), expected);
    expect_every_command_fails(expected);
    EXPECT_FALSE(fs::exists(users_file_.parent_path() / "nowhere"));
    EXPECT_FALSE(fs::exists(log_file()));
}

// The log: `on` refuses it before starting anything, and a FIFO with nobody
// reading does not make it wait.
TEST_P(PlantedTest, AtTheLogOnRefusesItAndStartsNothing) {
    GetParam().plant(log_file(), users_file_);
    ::testing::internal::CaptureStdout();
    const auto result = on(std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(error_of(result), Error("no se pudo abrir " + log_file().string(), {GetParam().cause}));
    EXPECT_FALSE(fs::exists(users_file_.parent_path() / "nowhere"));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Entries, PlantedTest, ::testing::ValuesIn(planted_entries),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program's pid file, locked by it with its own pid, put where ours
// should be: `off` must not take it for an instance and signal it.
struct Impostor {
    const char* name;
    // Puts the program's file `other` at `ours`.
    std::function<void(const fs::path& other, const fs::path& ours)> plant;
    std::string cause;
    bool needs_root;
};

const Impostor impostors[] = {
    {"SymbolicLink", [](const fs::path& other, const fs::path& ours) { fs::create_symlink(other, ours); },
     "no es un archivo regular (es un enlace simbólico)", false},
    {"HardLink", [](const fs::path& other, const fs::path& ours) { fs::create_hard_link(other, ours); },
     "tiene 2 enlaces duros; solo se admite un archivo con un único nombre", false},
    // Left in the folder while it was open to others; the folder itself is ours.
    {"AnotherUsersFile",
     [](const fs::path& other, const fs::path& ours) {
         fs::rename(other, ours);
         ASSERT_EQ(chown(ours.c_str(), 4321, 4321), 0);
     },
     "pertenece a otro usuario (UID 4321)", true},
};

void PrintTo(const Impostor& impostor, std::ostream* out) { *out << impostor.name; }

class ImpostorTest : public ControlTest, public ::testing::WithParamInterface<Impostor> {};

TEST_P(ImpostorTest, OffNeverSignalsTheProcessItNames) {
    if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const fs::path other = home_ / "other" / "app.pid";
    fs::create_directories(other.parent_path());
    Child program([other](const Child::Io& io) {
        const int fd = open(other.c_str(), O_RDWR | O_CREAT, 0644);
        const std::string pid = std::to_string(getpid());
        const bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                        write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        io.tell(ok ? 'y' : 'e');
        io.hold();
    });
    ASSERT_EQ(program.heard(), 'y');
    fs::create_directories(pid_file().parent_path());
    GetParam().plant(other, pid_file());
    const std::string planted = read_file(pid_file());

    const Error expected("no se pudo abrir " + pid_file().string(), {GetParam().cause});
    EXPECT_EQ(error_of(running_pid()), expected);
    expect_every_command_fails(expected);
    EXPECT_EQ(read_file(pid_file()), planted);  // never truncated to our pid
    // Still running, not ended by a signal.
    EXPECT_EQ(waitpid(program.pid(), nullptr, WNOHANG), 0);
    program.release();
    EXPECT_EQ(describe_exit(program.wait_status()), "exit status: 0");
}

INSTANTIATE_TEST_SUITE_P(Planted, ImpostorTest, ::testing::ValuesIn(impostors),
                         [](const auto& info) { return std::string(info.param.name); });

// On macOS the log lives in Library/Logs, a folder of every program: it is
// created when missing, but never checked or tightened as if it were ours.
TEST_F(ControlTest, LogInASharedFolderLeavesTheFolderAsItIs) {
    const fs::path shared = home_ / "Library" / "Logs";
    fs::create_directories(shared);
    chmod(shared.c_str(), 0777);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(shared.c_str(), 4321, 4321), 0);
    }
    const auto log = open_log_file(shared / "zembrad.log", pid_file());
    ASSERT_TRUE(log.has_value()) << log.error().one_line();
    EXPECT_EQ(mode_of(shared), 0777u);
    EXPECT_EQ(write(log->get(), "x\n", 2), 2);
    EXPECT_EQ(read_file(shared / "zembrad.log"), "x\n");

    // Missing, it is created private, with whatever leads to it.
    const fs::path fresh = home_ / "Fresh" / "Logs" / "zembrad.log";
    ASSERT_TRUE(open_log_file(fresh, pid_file()).has_value());
    EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
    EXPECT_EQ(mode_of(fresh.parent_path().parent_path()), 0700u);
}

// Where the log shares the pid file's folder (Linux), that folder is ours.
TEST_F(ControlTest, LogInThePidFilesFolderIsOurs) {
    const fs::path folder = home_ / "state";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0777);
    const auto log = open_log_file(folder / "zembrad.log", folder / "zembrad.pid");
    ASSERT_TRUE(log.has_value()) << log.error().one_line();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(fcntl(log->get(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
}

TEST_F(ControlTest, AcquireWritesOwnPidOverWhateverWasThere) {
    fs::create_directories(pid_file().parent_path());
    write_file(pid_file(), "  stale content, much longer than a pid\n");
    auto lock = InstanceLock::acquire();
    ASSERT_TRUE(lock.has_value()) << lock.error().one_line();
    ASSERT_TRUE(lock->has_value());
    EXPECT_EQ(read_file(pid_file()), std::to_string(getpid()));
}

TEST_F(ControlTest, AcquireFailsToCreateItsDirectory) {
    write_file(home_ / ".local", "");
    const auto lock = InstanceLock::acquire();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(),
              Error("no se pudo crear " + pid_file().parent_path().string(), {strerror_text(ENOTDIR)}));
}

TEST_F(ControlTest, SecondInstanceGetsNoLockUntilTheFirstIsGone) {
    {
        auto lock = InstanceLock::acquire();
        ASSERT_TRUE(lock.has_value() && lock->has_value());
        Child second(holding_instance_lock());
        EXPECT_EQ(second.heard(), 'n');
        // The refused instance wrote nothing.
        EXPECT_EQ(read_file(pid_file()), std::to_string(getpid()));

        // A moved lock is still held.
        InstanceLock moved = std::move(**lock);
        lock->reset();
        Child third(holding_instance_lock());
        EXPECT_EQ(third.heard(), 'n');
    }
    // Dropping the lock released it.
    Child after(holding_instance_lock());
    EXPECT_EQ(after.heard(), 'y');
    EXPECT_EQ(read_file(pid_file()), std::to_string(after.pid()));
}

TEST_F(ControlTest, NoPidFileMeansNoInstanceAndCreatesNothing) {
    const auto pid = running_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, std::nullopt);
    EXPECT_TRUE(home_is_empty());
}

TEST_F(ControlTest, StaleUnlockedPidFileMeansNoInstance) {
    fs::create_directories(pid_file().parent_path());
    write_file(pid_file(), "4242");
    EXPECT_EQ(value_of(running_pid()), std::nullopt);
    EXPECT_EQ(read_file(pid_file()), "4242");
    // The probe let go of the file: an instance can still take it.
    Child instance(holding_instance_lock());
    EXPECT_EQ(instance.heard(), 'y');
}

TEST_F(ControlTest, LockedPidFileGivesTheHoldersPid) {
    Child instance(holding_instance_lock());
    ASSERT_EQ(instance.heard(), 'y');
    EXPECT_EQ(value_of(running_pid()), instance.pid());
}

// The pid is believed only when it is the holder's own, written as a plain
// decimal number: anything else is an instance still starting, or a file left by
// one that died, naming a number the system may have given to anyone.
TEST_F(ControlTest, LockedPidFileContentIsParsedStrictlyAndMustBeTheHolders) {
    struct Case {
        const char* content;
        bool holder;  // the holder's pid expected; none otherwise
    };
    const Case cases[] = {
        {"", false},           {"   \n", false}, {"abc", false},       {"12x", false},
        {"1 2", false},        {"0", false},     {"-5", false},        {"2147483648", false},
        {"0x10", false},       {"{pid}", true},  {" \t{pid}\n", true}, {"{pid}0", false},
        {"2147483647", false}, {"4242", false},  {"0{pid}", true},     {"+{pid}", false},
    };
    fs::create_directories(pid_file().parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.content)));
        Child holder(locking_with_content(pid_file(), c.content));
        ASSERT_EQ(holder.heard(), 'y');
        const auto pid = running_pid();
        ASSERT_TRUE(pid.has_value()) << pid.error().one_line();
        EXPECT_EQ(*pid, c.holder ? std::optional<pid_t>(holder.pid()) : std::nullopt);
    }
}

// The window of a starting instance: it holds the lock, and the file still names
// the instance before it, whose number now belongs to an unrelated process. Neither
// `status` nor `off` may take that process for zembrad.
TEST_F(ControlTest, AStalePidUnderAHeldLockIsNeverNamedNorSignalled) {
    std::fflush(nullptr);
    const pid_t unrelated = fork();
    ASSERT_GE(unrelated, 0);
    if (unrelated == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    fs::create_directories(pid_file().parent_path());
    {
        Child holder(locking_with_content(pid_file(), std::to_string(unrelated)));
        ASSERT_EQ(holder.heard(), 'y');

        ::testing::internal::CaptureStdout();
        const auto shown = status();
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), StartsWith("zembrad: apagado\n"));
        EXPECT_TRUE(shown.has_value());

        ::testing::internal::CaptureStdout();
        const auto stopped = off();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "zembrad ya está apagado.\n");
        EXPECT_TRUE(stopped.has_value());

        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(waitpid(unrelated, nullptr, WNOHANG), 0) << "the unrelated process was signalled";
        EXPECT_EQ(kill(holder.pid(), 0), 0);  // nor was the holder
    }
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

// Once the starting holder writes its own pid, within the moment it is given,
// it is named.
TEST_F(ControlTest, AHolderThatWritesItsPidLateIsStillNamed) {
    fs::create_directories(pid_file().parent_path());
    Child holder([path = pid_file()](const Child::Io& io) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && write(fd, "4242", 4) == 4;
        io.tell(locked ? 'y' : 'e');
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string own = std::to_string(getpid());
        [[maybe_unused]] const bool rewritten =
            ftruncate(fd, 0) == 0 &&
            pwrite(fd, own.data(), own.size(), 0) == static_cast<ssize_t>(own.size());
        io.hold();
    });
    ASSERT_EQ(holder.heard(), 'y');
    EXPECT_EQ(value_of(running_pid()), holder.pid());
}

TEST_F(ControlTest, DroppingTheLockEmptiesThePidFileFirst) {
    {
        auto lock = InstanceLock::acquire();
        ASSERT_TRUE(lock.has_value() && lock->has_value());
        EXPECT_EQ(read_file(pid_file()), std::to_string(getpid()));
    }
    EXPECT_EQ(read_file(pid_file()), "");
    Child after(holding_instance_lock());
    EXPECT_EQ(after.heard(), 'y');
}

// The system's record of locks, as /proc/locks words it: only a granted
// exclusive flock on the very file names its holder.
TEST_F(ControlTest, TheRecordedHolderIsTheGrantedExclusiveFlockOnThatFile) {
    fs::create_directories(pid_file().parent_path());
    write_file(pid_file(), "");
    const int fd = open(pid_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat metadata{};
    ASSERT_EQ(fstat(fd, &metadata), 0);
    const std::string here =
        fmt::format("{:02x}:{:02x}:{}", major(metadata.st_dev), minor(metadata.st_dev), metadata.st_ino);
    const std::string elsewhere =
        fmt::format("{:02x}:{:02x}:{}", major(metadata.st_dev), minor(metadata.st_dev), metadata.st_ino + 1);
    const struct {
        std::string locks;
        std::optional<pid_t> holder;
    } cases[] = {
        {"", std::nullopt},
        {fmt::format("1: FLOCK  ADVISORY  WRITE 4242 {} 0 EOF\n", here), 4242},
        {fmt::format("1: FLOCK  ADVISORY  WRITE 4242 {} 0 EOF", here), 4242},  // no final line feed
        {fmt::format("1: FLOCK  ADVISORY  WRITE 4242 {} 0 EOF\n", elsewhere), std::nullopt},
        {fmt::format("1: FLOCK  ADVISORY  READ 4242 {} 0 EOF\n", here), std::nullopt},
        {fmt::format("1: POSIX  ADVISORY  WRITE 4242 {} 0 EOF\n", here), std::nullopt},
        {fmt::format("1: FLOCK  ADVISORY  WRITE 17 {}:0 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 4242 {} 0 EOF\n",
                     elsewhere, here),
         std::nullopt},  // a process waiting for the lock holds nothing
        {fmt::format("1: POSIX  ADVISORY  WRITE 17 {} 0 EOF\n2: FLOCK  ADVISORY  WRITE 4242 {} 0 EOF\n",
                     elsewhere, here),
         4242},
        {fmt::format("1: FLOCK  ADVISORY  WRITE -1 {} 0 EOF\n", here), std::nullopt},  // outside our view
        {fmt::format("1: FLOCK  ADVISORY  WRITE 0 {} 0 EOF\n", here), std::nullopt},
        {"garbage\n\n1:\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locks);
        EXPECT_EQ(recorded_lock_holder(fd, c.locks), c.holder);
    }
    close(fd);
}

// A probe with no instance around must neither look like an instance to another
// probe, nor make a starting instance believe that one already runs.
TEST_F(ControlTest, ProbesNeverStandInEachOthersWay) {
    fs::create_directories(pid_file().parent_path());
    write_file(pid_file(), "4242");
    Child prober(probing_until_released(
        [](const Result<std::optional<pid_t>>& pid) { return pid.has_value() && !pid->has_value(); }));
    ASSERT_EQ(prober.heard(), 'y');
    for (int i = 0; i < 3000; ++i) {
        const auto pid = running_pid();
        ASSERT_TRUE(pid.has_value()) << pid.error().one_line();
        ASSERT_EQ(*pid, std::nullopt) << "round " << i;
    }
    prober.release();
    const int status = prober.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_exit(status);
}

TEST_F(ControlTest, ProbingNeverMakesAStartingInstanceGiveUp) {
    ASSERT_TRUE(open_pid_file(pid_file()).has_value());
    Child prober(
        probing_until_released([](const Result<std::optional<pid_t>>& pid) { return pid.has_value(); }));
    ASSERT_EQ(prober.heard(), 'y');
    for (int i = 0; i < 500; ++i) {
        auto lock = InstanceLock::acquire();
        ASSERT_TRUE(lock.has_value()) << lock.error().one_line();
        ASSERT_TRUE(lock->has_value()) << "gave up in round " << i;
    }
    prober.release();
    EXPECT_EQ(describe_exit(prober.wait_status()), "exit status: 0");
}

TEST(WaitUntil, AnswersYesAsSoonAsTheConditionHolds) {
    int calls = 0;
    const auto result = wait_until(std::chrono::seconds(10), [&]() -> Result<bool> { return ++calls == 3; });
    EXPECT_EQ(result, true);
    EXPECT_EQ(calls, 3);
}

TEST(WaitUntil, AnswersNoAfterTheTimeOut) {
    int calls = 0;
    EXPECT_EQ(wait_until(std::chrono::milliseconds(0), [&]() -> Result<bool> { return ++calls > 100; }),
              false);
    EXPECT_EQ(calls, 1);

    calls = 0;
    EXPECT_EQ(wait_until(std::chrono::milliseconds(120), [&]() -> Result<bool> { return ++calls > 100; }),
              false);
    EXPECT_GE(calls, 2);
}

TEST(WaitUntil, StopsAtTheConditionsError) {
    int calls = 0;
    const auto result = wait_until(std::chrono::seconds(10), [&]() -> Result<bool> {
        if (++calls == 2) return fail("se rompió");
        return false;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error("se rompió"));
    EXPECT_EQ(calls, 2);
}

TEST(ChildExit, TellsRunningFromEndedAndWordsTheStatus) {
    Child child([](const Child::Io& io) {
        io.hold();
        _exit(3);
    });
    EXPECT_EQ(value_of(child_exit(child.pid())), std::nullopt);
    child.release();
    std::optional<std::string> ended;
    const auto result = fixtures::wait_for_child_exit(child.pid(), std::chrono::seconds(10), ended);
    ASSERT_EQ(result, true);
    EXPECT_EQ(ended, "exit status: 3");
    // Reaped: asking again is an error, not a second answer.
    const auto again = child_exit(child.pid());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), system_error(ECHILD));
}

TEST(ChildExit, WordsSignalsApart) {
    EXPECT_EQ(describe_exit(0), "exit status: 0");
    EXPECT_EQ(describe_exit(1 << 8), "exit status: 1");
    EXPECT_THAT(describe_exit(SIGKILL), StartsWith("signal: 9 ("));
    EXPECT_THAT(describe_exit(SIGTERM), StartsWith("signal: 15 ("));
}

TEST_F(ControlTest, OffWithNothingRunning) {
    ::testing::internal::CaptureStdout();
    const auto result = off();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "zembrad ya está apagado.\n");
    EXPECT_TRUE(result.has_value());
}

TEST_F(ControlTest, OffStopsTheInstanceAndFreesTheLock) {
    Child instance(holding_instance_lock());
    ASSERT_EQ(instance.heard(), 'y');
    ::testing::internal::CaptureStdout();
    const auto result = off();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "zembrad apagado. La controladora queda libre para el software de Native Instruments.\n");
    ASSERT_TRUE(result.has_value()) << result.error().one_line();
    EXPECT_EQ(describe_exit(instance.wait_status()), describe_exit(SIGTERM));
    EXPECT_EQ(value_of(running_pid()), std::nullopt);
    // The pid file stays.
    EXPECT_EQ(read_file(pid_file()), std::to_string(instance.pid()));
}

TEST_F(ControlTest, StatusWithNothingRunningCreatesNothing) {
    ::testing::internal::CaptureStdout();
    const auto result = status();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value()) << result.error().one_line();
    std::istringstream lines(out);
    std::string first, second, third, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_EQ(first, "zembrad: apagado");
    EXPECT_THAT(second, ::testing::AnyOf("Controladora: conectada", "Controladora: no conectada"));
    EXPECT_EQ(third, "Log: " + log_file().string());
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(out.back(), '\n');
    EXPECT_TRUE(home_is_empty());
}

TEST_F(ControlTest, StatusAndOnSeeARunningInstance) {
    Child instance(holding_instance_lock());
    ASSERT_EQ(instance.heard(), 'y');

    ::testing::internal::CaptureStdout();
    auto result = status();
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                StartsWith(fmt::format("zembrad: encendido (PID {})\nControladora: ", instance.pid())));
    EXPECT_TRUE(result.has_value());

    ::testing::internal::CaptureStdout();
    result = on(std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              fmt::format("zembrad ya está encendido (PID {}).\n", instance.pid()));
    EXPECT_TRUE(result.has_value());
    // Nothing was started: not even the log was opened.
    EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(ControlTest, OnWithAMissingConfigurationStartsNothing) {
    ::testing::internal::CaptureStdout();
    const auto result = on(fs::path("no/such/config.toml"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error("no existe no/such/config.toml", {strerror_text(ENOENT)}));
    // No instance came up, and no child is left to collect.
    EXPECT_EQ(value_of(running_pid()), std::nullopt);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The child's surroundings, as seen from inside it. Linux only: it reads /proc.
constexpr const char* REPORT_SURROUNDINGS = R"(
import os, signal, sys
print("session leader:", os.getsid(0) == os.getpid())
print("stdin:", os.readlink("/proc/self/fd/0"))
print("blocked:", sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])))
print("SIGTERM default:", signal.getsignal(signal.SIGTERM) == signal.SIG_DFL)
print("SIGHUP default:", signal.getsignal(signal.SIGHUP) == signal.SIG_DFL)
print("args:", sys.argv[1:])
print("cwd:", os.getcwd())
print("events switch:", "ZEMBRAD_EVENTS" in os.environ, os.environ.get("ZEMBRAD_KEEP"))
open_fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        open_fds.append(fd)
    except OSError:
        pass
print("open above 2:", open_fds)
sys.stdout.flush()
sys.stderr.write("on stderr\n")
)";

using SpawnFunction = Result<pid_t> (*)(std::span<const std::string>, int, int);

struct SpawnMethod {
    const char* name;
    SpawnFunction spawn;
};

void PrintTo(const SpawnMethod& method, std::ostream* out) { *out << method.name; }

class SpawnTest : public ControlTest, public ::testing::WithParamInterface<SpawnMethod> {};

TEST_P(SpawnTest, ChildLeadsANewSessionWithTheLogAsOutput) {
    if (!fs::exists("/proc/self/fd") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "needs /proc and python3";
    const fs::path log = home_ / "child.log";
    write_file(log, "earlier line\n");
    UniqueFd log_fd(open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    auto out_fd = duplicate_above_std(log_fd.get());
    ASSERT_TRUE(out_fd.has_value());

    // What the child must not inherit from us: ignored SIGTERM, blocked SIGHUP.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    sigset_t hup, old_mask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, &old_mask);
    // Nor the events switch, nor descriptors that happen to be inheritable (a pipe
    // end kept for the instance's whole life would keep the caller's reader
    // waiting for an end that never comes), low or high.
    setenv("ZEMBRAD_EVENTS", "", 1);
    setenv("ZEMBRAD_KEEP", "kept", 1);
    int leaked_pipe[2];
    ASSERT_EQ(pipe(leaked_pipe), 0);
    UniqueFd leaked_read(leaked_pipe[0]), leaked_write(leaked_pipe[1]);
    UniqueFd leaked_high(fcntl(leaked_write.get(), F_DUPFD, 200));
    const std::vector<std::string> argv{"/usr/bin/python3", "-c",         REPORT_SURROUNDINGS, "run",
                                        "--config",         "/a b/c.toml"};
    const auto pid = GetParam().spawn(argv, out_fd->get(), log_fd.get());
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
    unsetenv("ZEMBRAD_EVENTS");
    unsetenv("ZEMBRAD_KEEP");
    ASSERT_TRUE(pid.has_value()) << pid.error().one_line();

    std::optional<std::string> ended;
    ASSERT_EQ(fixtures::wait_for_child_exit(*pid, std::chrono::seconds(20), ended), true);
    EXPECT_EQ(ended, "exit status: 0");
    EXPECT_EQ(read_file(log),
              "earlier line\n"
              "session leader: True\n"
              "stdin: /dev/null\n"
              "blocked: []\n"
              "SIGTERM default: True\n"
              "SIGHUP default: True\n"
              "args: ['run', '--config', '/a b/c.toml']\n"
              "cwd: /\n"
              "events switch: False kept\n"
              "open above 2: []\n"
              "on stderr\n");
}

TEST_P(SpawnTest, AMissingProgramIsTheSystemErrorAndLeavesNoChild) {
    UniqueFd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto out_fd = duplicate_above_std(null_out.get());
    ASSERT_TRUE(out_fd.has_value());
    const std::vector<std::string> argv{(home_ / "no-such-program").string(), "run"};
    const auto pid = GetParam().spawn(argv, out_fd->get(), out_fd->get());
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), system_error(ENOENT));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

const SpawnMethod spawn_methods[] = {
    {"ForkExec", &spawn_with_fork},
#ifdef ZEMBRAD_HAVE_POSIX_SPAWN
    {"PosixSpawn", &spawn_with_posix_spawn},
#endif
    {"Default", &spawn_detached},
};

INSTANTIATE_TEST_SUITE_P(Methods, SpawnTest, ::testing::ValuesIn(spawn_methods),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutablePath, IsThisTestProgram) {
    const auto path = executable_path();
    ASSERT_TRUE(path.has_value()) << path.error().one_line();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "zembrad_control_test");
    EXPECT_TRUE(fs::equivalent(*path, fs::canonical(*path)));
}

}  // namespace
}  // namespace control
}  // namespace zembrad
