// The CoreMIDI calls that zembrad makes, implemented on JACK for Linux.
//
// Written from Apple's public API documentation and SDK headers; no Apple header is
// copied. Only the calls and types the port code uses are here, each declared as
// Apple's <CoreMIDI/MIDIServices.h> declares it (named beside it, with Apple's
// deprecation marks), and nothing that Apple's headers do not declare: code that
// compiles against this header compiles against the real framework on macOS. What
// this layer adds for Linux is in <coremidi/extensions.hpp>, which only Linux code
// includes.
//
// How the calls map onto JACK:
// - A client is one JACK client with the client's name. It never starts a JACK
//   server: with none running, MIDIClientCreate fails at once with
//   kMIDIServerStartErr.
// - A virtual source is a JACK MIDI output port named "<name> out", a virtual
//   destination a JACK MIDI input port named "<name> in" (JACK wants port names
//   unique inside a client; the source is what other programs read).
// - MIDIReceived hands the packet to JACK's process cycle through a lock-free ring;
//   every complete MIDI message becomes one JACK event.
// - Every JACK event that reaches a destination is delivered to its read block as
//   a one-packet MIDIPacketList, on the client's delivery thread (never on JACK's
//   real-time thread).
// - When the JACK server goes away, the client tries to reopen itself and its
//   ports once a second; meanwhile MIDIReceived fails with kMIDIServerStartErr.
// - Nothing is written to standard output or standard error: the loss and return
//   of the server, and lost messages, reach the client's notify procedure.
#pragma once

#ifndef __cplusplus
#error "This CoreMIDI subset is C++ only."
#endif

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <functional>

extern "C" {

// Error codes of MIDI Services, with Apple's values (MIDIServices.h: CF_ENUM(OSStatus)).
enum : OSStatus {
    kMIDIInvalidClient = -10830,
    kMIDIInvalidPort = -10831,
    kMIDIWrongEndpointType = -10832,
    kMIDINoConnection = -10833,
    kMIDIUnknownEndpoint = -10834,
    kMIDIUnknownProperty = -10835,
    kMIDIWrongPropertyType = -10836,
    kMIDINoCurrentSetup = -10837,
    kMIDIMessageSendErr = -10838,
    kMIDIServerStartErr = -10839,
    kMIDISetupFormatErr = -10840,
    kMIDIWrongThread = -10841,
    kMIDIObjectNotFound = -10842,
    kMIDIIDNotUnique = -10843,
    kMIDINotPermitted = -10844,
    kMIDIUnknownError = -10845,
};

typedef UInt32 MIDIObjectRef;           // MIDIServices.h
typedef MIDIObjectRef MIDIClientRef;    // MIDIServices.h
typedef MIDIObjectRef MIDIEndpointRef;  // MIDIServices.h
typedef UInt64 MIDITimeStamp;           // MIDIServices.h

// Packets are variable-length: `data` holds `length` bytes, however many that is,
// and the next packet follows (see MIDIPacketNext). Never copy one by value.
#pragma pack(push, 4)
struct MIDIPacket {           // MIDIServices.h
    MIDITimeStamp timeStamp;  // 0 means now
    UInt16 length;
    Byte data[256];
};

struct MIDIPacketList {  // MIDIServices.h
    UInt32 numPackets;
    MIDIPacket packet[1];
};
#pragma pack(pop)

// MIDIServices.h: typedef CF_ENUM(SInt32, MIDINotificationMessageID), an enumeration
// with SInt32 underneath, so that code built here treats it as it must on macOS:
// other values are cast to it.
enum MIDINotificationMessageID : SInt32 {
    kMIDIMsgSetupChanged = 1,
    kMIDIMsgObjectAdded = 2,
    kMIDIMsgObjectRemoved = 3,
    kMIDIMsgPropertyChanged = 4,
    kMIDIMsgThruConnectionsChanged = 5,
    kMIDIMsgSerialPortOwnerChanged = 6,
    kMIDIMsgIOError = 7,
};
struct MIDINotification {  // MIDIServices.h
    MIDINotificationMessageID messageID;
    UInt32 messageSize;
};

// MIDIServices.h. Called on the client's delivery thread with this implementation's
// own notifications (coremidi/notifications.hpp): the JACK server lost and back, and
// messages lost. It sends none of Apple's.
typedef void (*MIDINotifyProc)(const MIDINotification* message, void* refCon);

// MIDIServices.h. Receives what arrives at a virtual destination. It runs on the
// client's delivery thread, one call per packet list, never concurrently for one
// client. It must not dispose an endpoint of its own client.
//
// With a compiler that has blocks (clang with -fblocks; always on macOS) it is the
// block type that CoreMIDI declares, so the caller's code is the same as on macOS:
// MIDIDestinationCreateWithBlock keeps a copy of the block (Block_copy) until the
// destination is disposed (Block_release). Without blocks (g++) it is a
// std::function holding the same call.
#ifdef __BLOCKS__
typedef void (^MIDIReadBlock)(const MIDIPacketList* pktlist, void* srcConnRefCon)
    API_DEPRECATED("use MIDIReceiveBlock and MIDIEventLists", macos(10.11, API_TO_BE_DEPRECATED));
#else
typedef std::function<void(const MIDIPacketList* pktlist, void* srcConnRefCon)> MIDIReadBlock;
#endif

// MIDIServices.h. Creates a client. Success: noErr and *outClient set. Failure:
// kMIDIServerStartErr when no JACK server runs (or it refuses the client);
// coremidi::kParamErr for a null name or out pointer, or a name longer than JACK's
// client names. `notifyProc`, when not null, is called with `notifyRefCon` for each
// notification.
OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                          MIDIClientRef* outClient);

