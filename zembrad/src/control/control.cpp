// Background control. Liveness is told by the lock on the pid file, never by the
// file's existence: an instance runs exactly while some process holds an
// exclusive flock on it.
#include "control.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <hidapi.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>  // major and minor; <sys/types.h> has them on macOS
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "control_process.hpp"
#include "controller/controller.hpp"
#include "files.hpp"
#include "streams.hpp"

// A signal that cannot reach a reused number goes through a process handle:
// glibc 2.36 and later wrap the calls, older C libraries on Linux get them raw.
// glibc 2.36's header lacks the C linkage block that its other headers have.
#if __has_include(<sys/pidfd.h>)
extern "C" {
#include <sys/pidfd.h>
}
#define ZEMBRAD_HAVE_PIDFD 1
#elif __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
#define ZEMBRAD_HAVE_PIDFD 1
namespace {
int pidfd_open(pid_t pid, unsigned int flags) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int signal_number, siginfo_t* info, unsigned int flags) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, info, flags));
}
}  // namespace
#endif
#endif

namespace zembrad::control {

using streams::write_stdout;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_INTERVAL{50};
constexpr std::chrono::milliseconds START_TIMEOUT{3000};
constexpr std::chrono::milliseconds STOP_TIMEOUT{5000};

// How long a reader gives a lock holder whose pid the file does not show yet to
// write it, and how often it looks meanwhile (see running_pid).
constexpr std::chrono::milliseconds HOLDER_WRITE_WAIT{250};
constexpr std::chrono::milliseconds HOLDER_LOOK_INTERVAL{10};
// Where the system keeps no record of the holder: two readings this far apart.
constexpr std::chrono::milliseconds STEADY_PID_GAP{100};
constexpr std::chrono::milliseconds STEADY_PID_WAIT{1000};

// How long a starting instance keeps trying for the lock; see take_instance_lock.
constexpr std::chrono::milliseconds LOCK_RETRY_PERIOD{100};
constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{2};

std::unexpected<Error> last_system_error() { return std::unexpected(system_error(errno)); }

std::unexpected<Error> lock_error(const std::filesystem::path& path) {
    return std::unexpected(system_error(errno).context(fmt::format("no se pudo bloquear {}", path.string())));
}

int try_flock(int fd, int operation) {
    int rc;
    do {
        rc = flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// True with the exclusive lock taken; false when another process holds a lock.
//
// `running_pid` probes with a shared lock, which it holds for a few microseconds.
// An instance starting at that very moment is refused too, and would wrongly
// conclude that another instance runs. So a refusal is tried again for a short
// while: a probe is gone within it, a running instance is not.
Result<bool> take_instance_lock(int fd, const std::filesystem::path& path) {
    const auto deadline = Clock::now() + LOCK_RETRY_PERIOD;
    while (true) {
        if (try_flock(fd, LOCK_EX) == 0) return true;
        if (errno != EWOULDBLOCK) return lock_error(path);
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
}

Result<> write_own_pid(int fd) {
    if (ftruncate(fd, 0) != 0) return last_system_error();
    if (lseek(fd, 0, SEEK_SET) < 0) return last_system_error();
    if (const int errnum = files::write_all(fd, std::to_string(getpid())); errnum != 0)
        return std::unexpected(system_error(errnum));
    return {};
}

// A positive decimal process id with optional white space around it; anything
// else (an empty file included) is no pid.
std::optional<pid_t> parse_pid(std::string_view text) {
    constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

// Creates `folder` and whichever of its parents are missing, each with mode
// 0700 (under the umask); existing levels are left as they are. The error is
// the bare system error.
int make_folders(const std::filesystem::path& folder) {
    if (mkdir(folder.c_str(), 0700) == 0) return 0;
    if (errno == EEXIST) return 0;
    if (errno != ENOENT) return errno;
    const auto parent = folder.parent_path();
    if (parent.empty() || parent == folder) return ENOENT;
    if (const int errnum = make_folders(parent)) return errnum;
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    return errno;
}

Result<> create_folders(const std::filesystem::path& folder) {
    if (const int errnum = make_folders(folder)) return std::unexpected(system_error(errnum));
    struct stat metadata{};
    if (stat(folder.c_str(), &metadata) != 0) return last_system_error();
    if (!S_ISDIR(metadata.st_mode)) return std::unexpected(system_error(ENOTDIR));
    return {};
}

// The folder of the pid file is zembrad's own: it holds the instance's liveness,
// so nobody else may write there. A folder shared with other programs (macOS
// keeps every program's log in Library/Logs) is used as it is, never changed.
enum class Folder { Own, Shared };

// Opens a folder that exists. Our own folder is refused when another user owns
// it (whoever owns it decides which pid file `off` believes), and tightened to
// 0700 when others may write to it, as an older version left it under a lax
// umask: anyone who can write there can plant a link or a fake pid file.
Result<UniqueFd> open_folder(const std::filesystem::path& folder, Folder kind) {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(
            system_error(errno).context(fmt::format("no se pudo abrir {}", folder.string())));
    }
    if (kind == Folder::Shared) return fd;
    struct stat metadata{};
    if (fstat(fd.get(), &metadata) != 0) {
        return std::unexpected(
            system_error(errno).context(fmt::format("no se pudo abrir {}", folder.string())));
    }
    if (metadata.st_uid != geteuid()) {
        return std::unexpected(Error(fmt::format("no se pudo usar {}", folder.string()),
                                     {fmt::format("pertenece a otro usuario (UID {})", metadata.st_uid)}));
    }
    if ((metadata.st_mode & (S_IWGRP | S_IWOTH)) != 0 && fchmod(fd.get(), 0700) != 0) {
        return std::unexpected(system_error(errno).context(
            fmt::format("no se pudieron restringir los permisos de {}", folder.string())));
    }
    return fd;
}

// Opens one of our files in a folder opened above: never through a final
// symbolic link, and only a regular file that is ours and has no other name. A
// file planted while the folder was open to others (a pid file naming another
// program, a hard link to a user's file) is refused before it is written or believed.
Result<UniqueFd> open_in_folder(const UniqueFd& folder, const std::filesystem::path& path, int flags) {
    const auto context = [&path](Error error) {
        return std::unexpected(std::move(error).context(fmt::format("no se pudo abrir {}", path.string())));
    };
    const auto fd = files::open_regular(folder.get(), path.filename(), flags, 0666, false);
    if (!fd) return context(fd.error());
    UniqueFd file(*fd);
    struct stat metadata{};
    if (fstat(file.get(), &metadata) != 0) return context(system_error(errno));
    if (metadata.st_uid != geteuid()) {
        return context(Error(fmt::format("pertenece a otro usuario (UID {})", metadata.st_uid)));
    }
    if (metadata.st_nlink > 1) {
        return context(Error(fmt::format(
            "tiene {} enlaces duros; solo se admite un archivo con un único nombre", metadata.st_nlink)));
    }
    return file;
}

// The folder that holds `path`; the working directory for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A log above this size is moved aside at `on`, keeping one old copy.
constexpr off_t LOG_ROTATE_SIZE = 10 * 1024 * 1024;

// The old copy of `log`: its name with ".1" after it.
std::filesystem::path old_log_of(const std::filesystem::path& log) {
    auto old = log;
    old += ".1";
    return old;
}

// Whether `path` names an entry in `folder`, links included; an error for a failed look.
Result<bool> entry_exists(const UniqueFd& folder, const std::filesystem::path& path) {
    struct stat metadata{};
    if (fstatat(folder.get(), path.filename().c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(system_error(errno).context(fmt::format("no se pudo abrir {}", path.string())));
}

// Moves a log larger than LOG_ROTATE_SIZE to its old copy, in place of the one
// kept before. Both pass the checks of the log itself (a regular file of ours
// with one name, never a link), so a planted entry is refused, not renamed over.
Result<> rotate_log(const UniqueFd& folder, const std::filesystem::path& log) {
    const auto there = entry_exists(folder, log);
    if (!there) return std::unexpected(there.error());
    if (!*there) return {};
    const auto current = open_in_folder(folder, log, O_RDONLY);
    if (!current) return std::unexpected(current.error());
    struct stat metadata{};
    if (fstat(current->get(), &metadata) != 0) return last_system_error();
    if (metadata.st_size <= LOG_ROTATE_SIZE) return {};

    const auto old = old_log_of(log);
    const auto old_there = entry_exists(folder, old);
    if (!old_there) return std::unexpected(old_there.error());
    if (*old_there) {
        const auto previous = open_in_folder(folder, old, O_RDONLY);
        if (!previous) return std::unexpected(previous.error());
    }
    if (renameat(folder.get(), log.filename().c_str(), folder.get(), old.filename().c_str()) != 0) {
        return std::unexpected(
            system_error(errno).context(fmt::format("no se pudo mover {} a {}", log.string(), old.string())));
    }
    return {};
}

// The line that starts a background run's part of the log: the local date and
// time, then the pid, which the child fills in (see LogHeader).
LogHeader log_header() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char when[64] = "?";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
    return {fmt::format("=== zembrad en segundo plano: {}, PID ", when), " ===\n"};
}

// What the log ends with, for a failed start: at most this much is read from its
// end, and at most this many lines are kept.
constexpr std::size_t LOG_TAIL_BYTES = 64 * 1024;
constexpr std::size_t LOG_TAIL_LINES = 20;
constexpr std::size_t LOG_TAIL_LINES_WITHOUT_ERROR = 5;

// The error that the child wrote in this attempt, that is after `from` in the log
// open on `fd` (its header line skipped): its last error report ("Error: " to the
// end), or else, with `or_last_lines` (it ended in failure without one: a signal,
// an abort), its last few lines. None when there is nothing of the kind. Control
// characters are shown as "?", so the log cannot drive the terminal.
std::optional<std::string> attempt_error(int fd, off_t from, bool or_last_lines) {
    struct stat metadata{};
    if (fd < 0 || fstat(fd, &metadata) != 0 || metadata.st_size <= from) return std::nullopt;
    const auto most = static_cast<off_t>(LOG_TAIL_BYTES);
    const off_t start = std::max(from, metadata.st_size - most);
    std::string text(static_cast<std::size_t>(metadata.st_size - start), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), start);
    if (got <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) c = '?';
    }

    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // The header line, when the read began with it; a cut first line otherwise.
    if (!lines.empty()) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos)
        lines.pop_back();

    std::optional<std::size_t> first;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].starts_with("Error: ")) {
            first = i;
            break;
        }
    }
    if (!first && (!or_last_lines || lines.empty())) return std::nullopt;
    if (!first) first = lines.size() - std::min(lines.size(), LOG_TAIL_LINES_WITHOUT_ERROR);
    std::string shown;
    const std::size_t last = std::min(lines.size(), *first + LOG_TAIL_LINES);
    for (std::size_t i = *first; i < last; ++i) {
        if (!shown.empty()) shown += '\n';
        shown += lines[i];
    }
    return shown;
}

