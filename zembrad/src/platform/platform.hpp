// The calls that only one platform has, behind one small seam: macOS's own, and the
// one addition of our Linux CoreMIDI layer. Each is guarded by one
// `#ifdef __APPLE__` in platform.cpp; everything built on them (the file layout, the
// handling of the executable's path) is plain code that every build compiles and
// tests.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zembrad::platform {

enum class Platform { MacOS, Linux };

// The platform this program was built for.
Platform this_platform();

// Asks where the running program was loaded from, with the calling convention of
// macOS's _NSGetExecutablePath: it writes the path, NUL-terminated, into `buffer`,
// which has room for `*size` bytes, and returns 0; or it returns -1 and sets `*size`
// to the room it needs. The path may still hold links and "..".
using LoadedPathCall = int (*)(char* buffer, std::uint32_t* size);

// _NSGetExecutablePath on macOS; on Linux, a call that names /proc/self/exe, the
// link to the running program.
LoadedPathCall loaded_path_call();

// The longest name, in bytes, that a port pair of `client` can carry whole, where
// the MIDI system has such a limit: on Linux, JACK's (coremidi::endpoint_name_limit);
// none on macOS.
std::optional<std::size_t> midi_port_name_limit(MIDIClientRef client);

// What to do when the MIDI client cannot be made with `status`, where the platform
// knows: on Linux, when no JACK server runs (kMIDIServerStartErr), which server was
// looked for and how to start one or use PipeWire's; none on macOS.
std::optional<std::string> midi_client_hint(OSStatus status);

// That text for JACK: `server` is JACK_DEFAULT_SERVER's value, none when unset.
std::string jack_server_hint(const char* server);

// From now on hidapi opens devices shared, so the vendor's own software may keep the
// controller open too. Call it after hid_init, which resets the choice. hidapi's
// macOS backend opens exclusively unless told; hidraw always opens shared.
void open_devices_shared();

}  // namespace zembrad::platform
