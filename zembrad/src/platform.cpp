// The one file that tells the platforms apart. Each `#ifdef __APPLE__` guards one
// call that only one of them has: macOS's own, or our Linux CoreMIDI layer's addition.
#include "platform.hpp"

#include <cstring>

#ifdef __APPLE__
#include <hidapi_darwin.h>
#include <mach-o/dyld.h>
#else
#include <coremidi/extensions.hpp>
#endif

namespace zembrad::platform {
namespace {

// Linux names the running program by a link that resolving the path follows.
[[maybe_unused]] int proc_self_exe(char* buffer, std::uint32_t* size) {
    static constexpr char PROC_SELF_EXE[] = "/proc/self/exe";
    if (*size < sizeof PROC_SELF_EXE) {
        *size = sizeof PROC_SELF_EXE;
        return -1;
    }
    std::memcpy(buffer, PROC_SELF_EXE, sizeof PROC_SELF_EXE);
    return 0;
}

}  // namespace

Platform this_platform() {
#ifdef __APPLE__
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

LoadedPathCall loaded_path_call() {
#ifdef __APPLE__
    return &_NSGetExecutablePath;
#else
    return &proc_self_exe;
#endif
}

std::optional<std::size_t> midi_port_name_limit([[maybe_unused]] MIDIClientRef client) {
#ifdef __APPLE__
    return std::nullopt;
#else
    return coremidi::endpoint_name_limit(client);
#endif
}

void open_devices_shared() {
#ifdef __APPLE__
    hid_darwin_set_open_exclusive(0);
#endif
}

}  // namespace zembrad::platform
