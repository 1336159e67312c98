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

// MIDIReceived hands a source's messages to JACK through a buffer of 128 KiB, which
// fills while the server does not run its cycles (a stalled or stopped server).
// Its last kReleaseReserve bytes are kept for lists made only of releases: Note Off,
// Note On with velocity 0, Control Change with value 0. Any other list that would
// reach into them fails with kMIDIMessageSendErr, so whatever the other end holds
// can still be let go; the reserve carries some 580 such messages. (Apple's
// MIDIReceived hands the list to the MIDI server and has no such buffer.)
inline constexpr std::size_t kReleaseReserve = 4096;

}  // namespace coremidi
