// One CoreMIDI client on JACK: its JACK client, its ports, the process callback,
// and the thread that delivers incoming MIDI and reconnects to a restarted server.
#pragma once

#include <CoreMIDI/CoreMIDI.h>
#include <jack/jack.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message_splitter.hpp"
#include "ring.hpp"

namespace coremidi {

class Client;

enum class Direction { Source, Destination };

// A virtual endpoint and its JACK port.
struct Port {
    // A destination keeps its own copy of `read_block` until the port goes.
    Port(Client& owner, Direction direction, std::string jack_name, MIDIReadBlock read_block,
         MIDIEndpointRef endpoint);
    ~Port();

    Client& owner;
    const Direction direction;
    const std::string jack_name;     // the short port name, "<name> out" or "<name> in"
    const MIDIReadBlock read_block;  // empty for a source
    const MIDIEndpointRef endpoint;
    std::size_t slot = 0;
    // Null while the JACK server is gone or the port is not registered yet; the
    // process callback skips the port then.
    std::atomic<jack_port_t*> jack_port{nullptr};
    // Source: MIDIReceived writes records of one message; the process callback reads.
    // Destination: the process callback writes records of time stamp and event; the
    // delivery thread reads.
    Ring ring;
    std::atomic<std::uint64_t> lost{0};
    // Delivery thread only: how many of `lost` the client has been told of.
    std::uint64_t lost_reported = 0;

    // The sending side, for any thread that calls MIDIReceived.
    std::mutex producer_mutex;
    bool disposed = false;
    MessageSplitter splitter;
    std::vector<std::uint8_t> framed;
};

class Client {
public:
    // Opens the JACK client and starts its delivery thread. noErr or the OSStatus
    // that MIDIClientCreate returns. `notify` (may be null) gets the notifications.
    static OSStatus create(std::string name, MIDINotifyProc notify, void* notify_ref, Client*& out);
    // Clients live as long as the process, as in CoreMIDI (zembrad never disposes
    // its client): the object and its thread are never torn down.

    // Closes the JACK client for good when the process ends, as CoreMIDI drops a
    // process's client then. A JACK server waits on a client that vanished without
    // closing, and in synchronous mode that stalls every other client for seconds.
    void close_at_exit();

    // Room for the short name of a port ("<name> out"), in bytes, under the client's
    // JACK name.
    std::size_t port_name_room();

    OSStatus add_port(const std::shared_ptr<Port>& port);
    void remove_port(const std::shared_ptr<Port>& port);
    OSStatus send(Port& port, const MIDIPacketList* list);

private:
    Client(std::string name, MIDINotifyProc notify, void* notify_ref);
    ~Client();

    static constexpr std::size_t MAX_PORTS = 64;

    // Opens a JACK client with every current port and activates it; false when the
    // server is not there (or refuses). Caller holds mutex_.
    bool open_jack();
    void close_jack();  // caller holds mutex_

    static int process(jack_nframes_t frames, void* self);
    static void shutdown(jack_status_t code, const char* reason, void* self);
    void write_events(Port& port, void* buffer);
    bool read_events(Port& port, void* buffer);

    void serve();
    void deliver();
    // Tells the client what `port` lost since it was last told.
    void report_losses(Port& port);
    void notify(const MIDINotification& message);
    // Waits until any process cycle that may have seen a removed slot is over.
    bool wait_cycle_end();
    // Waits until what was sent out of `port` has gone through JACK.
    void drain(Port& port);

    const std::string name_;
    const MIDINotifyProc notify_;
    void* const notify_ref_;
    std::mutex mutex_;  // the JACK client, registration, reconnection
    std::atomic<jack_client_t*> jack_{nullptr};
    std::atomic<bool> connected_{false};
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> exiting_{false};  // no reconnection once the process is ending
    // A port's ring could not be locked in memory; told once, by the delivery thread.
    std::atomic<bool> memory_unlocked_{false};
    bool memory_unlocked_told_ = false;  // delivery thread only
    std::array<std::atomic<Port*>, MAX_PORTS> slots_{};
    // Odd while a process cycle runs; counts cycle starts and ends.
    std::atomic<std::uint64_t> epoch_{0};
    sem_t wake_;
    std::mutex delivery_mutex_;                     // held by the delivery thread while it reads slots
    std::vector<std::uint64_t> packet_buffer_;      // delivery thread only
    std::vector<std::shared_ptr<Port>> abandoned_;  // ports too risky to free
    std::thread thread_;
};

}  // namespace coremidi
