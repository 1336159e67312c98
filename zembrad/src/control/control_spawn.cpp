// Starting the background child in a session of its own, and watching it start.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "control_process.hpp"
#include "files.hpp"

extern char** environ;

namespace zembrad::control {

namespace {

// The signals the run loop stops on, plus SIGPIPE: a child must never start with
// them ignored because the parent happened to ignore them.
constexpr std::array STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The environment a background instance gets: ours without the events switch,
// and with HOME made absolute, since the instance starts in "/" and a relative
// HOME would name other files there. The entries point into `environ`, and the
// new HOME into `home_entry`, which must outlive the result.
std::vector<char*> background_environment(std::string& home_entry) {
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "ZEMBRAD_EVENTS") continue;
        if (name == "HOME" && text.size() > 5 && text[5] != '/') {
            std::error_code error;
            auto absolute = std::filesystem::absolute(std::string(text.substr(5)), error).lexically_normal();
            if (!error) {
                if (!absolute.has_filename() && absolute.has_relative_path())
                    absolute = absolute.parent_path();
                home_entry = "HOME=" + absolute.string();
                env.push_back(home_entry.data());
                continue;
            }
        }
        env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

// The decimal digits of `value` into `out` (room for 20), without the heap: this
// runs between fork and exec. Returns how many.
std::size_t format_pid(pid_t value, char* out) {
    char reversed[20];
    std::size_t count = 0;
    auto rest = static_cast<unsigned long>(value);
    do {
        reversed[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && count < sizeof reversed);
    for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

// The highest descriptor number that may be open, for the slow way of keeping
// descriptors from the child.
int descriptor_limit() {
    const long limit = sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;
}

// In the forked child: everything above the standard streams closes at exec
// (the report pipe too, which is how the parent learns that exec succeeded).
void close_above_std_at_exec(int limit) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The argv array that exec wants, pointing into `argv`.
std::vector<char*> exec_arguments(std::span<const std::string> argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

Result<UniqueFd> open_null_device() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    UniqueFd null_fd(fd);
    if (fd > 2) return null_fd;
    return duplicate_above_std(fd);
}

// Runs in the forked child: only async-signal-safe calls from here on. On any
// failure the errno goes up the pipe and the child ends. The header, if any, goes
// to the new standard error before the program starts, so it always comes first.
[[noreturn]] void become_child(char* const* args, char* const* env, int null_fd, int out_fd, int err_fd,
                               int report_fd, int limit, const LogHeader* header) {
    if (setsid() >= 0 && dup2(null_fd, STDIN_FILENO) >= 0 && dup2(out_fd, STDOUT_FILENO) >= 0 &&
        dup2(err_fd, STDERR_FILENO) >= 0 && chdir("/") == 0) {
        if (header != nullptr) {
            char pid_text[20];
            const std::size_t digits = format_pid(getpid(), pid_text);
            // A log that takes nothing is the program's to find out; the start goes on.
            if (files::write_all(STDERR_FILENO, header->before_pid) == 0 &&
                files::write_all(STDERR_FILENO, std::string_view(pid_text, digits)) == 0) {
                files::write_all(STDERR_FILENO, header->after_pid);
            }
        }
        close_above_std_at_exec(limit);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action{};
        default_action.sa_handler = SIG_DFL;
        for (const int signal_number : STOP_SIGNALS) sigaction(signal_number, &default_action, nullptr);
        execve(args[0], args, env);
    }
    const int failure = errno;
    [[maybe_unused]] const ssize_t written = write(report_fd, &failure, sizeof failure);
    _exit(127);
}

}  // namespace

Result<UniqueFd> duplicate_above_std(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return std::unexpected(system_error(errno));
    return UniqueFd(copy);
}

Result<pid_t> spawn_with_fork(std::span<const std::string> argv, int out_fd, int err_fd) {
    return spawn_with_header(argv, out_fd, err_fd, nullptr);
}

Result<pid_t> spawn_detached_with_header(std::span<const std::string> argv, int out_fd, int err_fd,
                                         const LogHeader& header) {
    return spawn_with_header(argv, out_fd, err_fd, &header);
}

Result<pid_t> spawn_with_header(std::span<const std::string> argv, int out_fd, int err_fd,
                                const LogHeader* header) {
    auto null_fd = open_null_device();
    if (!null_fd) return std::unexpected(std::move(null_fd).error());
    // The child tells its failure before exec through this pipe; exec closes it,
    // so an empty read means the program is running.
    // pipe2 is missing on macOS; nothing else runs in this process meanwhile, so
    // setting close-on-exec afterwards leaks nothing.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::unexpected(system_error(errno));
    UniqueFd report_read(pipe_fds[0]);
    UniqueFd report_write(pipe_fds[1]);
    for (const int fd : pipe_fds) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(system_error(errno));
    }
    if (report_write.get() <= 2) {
        auto lifted = duplicate_above_std(report_write.get());
        if (!lifted) return std::unexpected(std::move(lifted).error());
        report_write = std::move(*lifted);
    }
    const auto args = exec_arguments(argv);
    std::string home_entry;
    const auto env = background_environment(home_entry);
    const int limit = descriptor_limit();

    const pid_t pid = fork();
    if (pid < 0) return std::unexpected(system_error(errno));
    if (pid == 0)
        become_child(args.data(), env.data(), null_fd->get(), out_fd, err_fd, report_write.get(), limit,
                     header);

    report_write = UniqueFd();
    int failure = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;
    if (got < 0) failure = errno;
    // The child never ran the program (or we cannot tell): collect it now.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error(failure));
}

#ifdef ZEMBRAD_HAVE_POSIX_SPAWN

namespace {

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

Result<pid_t> spawn_with_posix_spawn(std::span<const std::string> argv, int out_fd, int err_fd) {
    auto null_fd = open_null_device();
    if (!null_fd) return std::unexpected(std::move(null_fd).error());

    SpawnFileActions actions;
    // dup2 onto another number clears close-on-exec on the copy only.
    int rc = posix_spawn_file_actions_adddup2(actions.get(), null_fd->get(), STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO);
#ifdef ZEMBRAD_SPAWN_CLOSEFROM
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
    // A background instance must not keep the caller's folder busy (a removable drive, say).
    // macOS 26 deprecates this call for POSIX 2024's posix_spawn_file_actions_addchdir,
    // which older macOS and glibc lack; the old name stays, so its warning is silenced.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(actions.get(), "/");
#ifdef __clang__
#pragma clang diagnostic pop
#endif
    if (rc != 0) return std::unexpected(system_error(rc));

    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : STOP_SIGNALS) sigaddset(&defaults, signal_number);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if !defined(ZEMBRAD_SPAWN_CLOSEFROM)
    // Only what the file actions name (the three standard streams) stays open.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    rc = posix_spawnattr_setflags(attributes.get(), flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    if (rc != 0) return std::unexpected(system_error(rc));

    const auto args = exec_arguments(argv);
    std::string home_entry;
    const auto env = background_environment(home_entry);
    pid_t pid = 0;
    rc = posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), env.data());
    if (rc != 0) return std::unexpected(system_error(rc));
    return pid;
}

Result<pid_t> spawn_detached(std::span<const std::string> argv, int out_fd, int err_fd) {
    return spawn_with_posix_spawn(argv, out_fd, err_fd);
}

#else

Result<pid_t> spawn_detached(std::span<const std::string> argv, int out_fd, int err_fd) {
    return spawn_with_fork(argv, out_fd, err_fd);
}

#endif

Result<std::optional<std::string>> child_exit(pid_t pid) {
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(pid, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) return std::unexpected(system_error(errno));
    if (ended == 0) return std::optional<std::string>();
    return std::optional<std::string>(describe_exit(status));
}

std::string describe_exit(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal_number = WTERMSIG(wait_status);
        std::string text = fmt::format("signal: {} ({})", signal_number, strsignal(signal_number));
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", wait_status);
}

}  // namespace zembrad::control
