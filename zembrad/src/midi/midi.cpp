#include "midi.hpp"

#include <algorithm>
#include <utility>

namespace zembrad::midi {

std::optional<Message> channel_message(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] < 0x80 || bytes[0] >= SYSEX_START) return std::nullopt;
    const std::uint8_t status = bytes[0];
    const std::size_t length = data_length(status);
    if (bytes.size() != 1 + length) return std::nullopt;
    const auto data = bytes.subspan(1);
    if (std::ranges::any_of(data, [](std::uint8_t byte) { return byte >= 0x80; })) return std::nullopt;
    return Message{
        .kind = kind_of(status),
        .channel = static_cast<std::uint8_t>(status & 0x0F),
        .data1 = data[0],
        .data2 = length == 2 ? data[1] : std::uint8_t{0},
    };
}

std::span<const std::uint8_t> Parser::push(std::uint8_t byte) {
    if (byte >= REAL_TIME) {
        // Real-time bytes may sit inside a message; they must not disturb it.
        return {};
    }
    if (byte == SYSEX_START) {
        // Its data bytes are not a channel message's: running status ends.
        status_ = 0;
        in_sysex_ = true;
        message_[0] = SYSEX_START;
        size_ = 1;
        return {};
    }
    if (in_sysex_) {
        if (byte < 0x80) {
            // Beyond the limit the data is dropped; the message still ends and counts.
            if (size_ < SYSEX_LIMIT) message_[size_++] = byte;
            return {};
        }
        in_sysex_ = false;
        if (byte == SYSEX_END) {
            message_[size_++] = SYSEX_END;
            const std::size_t size = std::exchange(size_, 0);
            return {message_.data(), size};
        }
        // Any other status abandons the message; a channel status starts one of its own below.
    }
    if (byte >= SYSEX_START) {
        // System common, or a stray end of system exclusive: their data bytes are not ours.
        status_ = 0;
        size_ = 0;
        return {};
    }
    if (byte >= 0x80) {
        status_ = byte;
        message_[0] = byte;
        size_ = 1;
        return {};
    }
    if (status_ == 0) {
        return {};  // a data byte without a status
    }
    message_[size_++] = byte;
    if (size_ < 1 + data_length(status_)) {
        return {};
    }
    // Running status: the status stays, so further data bytes start the next message of this kind.
    const std::size_t size = std::exchange(size_, 1);
    return {message_.data(), size};
}

}  // namespace zembrad::midi
