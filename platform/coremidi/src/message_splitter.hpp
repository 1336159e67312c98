// Cuts a MIDI byte stream into complete messages, one JACK event each.
// It stands for CoreMIDI's own splitting, so it keeps its rules apart from zembrad's midi::Parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace coremidi {

// JACK events carry whole messages with their status byte, so running status is
// expanded, real-time bytes become events of their own (even inside a
// system-exclusive message), and a system-exclusive message is gathered whole, also
// across packets. Stray data bytes, undefined status bytes, and messages cut short
// by another status byte are dropped, as a MIDI receiver would.
class MessageSplitter {
public:
    // Longest system-exclusive message kept; a longer one is dropped whole, since
    // no JACK MIDI buffer could carry it anyway.
    static constexpr std::size_t MAX_SYSEX = 32 * 1024;

    template <typename Emit>
    void feed(std::span<const std::uint8_t> bytes, Emit&& emit) {
        for (const std::uint8_t byte : bytes) feed_byte(byte, emit);
    }

    // Forgets any partial message and the running status.
    void reset() {
        running_ = 0;
        have_ = 0;
        sysex_.clear();
        in_sysex_ = false;
        sysex_too_long_ = false;
    }

private:
    template <typename Emit>
    void feed_byte(std::uint8_t byte, Emit& emit) {
        if (byte >= 0xF8) {  // real time: never disturbs what surrounds it
            emit(std::span<const std::uint8_t>(&byte, 1));
            return;
        }
        if (byte < 0x80) {
            feed_data(byte, emit);
            return;
        }
        // Any other status byte ends what was in progress.
        have_ = 0;
        if (byte == 0xF7) {
            if (in_sysex_ && !sysex_too_long_) {
                sysex_.push_back(byte);
                emit(std::span<const std::uint8_t>(sysex_));
            }
            end_sysex();
            running_ = 0;
            return;
        }
        end_sysex();
        if (byte == 0xF0) {
            running_ = 0;
            in_sysex_ = true;
            sysex_.push_back(byte);
            return;
        }
        if (byte < 0xF0) {
            running_ = byte;
            start(byte, (byte & 0xF0) == 0xC0 || (byte & 0xF0) == 0xD0 ? 2 : 3);
            return;
        }
        running_ = 0;  // system common cancels running status
        switch (byte) {
            case 0xF1:
            case 0xF3:
                start(byte, 2);
                break;
            case 0xF2:
                start(byte, 3);
                break;
            case 0xF6:
                emit(std::span<const std::uint8_t>(&byte, 1));
                break;
            default:
                break;  // 0xF4, 0xF5: undefined
        }
    }

    template <typename Emit>
    void feed_data(std::uint8_t byte, Emit& emit) {
        if (in_sysex_) {
            if (sysex_.size() >= MAX_SYSEX) {
                sysex_too_long_ = true;
                sysex_.clear();
            }
            if (!sysex_too_long_) sysex_.push_back(byte);
            return;
        }
        if (have_ == 0) {
            if (running_ == 0) return;  // stray data byte
            start(running_, (running_ & 0xF0) == 0xC0 || (running_ & 0xF0) == 0xD0 ? 2 : 3);
        }
        message_[have_++] = byte;
        if (have_ == need_) {
            emit(std::span<const std::uint8_t>(message_.data(), need_));
            have_ = 0;
        }
    }

    void start(std::uint8_t status, std::size_t length) {
        message_[0] = status;
        have_ = 1;
        need_ = length;
    }

    void end_sysex() {
        in_sysex_ = false;
        sysex_too_long_ = false;
        sysex_.clear();
    }

    std::uint8_t running_ = 0;
    std::array<std::uint8_t, 3> message_{};
    std::size_t have_ = 0;
    std::size_t need_ = 0;
    std::vector<std::uint8_t> sysex_;
    bool in_sysex_ = false;
    bool sysex_too_long_ = false;
};

}  // namespace coremidi