// MIDIServices.h. Creates a virtual source (a JACK MIDI output port "<name> out").
// Success: noErr and *outSrc set. Failure: kMIDIInvalidClient, coremidi::kParamErr
// (also for a name that JACK could not carry whole, see coremidi::endpoint_name_limit;
// nothing is created), kMIDIServerStartErr while the JACK server is gone,
// kMIDIIDNotUnique when the port name is taken, kMIDINotPermitted when JACK refuses
// the port otherwise.
OSStatus MIDISourceCreate(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outSrc)
    API_DEPRECATED_WITH_REPLACEMENT("MIDISourceCreateWithProtocol", macos(10.0, API_TO_BE_DEPRECATED));

// MIDIServices.h. Creates a virtual destination (a JACK MIDI input port "<name> in")
// whose packets go to `readBlock`; the block may live on the caller's stack, the
// destination keeps a copy of it. Results as for MIDISourceCreate; coremidi::kParamErr
// also for an empty block.
OSStatus MIDIDestinationCreateWithBlock(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outDest,
                                        MIDIReadBlock readBlock)
    API_DEPRECATED_WITH_REPLACEMENT("MIDIDestinationCreateWithProtocol", macos(10.11, API_TO_BE_DEPRECATED));

// MIDIServices.h. Sends a packet list out of a virtual source. Success: noErr, the
// messages are on their way to JACK's next process cycle. Failure, with nothing of
// the list sent: kMIDIUnknownEndpoint, kMIDIWrongEndpointType for a destination,
// kMIDIServerStartErr while the JACK server is gone, kMIDIMessageSendErr when JACK has
// not taken earlier data yet and the list does not fit in what is left of the
// source's buffer.
OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist)
    API_DEPRECATED_WITH_REPLACEMENT("MIDIReceivedEventList", macos(10.0, API_TO_BE_DEPRECATED));

// MIDIServices.h. Removes an endpoint and its JACK port. A source first gets what was
// already sent to it out to JACK (waiting at most half a second). Success: noErr.
// Failure: kMIDIUnknownEndpoint.
OSStatus MIDIEndpointDispose(MIDIEndpointRef endpt);

// MIDIServices.h. Empties a packet list; returns its first packet, to pass to
// MIDIPacketListAdd.
MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist)
    API_DEPRECATED_WITH_REPLACEMENT("MIDIEventListInit", macos(10.0, API_TO_BE_DEPRECATED));

// MIDIServices.h. Adds one MIDI event to the list, whose buffer is `listSize` bytes
// long. The event is appended to `curPacket` when that packet has the same time stamp
// and neither holds system-exclusive data; otherwise it starts a new packet where
// MIDIPacketNext(curPacket) points. Returns the packet that now holds the event (pass
// it as `curPacket` next time), or NULL when the event does not fit in the buffer or
// in one packet (65535 bytes).
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket,
                              MIDITimeStamp time, ByteCount nData, const Byte* data)
    API_DEPRECATED_WITH_REPLACEMENT("MIDIEventListAdd", macos(10.0, API_TO_BE_DEPRECATED));

// MIDIServices.h: CF_INLINE MIDIPacket* MIDIPacketNext(const MIDIPacket* pkt). The
// packet after `pkt` in a packet list: right after its data, rounded up to a 4-byte
// boundary on ARM (where MIDIPacket must be 4-byte aligned) and nowhere else.
inline MIDIPacket* MIDIPacketNext(const MIDIPacket* pkt) {
    // The address after the data, computed as a number: a packet is usually shorter
    // than its declared 256 bytes, and so is the buffer that holds it.
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(pkt->data) + pkt->length;
#if defined(__arm__) || defined(__aarch64__)
    return reinterpret_cast<MIDIPacket*>((end + 3) & ~std::uintptr_t{3});
#else
    return reinterpret_cast<MIDIPacket*>(end);
#endif
}

}  // extern "C"
