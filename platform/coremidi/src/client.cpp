#include "client.hpp"

#include <jack/midiport.h>

#ifdef __BLOCKS__
#include <Block.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "coremidi/extensions.hpp"
#include "coremidi/notifications.hpp"
#include "tsan.hpp"

namespace coremidi {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enough for a burst far beyond what a driver pass sends or a DAW sends at once,
// and for some seconds of a stalled server. Both sizes are powers of two, so the
// ring is exactly this big; every page is written and locked when it is made.
constexpr std::size_t RING_BYTES = 128 * 1024;
static_assert(kReleaseReserve < RING_BYTES / 8);
// What arrives waits here for the delivery thread. A peer can fill a JACK MIDI
// buffer (32 KiB) every cycle; this holds some 32 such cycles, so a busy machine
// that keeps the delivery thread waiting for a while loses nothing.
constexpr std::size_t DESTINATION_RING_BYTES = 1024 * 1024;
constexpr std::size_t STAMP_BYTES = sizeof(MIDITimeStamp);

// Full port names ("client:port") that every JACK server carries whole. jack2 says
// jack_port_name_size() is 321, yet its server keeps only the first 256 bytes of a
// name that a client registers: a longer one appears cut.
constexpr std::size_t JACK_FULL_NAME_BYTES = 256;

// Never held up by a stalled server for longer than this.
constexpr auto DRAIN_LIMIT = 500ms;
constexpr auto CYCLE_LIMIT = 2s;
constexpr auto RETRY_INTERVAL = 1s;
constexpr auto CLOSE_GRACE = 500ms;

void wait_on(sem_t& semaphore, std::chrono::milliseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds(limit).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    while (sem_timedwait(&semaphore, &deadline) != 0 && errno == EINTR) {
    }
}

// A block handed to MIDIDestinationCreateWithBlock may live on the caller's stack:
// the port keeps a heap copy and gives it up when it goes. A std::function is
// simply held by value.
#ifdef __BLOCKS__
MIDIReadBlock keep(MIDIReadBlock block) {
    if (block == nullptr) return nullptr;
    return Block_copy(block);
}
void let_go(MIDIReadBlock block) {
    if (block != nullptr) Block_release(block);
}
#else
MIDIReadBlock keep(MIDIReadBlock block) { return block; }
void let_go(const MIDIReadBlock&) {}
#endif

// A message that lets go of something: a Note Off, a Note On with velocity 0, or a
// Control Change to 0 (a button's release). Only these may use the reserve.
bool is_release(std::span<const std::uint8_t> message) {
    if (message.size() != 3) return false;
    switch (message[0] & 0xF0) {
        case 0x80:
            return true;
        case 0x90:
        case 0xB0:
            return message[2] == 0;
        default:
            return false;
    }
}

}  // namespace

Port::Port(Client& owner, Direction direction, std::string jack_name, MIDIReadBlock read_block,
           MIDIEndpointRef endpoint)
    : owner(owner),
      direction(direction),
      jack_name(std::move(jack_name)),
      read_block(keep(std::move(read_block))),
      endpoint(endpoint),
      ring(direction == Direction::Source ? RING_BYTES : DESTINATION_RING_BYTES) {}

// Runs once the endpoint is disposed and nothing delivers to it any more.
Port::~Port() { let_go(read_block); }

Client::Client(std::string name, MIDINotifyProc notify, void* notify_ref)
    : name_(std::move(name)), notify_(notify), notify_ref_(notify_ref) {
    sem_init(&wake_, 0, 0);
}

Client::~Client() { sem_destroy(&wake_); }

OSStatus Client::create(std::string name, MIDINotifyProc notify, void* notify_ref, Client*& out) {
    auto* client = new Client(std::move(name), notify, notify_ref);
    bool opened = false;
    {
        std::lock_guard lock(client->mutex_);
        opened = client->open_jack();
    }
    if (!opened) {
        delete client;
        return kMIDIServerStartErr;
    }
    try {
        client->thread_ = std::thread([client] { client->serve(); });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(client->mutex_);
            client->close_jack();
        }
        delete client;
        return kMIDINotPermitted;
    }
    out = client;
    return noErr;
}

