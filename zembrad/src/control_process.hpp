// The pieces of background control that touch processes and the platform: how
// the background child is started and watched, and where things live.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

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

// Starts `argv[0]` with `argv`, no shell involved, as the leader of a new session:
// standard input from the null device, standard output `out_fd`, standard error
// `err_fd`, an empty signal mask and default stop signals; nothing else of ours is
// inherited as long as our descriptors are close-on-exec. Both descriptors must be
// above 2. The error is the system error of whichever step failed, in the child
// included.
Result<pid_t> spawn_detached(std::span<const std::string> argv, int out_fd, int err_fd);

// The two ways of doing it. posix_spawn is used where it can make the new session
// itself; fork and exec otherwise.
Result<pid_t> spawn_with_fork(std::span<const std::string> argv, int out_fd, int err_fd);
#ifdef POSIX_SPAWN_SETSID
Result<pid_t> spawn_with_posix_spawn(std::span<const std::string> argv, int out_fd, int err_fd);
#endif

// Without blocking: none while the child runs, else how it ended. Reaps it.
Result<std::optional<std::string>> child_exit(pid_t pid);

// A wait status as the platform usually words it: "exit status: 1", "signal: 9".
std::string describe_exit(int wait_status);

// A close-on-exec duplicate of `fd` numbered above the standard streams.
Result<UniqueFd> duplicate_above_std(int fd);

}  // namespace zembrad::control