// A read-only descriptor on the log that `log_file` has open, for reading back
// what the child wrote; none when the path no longer names that same file.
UniqueFd reopen_for_reading(const std::filesystem::path& log, const UniqueFd& log_file) {
    const auto fd = files::open_regular(AT_FDCWD, log, O_RDONLY, 0, false);
    if (!fd) return UniqueFd();
    UniqueFd reading(*fd);
    struct stat opened{};
    struct stat original{};
    if (fstat(reading.get(), &opened) != 0 || fstat(log_file.get(), &original) != 0 ||
        opened.st_dev != original.st_dev || opened.st_ino != original.st_ino)
        return UniqueFd();
    return reading;
}

// `message`, with what the child wrote to the log in this attempt as its cause.
std::unexpected<Error> start_failure(std::string message, const UniqueFd& reading, off_t from,
                                     bool or_last_lines) {
    if (auto written = attempt_error(reading.get(), from, or_last_lines))
        return std::unexpected(Error(std::move(message), {std::move(*written)}));
    return fail(std::move(message));
}

}  // namespace

Result<std::filesystem::path> pid_path() {
    auto paths = state_paths();
    if (!paths) return std::unexpected(std::move(paths).error());
    return std::move(paths->pid);
}

Result<std::filesystem::path> log_path() {
    auto paths = state_paths();
    if (!paths) return std::unexpected(std::move(paths).error());
    return std::move(paths->log);
}

