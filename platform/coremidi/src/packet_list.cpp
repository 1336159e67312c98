// Building packet lists: variable-length packets laid out one after another.
#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t PACKET_HEADER = offsetof(MIDIPacket, data);
constexpr ByteCount MAX_PACKET_DATA = std::numeric_limits<UInt16>::max();

bool is_sysex(const Byte* data, ByteCount size) { return size > 0 && data[0] == 0xF0; }

// Off ARM, MIDIPacketNext does not round (as Apple's does not), so a packet after the
// first may start at any byte: its header is read and written byte-wise.
Byte* field(MIDIPacket* packet, std::size_t offset) { return reinterpret_cast<Byte*>(packet) + offset; }

MIDITimeStamp time_stamp_of(MIDIPacket* packet) {
    MIDITimeStamp time;
    std::memcpy(&time, field(packet, offsetof(MIDIPacket, timeStamp)), sizeof time);
    return time;
}

UInt16 length_of(MIDIPacket* packet) {
    UInt16 length;
    std::memcpy(&length, field(packet, offsetof(MIDIPacket, length)), sizeof length);
    return length;
}

// Where MIDIPacketNext(packet) points, found without reading through a packet that
// may be misaligned: right after its data, rounded up to 4 bytes on ARM alone.
MIDIPacket* next_of(MIDIPacket* packet) {
    auto end = reinterpret_cast<std::uintptr_t>(field(packet, PACKET_HEADER) + length_of(packet));
#if defined(__arm__) || defined(__aarch64__)
    end = (end + 3) & ~std::uintptr_t{3};
#endif
    return reinterpret_cast<MIDIPacket*>(end);
}

void set_header(MIDIPacket* packet, MIDITimeStamp time, UInt16 length) {
    std::memcpy(field(packet, offsetof(MIDIPacket, timeStamp)), &time, sizeof time);
    std::memcpy(field(packet, offsetof(MIDIPacket, length)), &length, sizeof length);
}

}  // namespace

MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist) {
    pktlist->numPackets = 0;
    return &pktlist->packet[0];
}

MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket,
                              MIDITimeStamp time, ByteCount nData, const Byte* data) {
    if (pktlist == nullptr || curPacket == nullptr || (data == nullptr && nData > 0)) return nullptr;
    auto* const list_start = reinterpret_cast<Byte*>(pktlist);
    // Whether `size` bytes starting at `at` lie inside the caller's buffer.
    const auto room_for = [&](const Byte* at, ByteCount size) {
        const auto offset = static_cast<ByteCount>(at - list_start);
        return offset <= listSize && listSize - offset >= size;
    };

    // Same moment, plain messages on both sides: the event joins the current packet.
    if (pktlist->numPackets > 0) {
        const UInt16 length = length_of(curPacket);
        Byte* const current = field(curPacket, PACKET_HEADER);
        if (time_stamp_of(curPacket) == time && !is_sysex(current, length) && !is_sysex(data, nData)) {
            if (length + nData > MAX_PACKET_DATA) return nullptr;
            Byte* const end = current + length;
            if (!room_for(end, nData)) return nullptr;
            std::memcpy(end, data, nData);
            set_header(curPacket, time, static_cast<UInt16>(length + nData));
            return curPacket;
        }
    }

    MIDIPacket* const packet = pktlist->numPackets == 0 ? &pktlist->packet[0] : next_of(curPacket);
    if (nData > MAX_PACKET_DATA || !room_for(reinterpret_cast<Byte*>(packet), PACKET_HEADER + nData))
        return nullptr;
    set_header(packet, time, static_cast<UInt16>(nData));
    if (nData > 0) std::memcpy(field(packet, PACKET_HEADER), data, nData);
    ++pktlist->numPackets;
    return packet;
}
