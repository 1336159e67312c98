// Background control: the instance lock on the pid file, and the `on`, `off` and
// `status` commands that start, stop and observe a background instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "commands.hpp"
#include "error.hpp"

namespace zembrad::control {

// An open file descriptor with one owner. Closing it releases any flock taken
// through it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The pid file and the log file, below HOME.
Result<std::filesystem::path> pid_path();
Result<std::filesystem::path> log_path();

// Opens the pid file for reading and writing, creating it and its missing
// folders (mode 0700); never truncates. Its folder is zembrad's own: refused when
// another user owns it, tightened to 0700 when others may write to it. A final
// symbolic link, or anything but a regular file, is refused.
Result<UniqueFd> open_pid_file(const std::filesystem::path& path);

// Opens the log for appending, creating it and its missing folders. Its folder
// is checked and tightened like the pid file's only when it is that same folder:
// a folder shared with other programs is left as it is.
Result<UniqueFd> open_log_file(const std::filesystem::path& log, const std::filesystem::path& pid_file);

// The single-instance guard: the pid file, exclusively locked, holding our pid.
// Dropping it empties the file and then closes it, which releases the lock; the
// file stays. Emptied first, the file never names this process once it has gone,
// so a later holder's readers cannot meet a number the system may give to another.
class InstanceLock {
public:
    // No lock (not an error) when another process holds it.
    static Result<std::optional<InstanceLock>> acquire();

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

private:
    explicit InstanceLock(UniqueFd file) : file_(std::move(file)) {}
    UniqueFd file_;
};

// The pid of the instance that holds the lock; none when nobody holds it, or
// when the holder has not written its own pid yet. Creates nothing.
//
// The pid in the file is believed only when it is the lock holder's: a file left
// by an instance that died names a number the system may have given to any other
// process. On Linux the system's own record of locks (/proc/locks) names the
// holder, and the file must agree with it (a starting holder gets a moment to
// write its pid). Where no such record exists (macOS), the file must read the same
// twice, a moment apart, with the lock held throughout: a starting holder writes
// its pid within that moment.
Result<std::optional<pid_t>> running_pid();

// Whether some process holds the instance lock, whatever the file says.
Result<bool> instance_locked();

// Whether the HID device list shows the controller. Never fails: a HID library
// failure counts as not connected.
bool controller_connected();

// Evaluates `condition` every 50 ms until it answers yes (true), fails (its
// error), or `timeout` has passed (false).
Result<bool> wait_until(std::chrono::milliseconds timeout, const std::function<Result<bool>()>& condition);

// The commands `on`, `off` and `status` are declared in commands.hpp; their
// normal texts go to standard output.

}  // namespace zembrad::control