Result<UniqueFd> open_pid_file(const std::filesystem::path& path) {
    const auto folder = folder_of(path);
    if (path.has_parent_path()) {
        if (auto created = create_folders(folder); !created) {
            return std::unexpected(
                created.error().context(fmt::format("no se pudo crear {}", folder.string())));
        }
    }
    const auto folder_fd = open_folder(folder, path.has_parent_path() ? Folder::Own : Folder::Shared);
    if (!folder_fd) return std::unexpected(folder_fd.error());
    return open_in_folder(*folder_fd, path, O_RDWR | O_CREAT);
}

Result<UniqueFd> open_log_file(const std::filesystem::path& log, const std::filesystem::path& pid_file) {
    const auto folder = folder_of(log);
    // A failure to create the folder is the bare system error.
    if (log.has_parent_path()) {
        if (auto created = create_folders(folder); !created) return std::unexpected(created.error());
    }
    const Folder kind = log.has_parent_path() && folder == folder_of(pid_file) ? Folder::Own : Folder::Shared;
    const auto folder_fd = open_folder(folder, kind);
    if (!folder_fd) return std::unexpected(folder_fd.error());
    if (auto rotated = rotate_log(*folder_fd, log); !rotated)
        return std::unexpected(std::move(rotated).error());
    return open_in_folder(*folder_fd, log, O_WRONLY | O_APPEND | O_CREAT);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (file_) {
            [[maybe_unused]] const int emptied = ftruncate(file_.get(), 0);
        }
        file_ = std::move(other.file_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // Best effort: a file that cannot be emptied is still let go, and the next
    // readers check whatever it names against the lock's holder.
    if (file_) {
        [[maybe_unused]] const int emptied = ftruncate(file_.get(), 0);
    }
}

Result<std::optional<InstanceLock>> InstanceLock::acquire() {
    const auto path = pid_path();
    if (!path) return std::unexpected(path.error());
    auto file = open_pid_file(*path);
    if (!file) return std::unexpected(std::move(file).error());

    const auto locked = take_instance_lock(file->get(), *path);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::optional<InstanceLock>();

    // On failure the file closes on return, which releases the lock again.
    if (auto written = write_own_pid(file->get()); !written)
        return std::unexpected(std::move(written).error());
    return std::optional<InstanceLock>(InstanceLock(std::move(*file)));
}

namespace {

// The pid file as the commands find it: none when there is none. Creates nothing.
struct ExistingPidFile {
    UniqueFd file;
    std::filesystem::path path;
};
Result<std::optional<ExistingPidFile>> open_existing_pid_file() {
    const auto path = pid_path();
    if (!path) return std::unexpected(path.error());
    // Without the folder there is no pid file. The folder is checked even without a
    // pid file in it: one that another user owns is refused, one open to others
    // tightened, as `on` would.
    struct stat metadata;
    const auto folder = folder_of(*path);
    if (stat(folder.c_str(), &metadata) != 0) return std::nullopt;
    const auto folder_fd = open_folder(folder, Folder::Own);
    if (!folder_fd) return std::unexpected(folder_fd.error());
    // A link counts as there: opening then refuses it by name, rather than letting
    // the commands pass it over in silence.
    if (fstatat(folder_fd->get(), path->filename().c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    auto file = open_in_folder(*folder_fd, *path, O_RDWR | O_CREAT);
    if (!file) return std::unexpected(std::move(file).error());
    return ExistingPidFile{std::move(*file), *path};
}

// Whether another process holds the exclusive lock. A shared lock only tells
// whether anybody holds the exclusive one: probes never refuse each other, and a
// starting instance outwaits a probe (see take_instance_lock). Taken, it is let go
// at once.
Result<bool> locked_by_another(const ExistingPidFile& pid_file) {
    if (try_flock(pid_file.file.get(), LOCK_SH) == 0) {
        flock(pid_file.file.get(), LOCK_UN);
        return false;
    }
    if (errno != EWOULDBLOCK) return lock_error(pid_file.path);
    return true;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The process that holds an exclusive flock on the file open on `fd`, by the
// system's own record of locks. None when the system keeps no such record
// (macOS), or does not show this lock in it (another file system, or a holder
// outside our view of process ids).
//
// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10952914 0 EOF",
// the device's major and minor numbers in hexadecimal; a process waiting for the
// lock shows as "1: -> FLOCK …" and holds nothing.
std::optional<pid_t> recorded_lock_holder(int fd, std::string_view locks) {
    struct stat metadata{};
    if (fstat(fd, &metadata) != 0) return std::nullopt;
    while (!locks.empty()) {
        const auto line_end = locks.find('\n');
        const std::string_view line = locks.substr(0, line_end);
        locks = line_end == std::string_view::npos ? std::string_view() : locks.substr(line_end + 1);

        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            const auto start = line.find_first_not_of(' ', at);
            if (start == std::string_view::npos) break;
            const auto stop = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, stop - start));
            at = stop;
        }
        if (fields.size() < 6 || fields[1] == "->") continue;
        if (fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
        const auto where = fields[5];
        const auto first_colon = where.find(':');
        const auto second_colon = where.find(':', first_colon + 1);
        if (first_colon == std::string_view::npos || second_colon == std::string_view::npos) continue;
        unsigned int device_major = 0;
        unsigned int device_minor = 0;
        std::uint64_t inode = 0;
        if (!parse_number(where.substr(0, first_colon), device_major, 16) ||
            !parse_number(where.substr(first_colon + 1, second_colon - first_colon - 1), device_minor, 16) ||
            !parse_number(where.substr(second_colon + 1), inode))
            continue;
        // major() and minor() give unsigned numbers on Linux and signed ones on macOS.
        if (device_major != static_cast<unsigned int>(major(metadata.st_dev)) ||
            device_minor != static_cast<unsigned int>(minor(metadata.st_dev)) ||
            inode != static_cast<std::uint64_t>(metadata.st_ino))
            continue;
        std::int64_t holder = 0;
        if (!parse_number(fields[4], holder) || holder <= 0 || holder > INT32_MAX) return std::nullopt;
        return static_cast<pid_t>(holder);
    }
    return std::nullopt;
}

namespace {

std::optional<pid_t> lock_holder(int fd) {
    // Made up by the system as it is read: read to its end, whatever its size says.
    const UniqueFd locks_file(open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!locks_file) return std::nullopt;
    const auto locks = files::read_all(locks_file.get());
    if (!locks) return std::nullopt;
    return recorded_lock_holder(fd, *locks);
}

Result<std::optional<pid_t>> pid_in_file(const ExistingPidFile& pid_file) {
    const auto text = files::read_all(pid_file.file.get());
    if (!text) return std::unexpected(text.error());
    return parse_pid(*text);
}

}  // namespace

Result<std::optional<pid_t>> running_pid() {
    auto opened = open_existing_pid_file();
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!*opened) return std::optional<pid_t>();
    const ExistingPidFile& pid_file = **opened;

    const auto start = Clock::now();
    std::optional<pid_t> earlier;  // where the system names no holder
    while (true) {
        const auto locked = locked_by_another(pid_file);
        if (!locked) return std::unexpected(locked.error());
        if (!*locked) return std::optional<pid_t>();
        const auto holder = lock_holder(pid_file.file.get());
        const auto pid = pid_in_file(pid_file);
        if (!pid) return std::unexpected(pid.error());
        const auto waited = Clock::now() - start;
        if (holder) {
            // The file must name the holder. A holder that has only just taken the
            // lock gets a moment to write its own pid over whatever was there.
            if (*pid == *holder) return *pid;
            if (waited >= HOLDER_WRITE_WAIT) return std::optional<pid_t>();
            std::this_thread::sleep_for(HOLDER_LOOK_INTERVAL);
            continue;
        }
        // No record to ask: the same pid twice, a moment apart, under a lock held
        // all along. A starting holder replaces a stale pid within that moment.
        if (!*pid) return std::optional<pid_t>();
        if (earlier == *pid) return *pid;
        if (waited >= STEADY_PID_WAIT) return std::optional<pid_t>();
        earlier = *pid;
        std::this_thread::sleep_for(STEADY_PID_GAP);
    }
}

Result<bool> instance_locked() {
    auto opened = open_existing_pid_file();
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!*opened) return false;
    return locked_by_another(**opened);
}

bool controller_connected() {
    // The HID context is left open: it belongs to the whole process.
    if (hid_init() != 0) return false;
    hid_device_info* const devices = hid_enumerate(0, 0);
    bool found = false;
    for (const hid_device_info* device = devices; device != nullptr; device = device->next) {
        if (device->vendor_id == controller::VENDOR_ID && device->product_id == controller::PRODUCT_ID) {
            found = true;
        }
    }
    hid_free_enumeration(devices);
    return found;
}

Result<bool> wait_until(std::chrono::milliseconds timeout, const std::function<Result<bool>()>& condition) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto answer = condition();
        if (!answer || *answer) return answer;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

Result<> on(const std::optional<std::filesystem::path>& config) {
    const auto running = running_pid();
    if (!running) return std::unexpected(running.error());
    if (*running) return write_stdout(fmt::format("zembrad ya está encendido (PID {}).\n", **running));

    const auto log = log_path();
    if (!log) return std::unexpected(log.error());
    const auto pid_file = pid_path();
    if (!pid_file) return std::unexpected(pid_file.error());
    auto opened_log = open_log_file(*log, *pid_file);
    if (!opened_log) return std::unexpected(std::move(opened_log).error());
    UniqueFd log_file = std::move(*opened_log);
    if (log_file.get() <= STDERR_FILENO) {
        // Our own standard streams were closed; keep the log clear of the numbers
        // the child's streams are given.
        auto lifted = duplicate_above_std(log_file.get());
        if (!lifted) return std::unexpected(std::move(lifted).error());
        log_file = std::move(*lifted);
    }

    const auto executable = executable_path();
    if (!executable) {
        return std::unexpected(executable.error().context("no se pudo localizar el ejecutable de zembrad"));
    }
    std::vector<std::string> argv{executable->string(), "run"};
    if (config) {
        // The instance starts in "/", so it gets the path resolved here.
        std::error_code error;
        const auto resolved = std::filesystem::canonical(*config, error);
        if (error) {
            // "no existe" only for what is not there; any other failure (a folder that
            // may not be looked into, a loop of links) is told as what it is.
            const bool missing = error.value() == ENOENT || error.value() == ENOTDIR;
            std::string context = missing ? fmt::format("no existe {}", config->string())
                                          : fmt::format("no se pudo resolver {}", config->string());
            return std::unexpected(system_error(error.value()).context(std::move(context)));
        }
        argv.push_back("--config");
        argv.push_back(resolved.string());
    }

    // Where this attempt's part of the log begins, to read the child's error back.
    struct stat log_metadata{};
    const off_t attempt_start = fstat(log_file.get(), &log_metadata) == 0 ? log_metadata.st_size : 0;
    const UniqueFd log_reading = reopen_for_reading(*log, log_file);

    auto out_file = duplicate_above_std(log_file.get());
    if (!out_file) return std::unexpected(std::move(out_file).error());
    const auto child = spawn_detached_with_header(argv, out_file->get(), log_file.get(), log_header());
    if (!child) return std::unexpected(child.error().context("no se pudo arrancar zembrad"));
    out_file = UniqueFd();
    log_file = UniqueFd();

    // The child loads its configuration before it takes the lock, so a bad
    // configuration shows as an early exit, and a readable pid under the lock
    // means the instance is up.
    std::optional<pid_t> started;
    const auto up = wait_until(START_TIMEOUT, [&]() -> Result<bool> {
        const auto ended = child_exit(*child);
        if (!ended) return std::unexpected(ended.error());
        if (*ended) {
            // A clean exit (another instance won the lock) is no error of its own.
            return start_failure(
                fmt::format("zembrad terminó al arrancar ({}). Revisa {}", **ended, log->string()),
                log_reading, attempt_start, **ended != "exit status: 0");
        }
        const auto now_running = running_pid();
        if (!now_running) return std::unexpected(now_running.error());
        started = *now_running;
        return started.has_value();
    });
    if (!up) return std::unexpected(up.error());
    if (!*up) {
        return start_failure(fmt::format("zembrad no terminó de arrancar. Revisa {}", log->string()),
                             log_reading, attempt_start, false);
    }

    // The pid that holds the lock: our child's, unless another instance won the
    // lock in between (our child then ends by itself, and that one is what runs).
    // If this cannot be written, the instance runs on all the same: `on` fails,
    // and `status` tells the rest.
    std::string report = fmt::format("zembrad encendido (PID {}).\n", *started);
    if (!controller_connected())
        report += "La controladora no está conectada; se activará sola al enchufarla.\n";
    report += fmt::format("Log: {}\n", log->string());
    return write_stdout(report);
}

namespace {

Result<> stop_failed(pid_t pid, int errnum) {
    return fail(fmt::format("no se pudo detener zembrad (PID {}): {}", pid, system_error(errnum).message()));
}

// SIGTERM only: the instance releases held notes and darkens the controller on
// its way out, which a stronger signal would skip. The number was read a moment
// ago, and a number can be given to another process once its owner ends: where
// the system offers a handle on the process itself, the handle is taken first, the
// lock is checked to still name that number, and the signal goes through the
// handle, which cannot reach a newcomer with the same number. Elsewhere the check
// comes right before kill, which leaves only the instant between the two.
Result<> send_stop(pid_t pid) {
#ifdef ZEMBRAD_HAVE_PIDFD
    const int handle = pidfd_open(pid, 0);
    if (handle >= 0) {
        const UniqueFd process(handle);
        const auto still = running_pid();
        if (!still) return std::unexpected(still.error());
        // Gone, or no longer the holder: nothing of ours to stop under that number.
        if (*still != pid) return {};
        if (pidfd_send_signal(process.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
            return stop_failed(pid, errno);
        return {};
    }
    if (errno == ESRCH) return {};  // it ended since it was read
    // A kernel without process handles (before Linux 5.3) gets the plain call.
    if (errno != ENOSYS) return stop_failed(pid, errno);
#endif
    const auto still = running_pid();
    if (!still) return std::unexpected(still.error());
    if (*still != pid) return {};
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) return stop_failed(pid, errno);
    return {};
}

}  // namespace

Result<> off() {
    const auto running = running_pid();
    if (!running) return std::unexpected(running.error());
    if (!*running) return write_stdout("zembrad ya está apagado.\n");
    const pid_t pid = **running;

    if (auto sent = send_stop(pid); !sent) return sent;
    // Until the lock is free: the instance closes its ports and empties the pid
    // file before it lets go, so what `off` leaves behind is really stopped.
    const auto stopped = wait_until(STOP_TIMEOUT, []() -> Result<bool> {
        const auto locked = instance_locked();
        if (!locked) return std::unexpected(locked.error());
        return !*locked;
    });
    if (!stopped) return std::unexpected(stopped.error());
    if (!*stopped) return fail(fmt::format("zembrad (PID {}) no se detuvo en 5 segundos", pid));
    return write_stdout(
        "zembrad apagado. La controladora queda libre para el software de Native Instruments.\n");
}

Result<> status() {
    const auto running = running_pid();
    if (!running) return std::unexpected(running.error());
    auto written = write_stdout(*running ? fmt::format("zembrad: encendido (PID {})\n", **running)
                                         : std::string("zembrad: apagado\n"));
    if (!written) return written;
    written = write_stdout(
        fmt::format("Controladora: {}\n", controller_connected() ? "conectada" : "no conectada"));
    if (!written) return written;
    const auto log = log_path();
    if (!log) return std::unexpected(log.error());
    return write_stdout(fmt::format("Log: {}\n", log->string()));
}

}  // namespace zembrad::control
