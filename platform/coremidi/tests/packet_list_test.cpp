// Packet lists as the callers build and read them: variable-length packets one after
// another, and what does not fit refused whole.
#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes NOTE_ON{0x90, 0x3C, 0x64};
const Bytes NOTE_OFF{0x80, 0x3C, 0x00};
const Bytes PRESSURE{0xD0, 0x20};

TEST(PacketList, AddFillsVariableLengthPacketsAndRefusesWhatDoesNotFit) {
    alignas(MIDIPacketList) std::byte buffer[64];
    auto* const list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* packet = MIDIPacketListInit(list);
    EXPECT_EQ(list->numPackets, 0u);

    packet = MIDIPacketListAdd(list, sizeof(buffer), packet, 7, NOTE_ON.size(), NOTE_ON.data());
    ASSERT_NE(packet, nullptr);
    // Same time stamp, no system exclusive: one packet holds both.
    packet = MIDIPacketListAdd(list, sizeof(buffer), packet, 7, NOTE_OFF.size(), NOTE_OFF.data());
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(list->numPackets, 1u);
    EXPECT_EQ(Bytes(packet->data, packet->data + packet->length),
              (Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));

    MIDIPacket* const second =
        MIDIPacketListAdd(list, sizeof(buffer), packet, 9, PRESSURE.size(), PRESSURE.data());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(list->numPackets, 2u);
    EXPECT_EQ(MIDIPacketNext(&list->packet[0]), second);
    const MIDITimeStamp stamp = second->timeStamp;  // packed: no reference to the member itself
    EXPECT_EQ(stamp, 9u);
    EXPECT_EQ(Bytes(second->data, second->data + second->length), PRESSURE);

    const Bytes too_long(40, 0x10);
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof(buffer), second, 11, too_long.size(), too_long.data()), nullptr);
    EXPECT_EQ(list->numPackets, 2u);
}

// Apple's MIDIPacketNext puts the next packet right after the data, rounded up to a
// 4-byte boundary on ARM only; the list must be built where readers will look.
TEST(PacketList, NextPacketStartsRightAfterTheDataRoundedOnArmAlone) {
    alignas(MIDIPacketList) std::byte buffer[64];
    auto* const list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* const first = MIDIPacketListInit(list);
    ASSERT_EQ(MIDIPacketListAdd(list, sizeof(buffer), first, 1, NOTE_ON.size(), NOTE_ON.data()), first);
    MIDIPacket* const second =
        MIDIPacketListAdd(list, sizeof(buffer), first, 2, PRESSURE.size(), PRESSURE.data());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(list->numPackets, 2u);
    EXPECT_EQ(MIDIPacketNext(first), second);

    const auto* const data_end = reinterpret_cast<const std::byte*>(first->data) + NOTE_ON.size();
#if defined(__arm__) || defined(__aarch64__)
    EXPECT_EQ(reinterpret_cast<const std::byte*>(second), data_end + 3);  // 17 -> 20 bytes into the list
#else
    EXPECT_EQ(reinterpret_cast<const std::byte*>(second), data_end);  // unaligned, as on Intel Macs
#endif
    // The second packet may be misaligned: its fields are read as bytes.
    const auto* const raw = reinterpret_cast<const std::byte*>(second);
    MIDITimeStamp stamp;
    UInt16 length;
    std::memcpy(&stamp, raw + offsetof(MIDIPacket, timeStamp), sizeof stamp);
    std::memcpy(&length, raw + offsetof(MIDIPacket, length), sizeof length);
    EXPECT_EQ(stamp, 2u);
    ASSERT_EQ(length, PRESSURE.size());
    const auto* const data = reinterpret_cast<const std::uint8_t*>(raw + offsetof(MIDIPacket, data));
    EXPECT_EQ(Bytes(data, data + length), PRESSURE);
}

}  // namespace
