// The virtual MIDI port pairs that the DAW sees, and sending MIDI out of them.
//
// Written against CoreMIDI by its real names: macOS links the framework, Linux our
// own implementation of the same calls on JACK (platform/coremidi).
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "feedback_queue.hpp"
#include "releases.hpp"

namespace zembrad::ports {

// The statuses that the driver names itself. CoreMIDI names its own (kMIDI...Err, in
// <CoreMIDI/MIDIServices.h>); this one is Apple's paramErr, which only CarbonCore's
// MacErrors.h declares and neither CoreMIDI nor CoreFoundation includes. It is what
// making a port with an unusable name fails with; on Linux our CoreMIDI layer refuses
// a name that JACK cannot carry whole with it.
inline constexpr OSStatus UNUSABLE_PORT_NAME = -50;

// The one wording of a failed CoreMIDI call: what the driver was doing, then the
// status as a signed decimal number, "... (OSStatus -10839)".
std::string status_text(std::string_view what, OSStatus status);
Error status_error(std::string_view what, OSStatus status);

// The run's CoreMIDI client, named "zembrad". What the MIDI system tells of itself
// (on Linux: the JACK server lost and back, messages lost) is worded on `diagnostics`,
// which must last as long as the process: a client is never disposed.
Result<MIDIClientRef> create_client(diagnostics::Diagnostics& diagnostics = diagnostics::run_log());

// How many times the MIDI system was lost since the process started (on Linux, the
// JACK server went away; never on macOS). What the DAW held went with its connection.
std::uint64_t server_losses();

// Which pair: the main one, or the Mackie Control one.
enum class PairKind { Main, Mackie };

// A virtual source and a virtual destination under one name, and the queue that
// the destination fills. Disposes both endpoints when it goes.
struct PortPair {
    PortPair() = default;
    PortPair(MIDIEndpointRef source, MIDIEndpointRef destination, std::shared_ptr<FeedbackQueue> queue);
    PortPair(PortPair&& other) noexcept;
    PortPair& operator=(PortPair&& other) noexcept;
    PortPair(const PortPair&) = delete;
    PortPair& operator=(const PortPair&) = delete;
    ~PortPair();

    MIDIEndpointRef source = 0;
    MIDIEndpointRef destination = 0;
    // The receiving end; the destination's read block only holds a weak reference.
    std::shared_ptr<FeedbackQueue> queue;
    // What the DAW holds of what went out of `source`, for the whole run.
    Releases releases;
};

// Refuses a name the MIDI system cannot carry whole (on Linux, one longer than JACK
// keeps), with the error that making the pair would give, so that a run can check
// every name before it makes a port.
Result<> check_port_name(MIDIClientRef client, const std::string& name, PairKind kind);

// The source first, then the queue, then the destination, all under `name`. A name
// that check_port_name refuses is refused before anything is made.
Result<PortPair> create_pair(MIDIClientRef client, const std::string& name, PairKind kind);

// Sends `bytes` out of `source` as one packet with time stamp 0 (now). Nothing is
// sent for an empty run.
Result<> send(MIDIEndpointRef source, std::span<const std::uint8_t> bytes);

// The error of a send that the source's buffer refused because it is full (on
// Linux, a stalled JACK server has not taken what was sent before; Apple's CoreMIDI
// never refuses so). Releases still go in: the buffer keeps room for them.
Error buffer_full_error();
bool is_buffer_full(const Error& error);

// How the run's MIDI leaves a source: `send` in the driver; tests of the run's glue
// put a recorder in its place.
using Sender = std::function<Result<>(MIDIEndpointRef source, std::span<const std::uint8_t> bytes)>;

}  // namespace zembrad::ports
