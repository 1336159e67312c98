// Building packet lists: variable-length packets laid out one after another.
#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t PACKET_HEADER = offsetof(MIDIPacket, data);
constexpr ByteCount MAX_PACKET_DATA = std::numeric_limits<UInt16>::max();

bool is_sysex(const Byte* data, ByteCount size) { return size > 0 && data[0] == 0xF0; }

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
    if (pktlist->numPackets > 0 && curPacket->timeStamp == time &&
        !is_sysex(curPacket->data, curPacket->length) && !is_sysex(data, nData)) {
        if (curPacket->length + nData > MAX_PACKET_DATA) return nullptr;
        Byte* const end = curPacket->data + curPacket->length;
        if (!room_for(end, nData)) return nullptr;
        std::memcpy(end, data, nData);
        curPacket->length = static_cast<UInt16>(curPacket->length + nData);
        return curPacket;
    }

    MIDIPacket* const packet = pktlist->numPackets == 0 ? &pktlist->packet[0] : MIDIPacketNext(curPacket);
    if (nData > MAX_PACKET_DATA || !room_for(reinterpret_cast<Byte*>(packet), PACKET_HEADER + nData))
        return nullptr;
    packet->timeStamp = time;
    packet->length = static_cast<UInt16>(nData);
    if (nData > 0) std::memcpy(packet->data, data, nData);
    ++pktlist->numPackets;
    return packet;
}
