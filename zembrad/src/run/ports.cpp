// The virtual port pairs on CoreMIDI, sending out of them, and what the MIDI system
// tells of itself, worded for the run.
#include "ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>

#include "coremidi/notifications.hpp"
#include "platform.hpp"

namespace zembrad::ports {

std::string status_text(std::string_view what, OSStatus status) {
    return fmt::format("{} (OSStatus {})", what, status);
}

Error status_error(std::string_view what, OSStatus status) { return Error(status_text(what, status)); }

namespace {

// A CoreFoundation string from UTF-8 text, released when it goes.
class CfString {
public:
    explicit CfString(const std::string& text)
        : ref_(CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8)) {}
    ~CfString() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    CfString(const CfString&) = delete;
    CfString& operator=(const CfString&) = delete;

    CFStringRef get() const { return ref_; }

private:
    CFStringRef ref_;
};

std::atomic<std::uint64_t> losses{0};

Error send_failure(OSStatus status) { return status_error("CoreMIDI rechazó el envío", status); }

// What the MIDI system tells the client, on a thread of its own. Our CoreMIDI layer on
// JACK tells of the server and of lost messages; Apple's notifications (changes to the
// setup) concern the driver in no way. On macOS they wait for a run loop that the run
// thread never runs, so this is only ever called on Linux.
void notified(const MIDINotification* message, void* context) {
    auto& diagnostics = *static_cast<diagnostics::Diagnostics*>(context);
    const MIDINotificationMessageID id = message->messageID;
    if (id == coremidi::kMsgServerLost) {
        losses.fetch_add(1);
        diagnostics.say("Se perdió la conexión con el servidor JACK; se reintentará cada segundo.\n");
    } else if (id == coremidi::kMsgServerRestored) {
        diagnostics.say("Conexión con el servidor JACK recuperada; puertos MIDI restablecidos.\n");
    } else if (id == coremidi::kMsgMemoryNotLocked) {
        diagnostics.say(
            "MIDI: no se pudieron fijar en memoria los búferes de JACK (límite de memoria bloqueada, "
            "ulimit -l); funcionan, pero el sistema puede hacer esperar al hilo de JACK.\n");
    } else if (id == coremidi::kMsgOutgoingLost || id == coremidi::kMsgIncomingLost) {
        // A peer that floods a destination can make these repeat at will.
        const auto& lost = *reinterpret_cast<const coremidi::MessagesLostNotification*>(message);
        const auto where =
            id == coremidi::kMsgOutgoingLost ? diagnostics::Lost::Outgoing : diagnostics::Lost::Incoming;
        diagnostics.lost(where, lost.portName, lost.count);
    }
}

// The read block's whole job: hand each packet to the queue, as long as somebody
// still holds it. Runs on CoreMIDI's thread; the queue neither waits nor allocates.
void enqueue_packets(const std::weak_ptr<FeedbackQueue>& queue, const MIDIPacketList* list) {
    const auto receiver = queue.lock();
    if (!receiver) return;
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        receiver->push(std::span<const std::uint8_t>(packet->data, packet->length));
        packet = MIDIPacketNext(packet);
    }
}

// The one place that makes a read block. Wherever the compiler has blocks (always
// on macOS, clang with -fblocks elsewhere) it is a block literal, exactly what CoreMIDI
// takes; CoreMIDI copies it, so it may live in this frame. Only a compiler without
// blocks (g++) makes the std::function that our Linux layer then takes instead.
OSStatus create_destination(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* destination,
                            std::weak_ptr<FeedbackQueue> queue) {
#ifdef __BLOCKS__
    return MIDIDestinationCreateWithBlock(client, name, destination, ^(const MIDIPacketList* list, void*) {
      enqueue_packets(queue, list);
    });
#else
    return MIDIDestinationCreateWithBlock(
        client, name, destination,
        [queue = std::move(queue)](const MIDIPacketList* list, void*) { enqueue_packets(queue, list); });
#endif
}

Error source_failure(PairKind kind, OSStatus status) {
    return status_error(kind == PairKind::Main ? "no se pudo crear el puerto MIDI de salida"
                                               : "no se pudo crear el puerto de control de salida",
                        status);
}

Error destination_failure(PairKind kind, OSStatus status) {
    return status_error(kind == PairKind::Main ? "no se pudo crear el puerto MIDI de entrada"
                                               : "no se pudo crear el puerto de control de entrada",
                        status);
}

// A packet carries at most this many data bytes (its length is 16 bits).
constexpr std::size_t MAX_PACKET_BYTES = std::numeric_limits<UInt16>::max();
// Every pass of the driver fits here; only unusually large runs need the heap.
constexpr std::size_t SMALL_LIST_BYTES = 1024;

