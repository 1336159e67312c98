// What our CoreMIDI layer on JACK adds to Apple's calls. Linux only: nothing here
// exists on macOS, so only code that Linux alone compiles includes it (the
// platform seam, the layer and its tests).
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>

namespace coremidi {

// What the layer returns for an argument it cannot use (a null pointer, an empty
// block, a name that JACK could not carry whole). It is the value of Apple's paramErr,
// which CarbonCore's MacErrors.h declares and neither CoreFoundation nor CoreMIDI
// includes, so <CoreFoundation/CoreFoundation.h> does not declare it either.
inline constexpr OSStatus kParamErr = -50;

// The longest endpoint name, in bytes of UTF-8, that `client` can carry whole as a
// port pair: "<client>:<name> out" must fit in JACK's full port name. Longer names
// are refused with kParamErr. 0 for an unknown client.
std::size_t endpoint_name_limit(MIDIClientRef client);

}  // namespace coremidi
