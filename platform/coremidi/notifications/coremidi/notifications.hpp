// What our CoreMIDI layer on JACK tells its client through the MIDINotifyProc given
// to MIDIClientCreate, beside nothing else: the layer itself never writes to the
// process's output.
//
// Apple's CoreMIDI sends none of these. Its message IDs are positive (from
// kMIDIMsgSetupChanged, 1, to kMIDIMsgIOError, 7, in MIDIServices.h); these are
// negative, so they can never meet. A notify procedure may therefore
// look for them on every platform: on macOS it only ever sees Apple's own.
//
// This header needs nothing but the CoreMIDI types, so every platform's build can
// include it: the real framework's on macOS, our own header on Linux.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

namespace coremidi {

// MIDINotificationMessageID is an enumeration of Apple's IDs, so ours are cast to it;
// a switch over it would take them for strangers, so receivers compare them one by one.

// The JACK server went away. Sends fail with kMIDIServerStartErr until it is back;
// the client tries again once a second. A plain MIDINotification.
inline constexpr auto kMsgServerLost = static_cast<MIDINotificationMessageID>(-0x4A01);
// The server is back and every endpoint of the client has its JACK port again.
// A plain MIDINotification.
inline constexpr auto kMsgServerRestored = static_cast<MIDINotificationMessageID>(-0x4A02);
// A virtual source could not hand messages to JACK: each was larger than JACK's
// MIDI buffer can ever hold. A MessagesLostNotification.
inline constexpr auto kMsgOutgoingLost = static_cast<MIDINotificationMessageID>(-0x4A03);
// A virtual destination lost what arrived because its buffer was full: the
// client's thread did not deliver the earlier messages in time (a busy machine, a
// slow read block, a peer that floods it). A MessagesLostNotification.
inline constexpr auto kMsgIncomingLost = static_cast<MIDINotificationMessageID>(-0x4A04);

// The buffers between the client and JACK's real-time thread could not be locked in
// memory (the process's RLIMIT_MEMLOCK is too small); they work, but a page of them
// that the system moves out makes the real-time thread wait. Told once per client,
// a plain MIDINotification.
inline constexpr auto kMsgMemoryNotLocked = static_cast<MIDINotificationMessageID>(-0x4A05);

// Messages lost on one endpoint since the last notification about it. Sent from the
// client's delivery thread, at most once per endpoint each time it runs, so a flood
// of losses becomes a stream of counts and the receiver decides how often to say so.
// The notify procedure gets a pointer to `header`, the first member, and turns it
// back into the whole with reinterpret_cast (as with Apple's notification records).
struct MessagesLostNotification {
    MIDINotification header;  // kMsgOutgoingLost or kMsgIncomingLost; sizeof(MessagesLostNotification)
    MIDIEndpointRef endpoint;
    UInt64 count;
    // The port's name under JACK ("<name> out" or "<name> in"), valid during the call.
    const char* portName;
};

}  // namespace coremidi
