// Where the pid file and the log live, and how the program finds its own file.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control_process.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace zembrad::control {

#ifdef __APPLE__

std::filesystem::path pid_path_below_home() { return "Library/Application Support/zembrad/zembrad.pid"; }
std::filesystem::path log_path_below_home() { return "Library/Logs/zembrad.log"; }

Result<std::filesystem::path> executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::unexpected(system_error(ENAMETOOLONG));
    // The dyld path may hold symbolic links and "..": the child wants the real file.
    char resolved[PATH_MAX];
    if (realpath(buffer.data(), resolved) == nullptr) return std::unexpected(system_error(errno));
    return std::filesystem::path(resolved);
}

#else

std::filesystem::path pid_path_below_home() { return ".local/state/zembrad/zembrad.pid"; }
std::filesystem::path log_path_below_home() { return ".local/state/zembrad/zembrad.log"; }

Result<std::filesystem::path> executable_path() {
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::unexpected(system_error(errno));
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        }
        // Possibly cut short: try again with more room.
        buffer.resize(buffer.size() * 2);
    }
}

#endif

}  // namespace zembrad::control
