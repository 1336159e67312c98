/*
 * Tracks, one bit per channel and number, which notes and buttons a port's receiver still holds,
 * and picks outgoing messages by it. The const methods build a packet from that record and change
 * nothing; `sent` and `owe` update it once the outcome of the send is known, so the caller reports
 * what it really sent. `classify` gives a press and its release the same key, which ties them
 * together. An owed key is also a held one: `owe` demands it, and `sent` clears both bits
 * together.
 */
#include "releases.hpp"

#include <algorithm>

#include "midi.hpp"

namespace zembrad {

namespace {

using midi::CONTROL_CHANGE;
using midi::NOTE_OFF;
using midi::NOTE_ON;

// Room for the releases of every pad and button of both modes without growing.
constexpr std::size_t OWED_BYTES = 64 * 3;

}  // namespace

Releases::Releases(std::bitset<MIDI_NUMBERS> held_controls) : held_controls_(held_controls) {
    owed_.reserve(OWED_BYTES);
}

Releases Releases::main_port(std::uint8_t encoder_cc) {
    std::bitset<MIDI_NUMBERS> controls;
    controls.set();
    // The mask keeps the index below 128; `std::bitset::reset` throws for a larger position.
    controls.reset(encoder_cc & 0x7F);
    return Releases(controls);
}

Releases::Classified Releases::classify(std::span<const std::uint8_t> message) const {
    // A message cut short at the end of a run has no full key, and from 0xF0 up the low nibble is
    // no channel.
    if (message.size() != 3 || message[0] >= 0xF0) return {Role::Other, 0};
    const std::uint8_t kind = message[0] & 0xF0;
    const std::size_t channel = message[0] & 0x0F;
    const std::uint8_t number = message[1] & 0x7F;
    const std::uint8_t value = message[2];
    if (kind == NOTE_OFF || kind == NOTE_ON) {
        // 92 24 64 gives 2 * 128 + 36 = 292; controller 36 on that channel gives (16 + 2) * 128 +
        // 36 = 2340.
        const std::size_t key = channel * MIDI_NUMBERS + number;
        return {kind == NOTE_ON && value != 0 ? Role::Press : Role::Release, key};
    }
    if (kind == CONTROL_CHANGE && held_controls_[number]) {
        const std::size_t key = (CHANNELS + channel) * MIDI_NUMBERS + number;
        return {value != 0 ? Role::Press : Role::Release, key};
    }
    // Key 0 is also note 0 on the first channel, so look at the role before using the key.
    return {Role::Other, 0};
}

std::size_t Releases::wanted(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) const {
    // What will be held as the messages go out: a strike and its release may share
    // a packet (two frames of one report).
    Keys held = held_;
    std::size_t left_out = 0;
    for_each_message(bytes, [&](std::span<const std::uint8_t> message) {
        const auto [role, key] = classify(message);
        if (role == Role::Press) held[key] = true;
        if (role == Role::Release) {
            if (!held[key]) {
                ++left_out;
                return;
            }
            held[key] = false;
        }
        out.insert(out.end(), message.begin(), message.end());
    });
    return left_out;
}

// Judges by `held_` as it stands, unlike `wanted`: if 90 24 64 80 24 00 is refused while that note
// is not held, nothing is appended and 2 is returned.
std::size_t Releases::releases_among(std::span<const std::uint8_t> bytes,
                                     std::vector<std::uint8_t>& out) const {
    std::size_t others = 0;
    for_each_message(bytes, [&](std::span<const std::uint8_t> message) {
        const auto [role, key] = classify(message);
        if (role == Role::Release && held_[key]) {
            out.insert(out.end(), message.begin(), message.end());
        } else {
            ++others;
        }
    });
    return others;
}

void Releases::sent(std::span<const std::uint8_t> bytes) {
    bool settled_owed = false;
    for_each_message(bytes, [&](std::span<const std::uint8_t> message) {
        const auto [role, key] = classify(message);
        if (role == Role::Press) {
            held_[key] = true;
        } else if (role == Role::Release) {
            held_[key] = false;
            if (owed_keys_[key]) {
                owed_keys_[key] = false;
                settled_owed = true;
            }
        }
    });
    if (!settled_owed) return;
    // Keeps only the releases still owed; the messages are whole, so this never
    // needs more room than there was.
    std::size_t kept = 0;
    for_each_message(std::span<const std::uint8_t>(owed_), [&](std::span<const std::uint8_t> message) {
        // The role needs no check here, since `owe` stores nothing but releases.
        if (!owed_keys_[classify(message).key]) return;
        std::copy(message.begin(), message.end(), owed_.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += message.size();
    });
    owed_.resize(kept);
}

void Releases::owe(std::span<const std::uint8_t> bytes) {
    for_each_message(bytes, [&](std::span<const std::uint8_t> message) {
        const auto [role, key] = classify(message);
        // The last test keeps one owed release per key, so a refused packet that already carried
        // owed releases can be passed in whole.
        if (role != Role::Release || !held_[key] || owed_keys_[key]) return;
        owed_keys_[key] = true;
        owed_.insert(owed_.end(), message.begin(), message.end());
    });
}

void Releases::forget_if_lost(std::uint64_t server_losses) {
    if (server_losses == server_losses_) return;
    server_losses_ = server_losses;
    held_.reset();
    owed_keys_.reset();
    owed_.clear();
}

}  // namespace zembrad
