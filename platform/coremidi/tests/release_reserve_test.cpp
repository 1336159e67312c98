// A source whose buffer fills while the JACK server does not run its cycles (a
// stalled server): other messages are refused before the last kReleaseReserve
// bytes, which stay for releases, and everything taken reaches the peer in order
// once the server runs again.
#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <coremidi/extensions.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "cf_name.hpp"
#include "jack_peer.hpp"

namespace {

using jack_testing::JackPeer;
using jack_testing::JackServer;
using Bytes = std::vector<std::uint8_t>;

// Sends `messages` as one packet.
OSStatus send(MIDIEndpointRef source, const Bytes& messages) {
    std::vector<std::uint64_t> storage((messages.size() + 64) / sizeof(std::uint64_t) + 1);
    auto* const list = reinterpret_cast<MIDIPacketList*>(storage.data());
    MIDIPacket* const packet = MIDIPacketListInit(list);
    if (MIDIPacketListAdd(list, storage.size() * sizeof(std::uint64_t), packet, 0, messages.size(),
                          messages.data()) == nullptr)
        return coremidi::kParamErr;
    return MIDIReceived(source, list);
}

class ReleaseReserve : public testing::Test {
protected:
    void SetUp() override {
        server_.start();
        const CfName client_name("coremidi-reserve-" + std::to_string(getpid()));
        ASSERT_EQ(MIDIClientCreate(client_name.get(), nullptr, nullptr, &client_), noErr);
        const CfName name("Reserva");
        ASSERT_EQ(MIDISourceCreate(client_, name.get(), &source_), noErr);
        peer_ = std::make_unique<JackPeer>();
        ASSERT_TRUE(peer_->connect("coremidi-reserve-" + std::to_string(getpid()) + ":Reserva out",
                                   peer_->input_name()));
    }
    void TearDown() override {
        if (stopped_) kill(server_.pid(), SIGCONT);
        peer_.reset();
        MIDIEndpointDispose(source_);
        server_.stop();
    }

    void stall() {
        ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
        stopped_ = true;
    }
    void resume() {
        ASSERT_EQ(kill(server_.pid(), SIGCONT), 0);
        stopped_ = false;
    }

    JackServer server_{"reserve"};
    MIDIClientRef client_ = 0;
    MIDIEndpointRef source_ = 0;
    std::unique_ptr<JackPeer> peer_;
    bool stopped_ = false;
};

TEST_F(ReleaseReserve, AFullSourceStillTakesReleasesAndDeliversEverythingInOrder) {
    stall();
    // Fill with messages that are not releases until the buffer refuses them: large
    // ones first, then small ones into what is left.
    Bytes sysex(500, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    std::size_t filled = 0;
    while (send(source_, sysex) == noErr) ++filled;
    EXPECT_GT(filled, 200u);  // 128 KiB in records of 504 bytes, less the reserve
    const Bytes pressure = {0xA0, 0x24, 0x30};
    std::size_t pressures = 0;
    while (send(source_, pressure) == noErr) ++pressures;
    EXPECT_LT(pressures, 504u / 7 + 1);

    const Bytes note_on = {0x90, 0x24, 0x64};
    const Bytes mixed = {0x80, 0x24, 0x00, 0xA0, 0x25, 0x30};
    const Bytes releases = {0x80, 0x24, 0x00, 0x90, 0x25, 0x00, 0xB0, 0x40, 0x00};
    EXPECT_EQ(send(source_, note_on), kMIDIMessageSendErr);
    EXPECT_EQ(send(source_, Bytes{0xB0, 0x40, 0x7F}), kMIDIMessageSendErr);
    EXPECT_EQ(send(source_, mixed), kMIDIMessageSendErr);  // a list goes whole or not at all
    EXPECT_EQ(send(source_, releases), noErr);

    // The reserve holds kReleaseReserve bytes' worth of releases (4 bytes of framing
    // and 3 of message each), and the few bytes that the last refused message left.
    const Bytes note_off = {0x80, 0x30, 0x00};
    std::size_t more = 0;
    while (send(source_, note_off) == noErr) ++more;
    const std::size_t record = 4 + 3;
    EXPECT_GE(more + 3, coremidi::kReleaseReserve / record);
    EXPECT_LE(more + 3, coremidi::kReleaseReserve / record + 1);

    resume();
    const std::size_t before_releases = filled + pressures;
    const auto events = peer_->take(before_releases + 3 + more, std::chrono::milliseconds(15000));
    ASSERT_EQ(events.size(), before_releases + 3 + more);
    for (std::size_t i = 0; i < filled; ++i) ASSERT_EQ(events[i].bytes, sysex) << i;
    for (std::size_t i = filled; i < before_releases; ++i) ASSERT_EQ(events[i].bytes, pressure) << i;
    EXPECT_EQ(events[before_releases].bytes, (Bytes{0x80, 0x24, 0x00}));
    EXPECT_EQ(events[before_releases + 1].bytes, (Bytes{0x90, 0x25, 0x00}));
    EXPECT_EQ(events[before_releases + 2].bytes, (Bytes{0xB0, 0x40, 0x00}));
    for (std::size_t i = before_releases + 3; i < events.size(); ++i)
        ASSERT_EQ(events[i].bytes, note_off) << i;

    // Emptied by the server, the source takes anything again.
    EXPECT_EQ(send(source_, note_on), noErr);
    EXPECT_EQ(peer_->take(1).size(), 1u);
}

}  // namespace
