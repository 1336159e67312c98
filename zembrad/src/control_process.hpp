// The pieces of background control that touch processes and the platform: how
// the background child is started and watched, and where things live.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control.hpp"
#include "error.hpp"
#include "platform.hpp"

namespace zembrad::control {

// Where the pid file and the log live below HOME on each platform.
struct PathsBelowHome {
    std::filesystem::path pid;
    std::filesystem::path log;
};
PathsBelowHome paths_for(platform::Platform platform);

// Below HOME, on the platform this program was built for.
std::filesystem::path pid_path_below_home();
std::filesystem::path log_path_below_home();

// The real file behind the path that `call` reports: absolute, links and ".."
// resolved. Fails with the system error when the path cannot be had or resolved.
Result<std::filesystem::path> resolve_loaded_path(platform::LoadedPathCall call);

// The absolute path of the running program, links resolved.
Result<std::filesystem::path> executable_path();

// posix_spawn serves when it can make the new session itself and also keep every
// descriptor but the three standard streams from the child: glibc closes the rest
// on request, macOS closes whatever the spawn does not name.
#if defined(__GLIBC__) && defined(_GNU_SOURCE) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define ZEMBRAD_SPAWN_CLOSEFROM 1
#endif
#if defined(POSIX_SPAWN_SETSID) && (defined(ZEMBRAD_SPAWN_CLOSEFROM) || defined(POSIX_SPAWN_CLOEXEC_DEFAULT))
#define ZEMBRAD_HAVE_POSIX_SPAWN 1
#endif

// Starts `argv[0]` with `argv`, no shell involved, as the leader of a new session:
// standard input from the null device, standard output `out_fd`, standard error
// `err_fd`, an empty signal mask and default stop signals. No other descriptor
// reaches the child, inheritable or not, and its environment is ours without
// ZEMBRAD_EVENTS (a background instance has no parent to read its event lines,
// and with its input on the null device the switch would stop it at once). Both
// descriptors must be above 2. The error is the system error of whichever step
// failed, in the child included.
Result<pid_t> spawn_detached(std::span<const std::string> argv, int out_fd, int err_fd);

// The two ways of doing it: posix_spawn where it can do all of the above, fork and
// exec otherwise.
Result<pid_t> spawn_with_fork(std::span<const std::string> argv, int out_fd, int err_fd);
#ifdef ZEMBRAD_HAVE_POSIX_SPAWN
Result<pid_t> spawn_with_posix_spawn(std::span<const std::string> argv, int out_fd, int err_fd);
#endif

// Without blocking: none while the child runs, else how it ended. Reaps it.
Result<std::optional<std::string>> child_exit(pid_t pid);

// A wait status as the platform usually words it: "exit status: 1", "signal: 9".
std::string describe_exit(int wait_status);

// The process that holds an exclusive flock on the file open on `fd`, as `locks`
// (the text of /proc/locks) records it; none when it is not recorded there.
std::optional<pid_t> recorded_lock_holder(int fd, std::string_view locks);

// A close-on-exec duplicate of `fd` numbered above the standard streams.
Result<UniqueFd> duplicate_above_std(int fd);

}  // namespace zembrad::control
