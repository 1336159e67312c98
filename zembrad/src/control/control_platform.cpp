// Where the pid file and the log live, and how the program finds its own file.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "control_process.hpp"
#include "files.hpp"

namespace zembrad::control {

PathsBelowHome paths_for(platform::Platform platform) {
    if (platform == platform::Platform::MacOS)
        return {"Library/Application Support/zembrad/zembrad.pid", "Library/Logs/zembrad.log"};
    return {".local/state/zembrad/zembrad.pid", ".local/state/zembrad/zembrad.log"};
}

std::filesystem::path pid_path_below_home() { return paths_for(platform::this_platform()).pid; }
std::filesystem::path log_path_below_home() { return paths_for(platform::this_platform()).log; }

PathsBelowHome paths_below_xdg_state() { return {"zembrad/zembrad.pid", "zembrad/zembrad.log"}; }

Result<PathsBelowHome> state_paths(platform::Platform platform,
                                   const std::optional<std::filesystem::path>& home,
                                   const std::optional<std::filesystem::path>& xdg_state_home) {
    if (platform == platform::Platform::Linux && xdg_state_home) {
        const auto below = paths_below_xdg_state();
        return PathsBelowHome{*xdg_state_home / below.pid, *xdg_state_home / below.log};
    }
    // Without a home folder there is no pid file: an empty HOME would name a different
    // one in every working directory, and with it allow one instance per directory.
    if (!home) return fail("la variable HOME no está definida");
    const auto below = paths_for(platform);
    return PathsBelowHome{*home / below.pid, *home / below.log};
}

Result<PathsBelowHome> state_paths() {
    return state_paths(platform::this_platform(), files::home(), files::xdg_folder("XDG_STATE_HOME"));
}

Result<std::filesystem::path> resolve_loaded_path(platform::LoadedPathCall call) {
    // Room for any usual path at once; a longer one is asked for again, a few times
    // at most, in case it changes in between.
    std::uint32_t room = PATH_MAX;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<char> buffer(static_cast<std::size_t>(room) + 1, '\0');  // always NUL-terminated
        std::uint32_t size = room;
        if (call(buffer.data(), &size) == 0) {
            const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(buffer.data(), nullptr),
                                                                       &std::free);
            if (resolved == nullptr) return std::unexpected(system_error(errno));
            return std::filesystem::path(resolved.get());
        }
        if (size <= room) break;  // refused without asking for more room: it will not fit
        room = size;
    }
    return std::unexpected(system_error(ENAMETOOLONG));
}

Result<std::filesystem::path> executable_path() { return resolve_loaded_path(platform::loaded_path_call()); }

}  // namespace zembrad::control