std::size_t packet_list_bytes(std::size_t data_bytes) {
    return std::max(sizeof(MIDIPacketList),
                    offsetof(MIDIPacketList, packet) + offsetof(MIDIPacket, data) + data_bytes);
}

}  // namespace

std::uint64_t server_losses() { return losses.load(); }

Error buffer_full_error() { return send_failure(kMIDIMessageSendErr); }

bool is_buffer_full(const Error& error) { return error == buffer_full_error(); }

Result<MIDIClientRef> create_client(diagnostics::Diagnostics& diagnostics) {
    const CfString name("zembrad");
    MIDIClientRef client = 0;
    const OSStatus status = MIDIClientCreate(name.get(), &notified, &diagnostics, &client);
    if (status != noErr) {
        Error error = status_error("no se pudo crear el cliente CoreMIDI", status);
        // On Linux a missing JACK server gets a line on how to start one.
        if (auto hint = platform::midi_client_hint(status))
            return std::unexpected(Error(error.message(), {std::move(*hint)}));
        return std::unexpected(std::move(error));
    }
    return client;
}

PortPair::PortPair(MIDIEndpointRef source, MIDIEndpointRef destination, std::shared_ptr<FeedbackQueue> queue)
    : source(source), destination(destination), queue(std::move(queue)) {}

PortPair::PortPair(PortPair&& other) noexcept
    : source(std::exchange(other.source, 0)),
      destination(std::exchange(other.destination, 0)),
      queue(std::move(other.queue)),
      releases(std::move(other.releases)) {}

PortPair& PortPair::operator=(PortPair&& other) noexcept {
    if (this != &other) {
        PortPair old(std::move(*this));
        source = std::exchange(other.source, 0);
        destination = std::exchange(other.destination, 0);
        queue = std::move(other.queue);
        releases = std::move(other.releases);
    }
    return *this;
}

PortPair::~PortPair() {
    // The source goes first: CoreMIDI gets out what was sent (the last note-offs)
    // before the port disappears.
    if (source != 0) MIDIEndpointDispose(source);
    if (destination != 0) MIDIEndpointDispose(destination);
}

Result<> check_port_name(MIDIClientRef client, const std::string& name, PairKind kind) {
    const auto limit = platform::midi_port_name_limit(client);
    if (!limit || name.size() <= *limit) return {};
    // What making the source would fail with (our CoreMIDI layer refuses the name with
    // the same status), and why.
    return std::unexpected(
        Error(source_failure(kind, UNUSABLE_PORT_NAME).message(),
              {fmt::format("el nombre de puerto \"{}\" ocupa {} bytes y JACK admite como mucho {}", name,
                           name.size(), *limit)}));
}

Result<PortPair> create_pair(MIDIClientRef client, const std::string& name, PairKind kind) {
    if (auto checked = check_port_name(client, name, kind); !checked) return std::unexpected(checked.error());
    const CfString port_name(name);
    MIDIEndpointRef source = 0;
    if (const OSStatus status = MIDISourceCreate(client, port_name.get(), &source); status != noErr)
        return std::unexpected(source_failure(kind, status));
    auto queue = std::make_shared<FeedbackQueue>(name);
    MIDIEndpointRef destination = 0;
    if (const OSStatus status = create_destination(client, port_name.get(), &destination, queue);
        status != noErr) {
        MIDIEndpointDispose(source);
        return std::unexpected(destination_failure(kind, status));
    }
    return PortPair(source, destination, std::move(queue));
}

Result<> send(MIDIEndpointRef source, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > MAX_PACKET_BYTES)
        return fail(fmt::format("paquete MIDI demasiado grande: {} bytes", bytes.size()));

    alignas(MIDIPacketList) std::byte small[SMALL_LIST_BYTES];
    thread_local std::vector<std::uint64_t> large;  // grows once, then is reused
    const std::size_t list_bytes = packet_list_bytes(bytes.size());
    void* storage = small;
    if (list_bytes > sizeof(small)) {
        large.resize((list_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        storage = large.data();
    }
    auto* const list = static_cast<MIDIPacketList*>(storage);
    MIDIPacket* const packet = MIDIPacketListInit(list);
    if (MIDIPacketListAdd(list, list_bytes, packet, 0, bytes.size(), bytes.data()) == nullptr)
        return fail(fmt::format("paquete MIDI demasiado grande: {} bytes", bytes.size()));

    const OSStatus status = MIDIReceived(source, list);
    if (status != noErr) return std::unexpected(send_failure(status));
    return {};
}

}  // namespace zembrad::ports
