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

// Where the pid file and the log live below XDG_STATE_HOME on Linux, which names
// the folder in place of HOME/.local/state.
PathsBelowHome paths_below_xdg_state();

// The full paths of the pid file and the log on `platform`: on Linux below
// `xdg_state_home` when there is one (an absolute XDG_STATE_HOME), else below
// `home`. Fails with "la variable HOME no está definida" when neither serves.
Result<PathsBelowHome> state_paths(platform::Platform platform,
                                   const std::optional<std::filesystem::path>& home,
                                   const std::optional<std::filesystem::path>& xdg_state_home);

// The same from this process's environment, on the platform it was built for.
Result<PathsBelowHome> state_paths();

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

// Starts `argv[0]` with `argv`, no shell involved, as the leader of a new session
// in the folder "/" (so it keeps no caller's folder busy): standard input from the
// null device, standard output `out_fd`, standard error `err_fd`, an empty signal
// mask and default stop signals. No other descriptor reaches the child,
// inheritable or not, and its environment is ours without ZEMBRAD_EVENTS (a
// background instance has no parent to read its event lines, and with its input
// on the null device the switch would stop it at once) and with HOME absolute.
// Both descriptors must be above 2. The error is the system error of whichever
// step failed, in the child included.
Result<pid_t> spawn_detached(std::span<const std::string> argv, int out_fd, int err_fd);

// The first line of a background run's part of the log: `before_pid`, the child's
// own pid in decimal, then `after_pid`, which ends the line.
struct LogHeader {
    std::string before_pid;
    std::string after_pid;
};

// As spawn_detached, and the child writes `header` to its standard error before
// the program starts, so that the line comes before anything the program writes
// and carries the pid that `status` shows. Forks: posix_spawn has no step for it.
Result<pid_t> spawn_detached_with_header(std::span<const std::string> argv, int out_fd, int err_fd,
                                         const LogHeader& header);

// The two ways of doing it: posix_spawn where it can do all of the above, fork and
// exec otherwise (with the header when one is given).
Result<pid_t> spawn_with_fork(std::span<const std::string> argv, int out_fd, int err_fd);
Result<pid_t> spawn_with_header(std::span<const std::string> argv, int out_fd, int err_fd,
                                const LogHeader* header);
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
