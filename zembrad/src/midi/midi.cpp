#include "midi.hpp"

namespace zembrad::midi {

std::optional<Message> Parser::push(std::uint8_t byte) {
    if (byte >= REAL_TIME) {
        // Real-time bytes may sit inside a message; they must not disturb it.
        return std::nullopt;
    }
    if (byte >= SYSEX_START) {
        // System exclusive and system common end any running status: their data bytes are not ours.
        reset();
        return std::nullopt;
    }
    if (byte >= 0x80) {
        status_ = byte;
        data_ = {};
        count_ = 0;
        return std::nullopt;
    }
    if (status_ == 0) {
        return std::nullopt;
    }

    data_[count_] = byte;
    ++count_;
    const std::uint8_t kind = kind_of(status_);
    const std::size_t needed = data_length(kind);
    if (count_ < needed) {
        return std::nullopt;
    }
    // Running status: the status stays, so further data bytes start the next message of this kind.
    count_ = 0;
    return Message{
        .kind = kind,
        .channel = static_cast<std::uint8_t>(status_ & 0x0F),
        .data1 = data_[0],
        .data2 = needed == 2 ? data_[1] : std::uint8_t{0},
    };
}

}  // namespace zembrad::midi
