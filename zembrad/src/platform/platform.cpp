// The one file that tells the platforms apart. Each `#ifdef __APPLE__` guards one
// call that only one of them has: macOS's own, or our Linux CoreMIDI layer's addition.
#include "platform.hpp"

#include <fmt/format.h>

#include <cstdlib>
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

std::string jack_server_hint(const char* server) {
    // libjack takes an unset or empty JACK_DEFAULT_SERVER as the server "default".
    const std::string looked_for =
        server != nullptr && *server != '\0'
            ? fmt::format("el servidor JACK «{}» (el que nombra JACK_DEFAULT_SERVER)", server)
            : std::string("el servidor JACK por defecto («default»; JACK_DEFAULT_SERVER no está definida)");
    return fmt::format(
        "no está en marcha {}.\n"
        "Arranca uno, por ejemplo con `jackd -d alsa`, o usa la capa JACK de PipeWire:\n"
        "`pw-jack zembrad run`, o para todo el sistema el paquete pipewire-jack\n"
        "como explica /usr/share/doc/pipewire/README.Debian.",
        looked_for);
}

std::optional<std::string> midi_client_hint([[maybe_unused]] OSStatus status) {
#ifdef __APPLE__
    return std::nullopt;
#else
    if (status != kMIDIServerStartErr) return std::nullopt;
    return jack_server_hint(std::getenv("JACK_DEFAULT_SERVER"));
#endif
}

void open_devices_shared() {
#ifdef __APPLE__
    hid_darwin_set_open_exclusive(0);
#endif
}

}  // namespace zembrad::platform
