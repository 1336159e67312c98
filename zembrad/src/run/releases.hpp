// What one port's DAW was sent and has not seen released, so that no note or button
// stays held there when the MIDI system refuses a send or a session ends.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zembrad {

// Kept per port for the whole run. A press (a Note On with a velocity, a button's
// Control Change to a non-zero value) that went out is held until its release
// (a Note Off, a Note On with velocity 0, that Control Change to 0) goes out. A
// release that could not go out is owed, and sent before anything else as soon as
// the port takes it, in a later session or while waiting for the controller. A
// release of something the DAW does not hold (its strike never went out) is never
// sent. Everything is forgotten when the MIDI system itself was lost: the DAW's
// connection went with it.
class Releases {
public:
    static constexpr std::size_t MIDI_NUMBERS = 128;

    // `held_controls`: the controller numbers whose non-zero values hold something
    // (the buttons' CCs); the others (a relative encoder's) never do.
    explicit Releases(std::bitset<MIDI_NUMBERS> held_controls = {});
    // The main port's: every controller is a button's but the encoder's, which is
    // relative (each value is a step). The Mackie Control port's buttons are notes.
    static Releases main_port(std::uint8_t encoder_cc);

    // Appends to `out` the messages of `bytes`, without the releases of what is not
    // held; returns how many releases it left out.
    std::size_t wanted(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) const;
    // Appends to `out` the releases among `bytes` (of what is held); returns how
    // many other messages there were.
    std::size_t releases_among(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) const;

    // `bytes` went out: presses are held from now on, releases let go (and are no
    // longer owed).
    void sent(std::span<const std::uint8_t> bytes);
    // The releases among `bytes` could not go out: they are owed.
    void owe(std::span<const std::uint8_t> bytes);
    // The owed releases, in the order they were owed, as one run of messages.
    std::span<const std::uint8_t> owed() const { return owed_; }

    bool holds_anything() const { return held_.any(); }

    // Forgets everything when `server_losses` (how many times the MIDI system was
    // lost, ports::server_losses) changed since the last call.
    void forget_if_lost(std::uint64_t server_losses);

private:
    static constexpr std::size_t CHANNELS = 16;
    // Notes, then controllers; by channel, then number.
    using Keys = std::bitset<2 * CHANNELS * MIDI_NUMBERS>;
    enum class Role { Press, Release, Other };
    struct Classified {
        Role role;
        std::size_t key;
    };
    Classified classify(std::span<const std::uint8_t> message) const;

    std::bitset<MIDI_NUMBERS> held_controls_;
    Keys held_;
    Keys owed_keys_;
    std::vector<std::uint8_t> owed_;
    std::uint64_t server_losses_ = 0;
};

// Calls `each` with every message of a run of complete messages (status byte first,
// as the driver writes them); stray data bytes are skipped.
template <typename Each>
void for_each_message(std::span<const std::uint8_t> bytes, Each&& each) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t status = bytes[at];
        if (status < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 1;
        if (status == 0xF0) {
            while (at + length < bytes.size() && bytes[at + length - 1] != 0xF7) ++length;
        } else if (status < 0xF0) {
            const std::uint8_t kind = status & 0xF0;
            length = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
        } else if (status == 0xF1 || status == 0xF3) {
            length = 2;
        } else if (status == 0xF2) {
            length = 3;
        }
        length = std::min(length, bytes.size() - at);
        each(bytes.subspan(at, length));
        at += length;
    }
}

}  // namespace zembrad
