// How a virtual destination keeps its read block: the caller's block may live on the
// caller's stack, so the destination holds a copy of its own from creation until it
// is disposed, runs that copy for every packet, and gives it up at disposal.
#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <coremidi/extensions.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "cf_name.hpp"
#include "jack_peer.hpp"

#if defined(COREMIDI_TEST_EXPECTS_BLOCKS) && !defined(__BLOCKS__)
#error "configured with blocks, but this file is compiled without them"
#endif

#ifdef __BLOCKS__
// The type that CoreMIDI declares on macOS, so the caller's block literal is the same.
static_assert(std::is_same_v<MIDIReadBlock, void (^)(const MIDIPacketList*, void*)>);
#endif

#if defined(__SANITIZE_THREAD__)
// libjack may leave one of its own threads unjoined when the client's reconnection
// meets the test's server stopping; only threads that libjack started are let through.
extern "C" const char* __tsan_default_suppressions() { return "thread:libjack.so\n"; }
#endif

namespace {

using jack_testing::JackPeer;
using jack_testing::JackServer;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What a read block received; the block holds it, so its use count tells how many
// copies of the block are alive.
class Received {
public:
    void record(const MIDIPacketList* list) {
        std::lock_guard lock(mutex_);
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; ++i) {
            packets_.emplace_back(packet->data, packet->data + packet->length);
            packet = MIDIPacketNext(packet);
        }
        changed_.notify_all();
    }

    std::vector<Bytes> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return packets_.size() >= count; });
        return packets_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> packets_;
};

// The read block is made in this frame and handed over; it is gone when this returns,
// so only the destination's own copy can run later.
[[gnu::noinline]] OSStatus create_destination(MIDIClientRef client, const std::string& name,
                                              std::shared_ptr<Received> received, MIDIEndpointRef* out) {
    const CfName cf_name(name);
#ifdef __BLOCKS__
    return MIDIDestinationCreateWithBlock(client, cf_name.get(), out, ^(const MIDIPacketList* list, void*) {
      received->record(list);
    });
#else
    return MIDIDestinationCreateWithBlock(
        client, cf_name.get(), out,
        [received = std::move(received)](const MIDIPacketList* list, void*) { received->record(list); });
#endif
}

class ReadBlock : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new JackServer("read-block");
        server_->start();
        // Not "zembrad": this test may run beside those that use that client name.
        client_name_ = "coremidi-test-" + std::to_string(getpid());
        const CfName name(client_name_);
        ASSERT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &client_), noErr);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static std::string in_port(const std::string& name) { return client_name_ + ":" + name + " in"; }

    static inline JackServer* server_ = nullptr;
    static inline std::string client_name_;
    static inline MIDIClientRef client_ = 0;
};

TEST_F(ReadBlock, DestinationRunsItsOwnCopyUntilDisposedThenLetsItGo) {
    auto received = std::make_shared<Received>();
    MIDIEndpointRef destination = 0;
    ASSERT_EQ(create_destination(client_, "Copia", received, &destination), noErr);
    EXPECT_EQ(received.use_count(), 2) << "the destination holds one copy of the block";

    JackPeer peer;
    ASSERT_TRUE(peer.connect(peer.output_name(0), in_port("Copia")));
    const Bytes note_on{0x90, 0x3C, 0x64}, pressure{0xD0, 0x20};
    ASSERT_TRUE(peer.send(0, note_on));
    ASSERT_TRUE(peer.send(0, pressure));
    EXPECT_EQ(received->wait_for(2), (std::vector<Bytes>{note_on, pressure}));

    ASSERT_EQ(MIDIEndpointDispose(destination), noErr);
    EXPECT_EQ(received.use_count(), 1) << "disposal releases the block";
}

TEST_F(ReadBlock, FailedCreationKeepsNothing) {
    auto received = std::make_shared<Received>();
    MIDIEndpointRef first = 0;
    ASSERT_EQ(create_destination(client_, "Doble", received, &first), noErr);
    MIDIEndpointRef second = 0;
    EXPECT_EQ(create_destination(client_, "Doble", received, &second), kMIDIIDNotUnique);
    EXPECT_EQ(received.use_count(), 2) << "only the first destination holds the block";
    ASSERT_EQ(MIDIEndpointDispose(first), noErr);
    EXPECT_EQ(received.use_count(), 1);

    MIDIEndpointRef none = 0;
    const CfName name("Vacío");
    EXPECT_EQ(MIDIDestinationCreateWithBlock(client_, name.get(), &none, nullptr), coremidi::kParamErr);
    EXPECT_EQ(none, 0u);
}

}  // namespace
