// The MIDI Services calls: object references, argument checks, and the hand-off to
// the client that owns each endpoint.
#include <CoreMIDI/CoreMIDI.h>
#include <jack/jack.h>

#include <coremidi/extensions.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "cf_string.hpp"
#include "client.hpp"

namespace coremidi {
namespace {

// Maps the numeric references handed to callers to clients and ports, and forwards each call to
// the client that owns the endpoint. Creation checks its arguments, reserves a reference, lets the
// client add the port, and only then enters the port in the map. Sending and disposal start from a
// lookup in that map. One mutex guards both maps and the counter, and it is released before a port
// is added, used or removed. Ports are shared, so a send under way keeps its port alive when
// another thread disposes of it.
struct Registry {
    std::mutex mutex;
    std::unordered_map<MIDIClientRef, Client*> clients;
    std::unordered_map<MIDIEndpointRef, std::shared_ptr<Port>> endpoints;
    // Clients and endpoints draw from this one counter, so a client reference never matches an
    // endpoint: a first client gets 0x10000 and its first source 0x10001.
    MIDIObjectRef next = 0x10000;  // references are never reused
};

// Never destroyed: clients, their threads and JACK callbacks outlive static destruction.
Registry& registry() {
    static auto* const instance = new Registry;
    return *instance;
}

void ignore_jack_message(const char*) {}

// libjack writes its diagnostics (a missing server, for one) to standard error;
// the driver's standard error carries only its own messages.
void quiet_jack() {
    static std::once_flag once;
    // The handlers belong to the whole process, not to one client, so setting them once is enough.
    std::call_once(once, [] {
        jack_set_error_function(&ignore_jack_message);
        jack_set_info_function(&ignore_jack_message);
    });
}

// Endpoints are disposed (and drained) by their owners before this runs.
void close_clients_at_exit() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& [ref, client] : reg.clients) client->close_at_exit();
}

// The pointer stays usable after the lock is dropped, because entries are never erased and clients
// are never destroyed.
Client* find_client(MIDIClientRef ref) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto found = reg.clients.find(ref);
    return found == reg.clients.end() ? nullptr : found->second;
}

std::shared_ptr<Port> find_endpoint(MIDIEndpointRef ref) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto found = reg.endpoints.find(ref);
    return found == reg.endpoints.end() ? nullptr : found->second;
}

OSStatus create_endpoint(MIDIClientRef client_ref, CFStringRef name, MIDIEndpointRef* out,
                         Direction direction, MIDIReadBlock read_block) {
    const std::string* const text = cf_string_text(name);
    // A null `name` ends here too, since cf_string_text passes null through.
    if (text == nullptr || out == nullptr) return coremidi::kParamErr;
    Client* const client = find_client(client_ref);
    if (client == nullptr) return kMIDIInvalidClient;
    auto& reg = registry();
    MIDIEndpointRef ref = 0;
    {
        // Known to the port before the client's threads can see it.
        std::lock_guard lock(reg.mutex);
        // A failure further down leaves a gap in the numbering; the reference is not handed back.
        ref = reg.next++;
    }
    std::shared_ptr<Port> port;
    try {
        // A source named "Keys" becomes "Keys out". Building the port also builds its ring, which
        // throws bad_alloc when its buffer cannot be had.
        port = std::make_shared<Port>(*client, direction,
                                      *text + (direction == Direction::Source ? " out" : " in"),
                                      std::move(read_block), ref);
    } catch (const std::bad_alloc&) {
        return kMIDINotPermitted;
    }
    // When the client refuses the port, nothing has entered the map and `*out` is untouched.
    if (const OSStatus status = client->add_port(port); status != noErr) return status;
    std::lock_guard lock(reg.mutex);
    reg.endpoints.emplace(ref, std::move(port));
    *out = ref;
    return noErr;
}

}  // namespace

std::size_t endpoint_name_limit(MIDIClientRef client_ref) {
    Client* const client = find_client(client_ref);
    if (client == nullptr) return 0;
    const std::size_t room = client->port_name_room();
    // Four bytes, enough for the shorter " in" as well. A room of 20 leaves 16 for the name; 4 or
    // less gives 0 instead of wrapping around.
    constexpr std::size_t LONGEST_SUFFIX = sizeof(" out") - 1;
    return room > LONGEST_SUFFIX ? room - LONGEST_SUFFIX : 0;
}

}  // namespace coremidi

using namespace coremidi;

OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                          MIDIClientRef* outClient) {
    const std::string* const text = cf_string_text(name);
    if (text == nullptr || outClient == nullptr) return coremidi::kParamErr;
    // JACK's size counts the terminating null, so a size of 64 admits names of up to 63 bytes.
    if (text->size() >= static_cast<std::size_t>(jack_client_name_size())) return coremidi::kParamErr;
    quiet_jack();
    Client* client = nullptr;
    if (const OSStatus status = Client::create(*text, notifyProc, notifyRefCon, client); status != noErr)
        return status;
    static std::once_flag at_exit;
    // Registered once, after the first client opens; the handler walks the map, so it covers later
    // clients too.
    std::call_once(at_exit, [] { std::atexit(&close_clients_at_exit); });
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const MIDIClientRef ref = reg.next++;
    reg.clients.emplace(ref, client);
    *outClient = ref;
    return noErr;
}

OSStatus MIDISourceCreate(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outSrc) {
    return create_endpoint(client, name, outSrc, Direction::Source, nullptr);
}

OSStatus MIDIDestinationCreateWithBlock(MIDIClientRef client, CFStringRef name, MIDIEndpointRef* outDest,
                                        MIDIReadBlock readBlock) {
    // Checked here because create_endpoint also takes the null block of a source and could not
    // tell the two apart.
    if (!readBlock) return coremidi::kParamErr;
    return create_endpoint(client, name, outDest, Direction::Destination, std::move(readBlock));
}

OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist) {
    if (pktlist == nullptr) return coremidi::kParamErr;
    const std::shared_ptr<Port> port = find_endpoint(src);
    if (port == nullptr) return kMIDIUnknownEndpoint;
    if (port->direction != Direction::Source) return kMIDIWrongEndpointType;
    return port->owner.send(*port, pktlist);
}

OSStatus MIDIEndpointDispose(MIDIEndpointRef endpt) {
    std::shared_ptr<Port> port;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        const auto found = reg.endpoints.find(endpt);
        if (found == reg.endpoints.end()) return kMIDIUnknownEndpoint;
        // Out of the map before the client removes the port: new sends and a second disposal then
        // get kMIDIUnknownEndpoint, while the local pointer keeps the port alive for remove_port.
        port = std::move(found->second);
        reg.endpoints.erase(found);
    }
    port->owner.remove_port(port);
    return noErr;
}