bool Client::open_jack() {
    jack_status_t status{};
    jack_client_t* const jack = jack_client_open(name_.c_str(), JackNoStartServer, &status);
    if (jack == nullptr) return false;
    jack_set_process_callback(jack, &Client::process, this);
    // PipeWire's libjack calls only the plain callback; jackd2 calls the info one, and
    // the plain one too if the client is shut down again. Both lead to one handler.
    constexpr JackShutdownCallback ON_SHUTDOWN = [](void* self) { shutdown(JackFailure, nullptr, self); };
    jack_on_shutdown(jack, ON_SHUTDOWN, this);
    jack_on_info_shutdown(jack, &Client::shutdown, this);
    jack_.store(jack);
    shut_down_.store(false);
    if (jack_activate(jack) != 0) {
        close_jack();
        return false;
    }
    // Ports come after activation: other programs may connect to a port as soon as
    // they see it, and JACK refuses connections to a client that is not active.
    for (auto& slot : slots_) {
        Port* const port = slot.load();
        if (port == nullptr) continue;
        if (port->direction == Direction::Source) {
            // Whatever was sent while the server was gone is stale by now. The process
            // callback leaves the ring alone until the port has its JACK port again.
            std::lock_guard producer(port->producer_mutex);
            port->ring.reset();
            port->splitter.reset();
        }
        const auto flags = port->direction == Direction::Source ? JackPortIsOutput : JackPortIsInput;
        jack_port_t* const jack_port =
            jack_port_register(jack, port->jack_name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        if (jack_port == nullptr) {
            close_jack();
            return false;
        }
        port->jack_port.store(jack_port);
    }
    connected_.store(true);
    return true;
}

void Client::close_jack() {
    connected_.store(false);
    // Closed before it is forgotten: its process callback may run until the close.
    if (jack_client_t* const jack = jack_.load(); jack != nullptr) jack_client_close(jack);
    jack_.store(nullptr);
    for (auto& slot : slots_)
        if (Port* port = slot.load()) port->jack_port.store(nullptr);
}

std::size_t Client::port_name_room() {
    std::lock_guard lock(mutex_);
    jack_client_t* const jack = jack_.load();
    // The name JACK gave the client, which may be longer than the one asked for.
    const std::size_t client_name = jack != nullptr ? std::strlen(jack_get_client_name(jack)) : name_.size();
    const auto full_name =
        std::min(JACK_FULL_NAME_BYTES, static_cast<std::size_t>(jack_port_name_size() - 1));
    return full_name > client_name + 1 ? full_name - client_name - 1 : 0;
}

OSStatus Client::add_port(const std::shared_ptr<Port>& port) {
    // Refused whole rather than registered under a cut name.
    if (port->jack_name.size() > port_name_room()) return coremidi::kParamErr;
    if (!port->ring.locked() && !memory_unlocked_.exchange(true)) sem_post(&wake_);
    std::lock_guard lock(mutex_);
    jack_client_t* const jack = jack_.load();
    if (jack == nullptr || !connected_.load()) return kMIDIServerStartErr;
    std::size_t free = MAX_PORTS;
    for (std::size_t i = 0; i < MAX_PORTS && free == MAX_PORTS; ++i)
        if (slots_[i].load() == nullptr) free = i;
    if (free == MAX_PORTS) return kMIDINotPermitted;

    const auto flags = port->direction == Direction::Source ? JackPortIsOutput : JackPortIsInput;
    jack_port_t* const jack_port =
        jack_port_register(jack, port->jack_name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (jack_port == nullptr) {
        const std::string full_name = std::string(jack_get_client_name(jack)) + ":" + port->jack_name;
        return jack_port_by_name(jack, full_name.c_str()) != nullptr ? kMIDIIDNotUnique : kMIDINotPermitted;
    }
    port->jack_port.store(jack_port);
    port->slot = free;
    slots_[free].store(port.get());
    return noErr;
}

void Client::remove_port(const std::shared_ptr<Port>& port) {
    {
        // Sends still under way finish first; later ones see `disposed`.
        std::lock_guard producer(port->producer_mutex);
        port->disposed = true;
    }
    if (port->direction == Direction::Source) drain(*port);

    std::lock_guard lock(mutex_);
    slots_[port->slot].store(nullptr);
    const bool cycle_over = wait_cycle_end();
    {
        std::lock_guard delivery(delivery_mutex_);
    }  // a delivery pass in progress has let go of it
    jack_port_t* const jack_port = port->jack_port.exchange(nullptr);
    jack_client_t* const jack = jack_.load();
    if (!cycle_over) {
        // A process cycle that never ends may still hold the port: keep it alive.
        abandoned_.push_back(port);
        return;
    }
    if (jack_port != nullptr && jack != nullptr) jack_port_unregister(jack, jack_port);
}

void Client::drain(Port& port) {
    const auto deadline = Clock::now() + DRAIN_LIMIT;
    while (connected_.load() && port.ring.read_space() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(500us);
    // The cycle that took the last message, and one more: a client that runs before
    // us in the graph reads our output one cycle late.
    const std::uint64_t start = epoch_.load();
    const std::uint64_t wanted = (start | 1) + 1 + 2;
    while (connected_.load() && epoch_.load() < wanted && Clock::now() < deadline)
        std::this_thread::sleep_for(500us);
}

bool Client::wait_cycle_end() {
    const std::uint64_t seen = epoch_.load();
    if ((seen & 1) == 0) return true;
    const auto deadline = Clock::now() + CYCLE_LIMIT;
    while (epoch_.load() == seen) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

OSStatus Client::send(Port& port, const MIDIPacketList* list) {
    if (!connected_.load()) return kMIDIServerStartErr;
    std::lock_guard producer(port.producer_mutex);
    if (port.disposed) return kMIDIUnknownEndpoint;
    port.framed.clear();
    bool only_releases = true;
    const auto frame = [&port, &only_releases](std::span<const std::uint8_t> message) {
        only_releases = only_releases && is_release(message);
        const auto length = static_cast<std::uint32_t>(message.size());
        const auto* header = reinterpret_cast<const std::uint8_t*>(&length);
        port.framed.insert(port.framed.end(), header, header + Ring::HEADER_BYTES);
        port.framed.insert(port.framed.end(), message.begin(), message.end());
    };
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        port.splitter.feed(std::span<const std::uint8_t>(packet->data, packet->length), frame);
        packet = MIDIPacketNext(packet);
    }
    if (port.framed.empty()) return noErr;
    const std::span<const std::uint8_t> pieces[] = {port.framed};
    // Whatever is held at the other end can always be let go: other messages leave
    // the reserve free for the releases.
    if (!port.ring.write(pieces, only_releases ? 0 : kReleaseReserve)) {
        // Nothing of the list went out; no half message may linger for the next one.
        port.splitter.reset();
        return kMIDIMessageSendErr;
    }
    return noErr;
}

// Real-time: no locks, no allocation, no system calls but the final wake-up.
int Client::process(jack_nframes_t frames, void* self) {
    auto& client = *static_cast<Client*>(self);
    client.epoch_.fetch_add(1);
    bool received = false;
    for (auto& slot : client.slots_) {
        Port* const port = slot.load();
        if (port == nullptr) continue;
        jack_port_t* const jack_port = port->jack_port.load();
        if (jack_port == nullptr) continue;
        void* const buffer = jack_port_get_buffer(jack_port, frames);
        if (buffer == nullptr) continue;
        // JACK runs the clients that share a port buffer one after the other.
        COREMIDI_ACQUIRE(buffer);
        if (port->direction == Direction::Source)
            client.write_events(*port, buffer);
        else
            received |= client.read_events(*port, buffer);
        COREMIDI_RELEASE(buffer);
    }
    client.epoch_.fetch_add(1);
    if (received) sem_post(&client.wake_);
    return 0;
}

void Client::write_events(Port& port, void* buffer) {
    jack_midi_clear_buffer(buffer);
    bool wrote = false;
    std::uint32_t length = 0;
    while (port.ring.next_record(length)) {
        jack_midi_data_t* const event = jack_midi_event_reserve(buffer, 0, length);
        if (event == nullptr && wrote) break;  // this cycle's buffer is full: the rest goes next cycle
        if (event == nullptr) {
            // Too big even for an empty buffer: JACK can never carry it.
            port.lost.fetch_add(1, std::memory_order_relaxed);
        } else {
            port.ring.peek(Ring::HEADER_BYTES, event, length);
            wrote = true;
        }
        port.ring.advance(Ring::HEADER_BYTES + length);
    }
}

bool Client::read_events(Port& port, void* buffer) {
    jack_client_t* const jack = jack_.load();
    if (jack == nullptr) return false;
    const jack_nframes_t cycle_start = jack_last_frame_time(jack);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    bool received = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0) continue;
        if (event.size == 0) continue;
        if (event.size > std::numeric_limits<UInt16>::max()) {
            port.lost.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Time stamps are nanoseconds on JACK's clock (CLOCK_MONOTONIC on Linux).
        const MIDITimeStamp stamp = jack_frames_to_time(jack, cycle_start + event.time) * 1000;
        const auto length = static_cast<std::uint32_t>(STAMP_BYTES + event.size);
        const std::span<const std::uint8_t> pieces[] = {
            {reinterpret_cast<const std::uint8_t*>(&length), Ring::HEADER_BYTES},
            {reinterpret_cast<const std::uint8_t*>(&stamp), STAMP_BYTES},
            {event.buffer, event.size}};
        if (port.ring.write(pieces))
            received = true;
        else
            port.lost.fetch_add(1, std::memory_order_relaxed);
    }
    return received;
}

void Client::shutdown(jack_status_t, const char*, void* self) {
    auto& client = *static_cast<Client*>(self);
    client.connected_.store(false);
    client.shut_down_.store(true);
    sem_post(&client.wake_);
}

void Client::serve() {
    auto next_attempt = Clock::now();
    std::optional<Clock::time_point> close_at;
    while (true) {
        wait_on(wake_, connected_.load() ? 1000ms : 100ms);
        deliver();
        if (memory_unlocked_.load() && !memory_unlocked_told_) {
            memory_unlocked_told_ = true;
            notify(MIDINotification{kMsgMemoryNotLocked, sizeof(MIDINotification)});
        }
        const auto now = Clock::now();
        // jackd2 reports one loss twice (the info callback when the server closes, the
        // plain one when the socket then fails): the second finds the first in hand.
        if (shut_down_.exchange(false) && !close_at) {
            notify(MIDINotification{kMsgServerLost, sizeof(MIDINotification)});
            // jackd still writes to its clients while it shuts down, and dies of SIGPIPE
            // (leaving its name registered) if they have hung up already.
            close_at = now + CLOSE_GRACE;
            next_attempt = now + RETRY_INTERVAL;
        }
        if (close_at && now >= *close_at) {
            std::lock_guard lock(mutex_);
            close_jack();
            shut_down_.store(false);  // a late report of the same loss, from the closed client
            close_at.reset();
        }
        if (!connected_.load() && !close_at && now >= next_attempt && !exiting_.load()) {
            bool opened = false;
            {
                std::lock_guard lock(mutex_);
                if (jack_.load() != nullptr) close_jack();
                opened = open_jack();
            }
            next_attempt = Clock::now() + RETRY_INTERVAL;
            // Told with no lock held, so the receiver may call CoreMIDI again.
            if (opened) notify(MIDINotification{kMsgServerRestored, sizeof(MIDINotification)});
        }
    }
}

void Client::close_at_exit() {
    std::lock_guard lock(mutex_);
    exiting_.store(true);
    close_jack();
}

void Client::deliver() {
    std::lock_guard lock(delivery_mutex_);
    for (auto& slot : slots_) {
        Port* const port = slot.load();
        if (port == nullptr) continue;
        report_losses(*port);
        if (port->direction != Direction::Destination) continue;
        std::uint32_t length = 0;
        while (port->ring.next_record(length)) {
            const std::size_t data_size = length - STAMP_BYTES;
            const std::size_t list_bytes =
                std::max(sizeof(MIDIPacketList),
                         offsetof(MIDIPacketList, packet) + offsetof(MIDIPacket, data) + data_size);
            packet_buffer_.resize((list_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
            auto* const list = reinterpret_cast<MIDIPacketList*>(packet_buffer_.data());
            MIDIPacket* const packet = MIDIPacketListInit(list);
            MIDITimeStamp stamp = 0;
            port->ring.peek(Ring::HEADER_BYTES, &stamp, STAMP_BYTES);
            packet->timeStamp = stamp;
            packet->length = static_cast<UInt16>(data_size);
            port->ring.peek(Ring::HEADER_BYTES + STAMP_BYTES, packet->data, data_size);
            list->numPackets = 1;
            port->ring.advance(Ring::HEADER_BYTES + length);
            if (!port->read_block) continue;
            try {
                port->read_block(list, nullptr);
            } catch (...) {
                // A failing reader loses its packet, not the delivery thread.
            }
        }
    }
}

void Client::report_losses(Port& port) {
    const std::uint64_t lost = port.lost.load(std::memory_order_relaxed);
    if (lost == port.lost_reported) return;
    const MessagesLostNotification message{
        .header = {port.direction == Direction::Source ? kMsgOutgoingLost : kMsgIncomingLost,
                   sizeof(MessagesLostNotification)},
        .endpoint = port.endpoint,
        .count = lost - port.lost_reported,
        .portName = port.jack_name.c_str(),
    };
    port.lost_reported = lost;
    notify(message.header);
}

void Client::notify(const MIDINotification& message) {
    if (notify_ == nullptr) return;
    try {
        notify_(&message, notify_ref_);
    } catch (...) {
        // A failing receiver loses its notification, not the delivery thread.
    }
}

}  // namespace coremidi
