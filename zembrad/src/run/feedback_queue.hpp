// What a virtual destination received, on its way from CoreMIDI's thread to the run loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "midi.hpp"

namespace zembrad::ports {

// Bounded, and allocation-free once built.
//
// The MIDI thread cuts what arrives into whole messages with midi::Parser (running
// status written out, real-time and system-common bytes dropped, a system-exclusive
// message kept to its first 128 bytes and its end) and passes on what the feedback
// readers use: Note On, Note Off, Control Change and system-exclusive messages. They
// go into a ring of fixed size, in arrival order, and come out one whole message at
// a time, so the readers parse nothing.
//
// When the run loop falls behind and the ring is full, messages go to a table
// instead: the latest message per note and per controller number, and a few
// distinct system-exclusive messages (a storm of identical queries needs one
// answer). The run loop reads the table only once it has read everything that
// the ring held before the table began, and the MIDI thread goes back to the ring
// only after that, so the lights always end on the DAW's last word. What the table
// replaces or cannot hold is counted.
//
// Neither side waits for the other: the MIDI thread never blocks on the run loop,
// and the run loop takes at most a given number of bytes per call.
class FeedbackQueue {
public:
    static constexpr std::size_t RING_BYTES = 8192;
    // 0xF0, 127 data bytes and 0xF7: the longest message.
    static constexpr std::size_t SYSEX_BYTES = midi::SYSEX_LIMIT + 1;
    static constexpr std::size_t SYSEX_SLOTS = 4;
    static constexpr std::size_t KEYS = 128;
    // The most that one reading of the table hands out.
    static constexpr std::size_t TABLE_BYTES = 2 * KEYS * 3 + SYSEX_SLOTS * SYSEX_BYTES;

    explicit FeedbackQueue(std::string port_name = {});
    FeedbackQueue(const FeedbackQueue&) = delete;
    FeedbackQueue& operator=(const FeedbackQueue&) = delete;

    // The name of the port pair, for reports.
    const std::string& port_name() const { return port_name_; }

    // Producer side: the data bytes of one packet, any length; a message split over
    // packets is completed by later ones. Calls from several threads take turns
    // among themselves, never with the reader.
    void push(std::span<const std::uint8_t> bytes);

    // Reader side (one thread): hands `reader` whole messages in arrival order, one
    // message a call: those of the ring that fit in `budget` bytes (the first one even
    // when it alone is larger, so a budget above 0 always makes progress) and, once the
    // ring holds nothing from before the table, the table's messages (at most
    // TABLE_BYTES). Returns the number of bytes handed out.
    template <typename Reader>
    std::size_t drain(std::size_t budget, Reader&& reader) {
        const Batch batch = take(budget);
        std::size_t handed = 0;
        for (auto message = message_at(batch, handed); !message.empty();
             message = message_at(batch, handed)) {
            reader(message);
            handed += message.size();
        }
        release(batch);
        return handed;
    }

    // Messages replaced in the table or refused by it since the last call.
    std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

private:
    // The latest state, kept while the ring is full. Written by the producer during
    // its episode, read and cleared by the reader once the producer has let go of it.
    struct Table {
        std::array<std::array<std::uint8_t, 3>, KEYS> notes{};
        std::array<bool, KEYS> note_set{};
        std::array<std::array<std::uint8_t, 3>, KEYS> controls{};
        std::array<bool, KEYS> control_set{};
        std::array<std::array<std::uint8_t, SYSEX_BYTES>, SYSEX_SLOTS> sysex{};
        std::array<std::size_t, SYSEX_SLOTS> sysex_size{};
        std::size_t sysex_count = 0;
    };

    // Whole messages: the ring's, in one or two parts (the second when they wrap
    // around the ring's end), then the table's.
    struct Batch {
        std::array<std::span<const std::uint8_t>, 3> parts{};
        std::size_t ring_bytes = 0;
    };

    // Producer side.
    void deliver(std::span<const std::uint8_t> message);
    bool ring_write(std::span<const std::uint8_t> message);
    void table_put(Table& table, std::span<const std::uint8_t> message);

    // Reader side.
    Batch take(std::size_t budget);
    std::size_t ring_message_length(std::size_t position) const;
    std::span<const std::uint8_t> message_at(const Batch& batch, std::size_t offset);
    void release(const Batch& batch);
    std::span<const std::uint8_t> take_table(Table& table);

    const std::string port_name_;

    // The ring: positions only grow; a byte's place is its position modulo RING_BYTES.
    std::unique_ptr<std::uint8_t[]> ring_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> read_{0};

    // Episodes of the table. The producer starts one when the ring is full
    // (`in_table_` set); the reader ends it once the ring is empty. `busy_` is set
    // while the producer writes into a table, so the reader knows when the table of
    // an ended episode is its alone. Two tables, so that a new episode never writes
    // into the one the reader has yet to read.
    std::atomic<bool> in_table_{false};
    std::atomic<bool> busy_{false};
    std::atomic<std::uint32_t> episode_{0};
    std::array<Table, 2> tables_{};
    std::atomic<std::uint64_t> dropped_{0};

    // Producer only: the message under way.
    std::mutex producer_mutex_;
    std::uint32_t producer_episode_ = 0;
    midi::Parser parser_;

    // Reader only.
    bool closing_ = false;  // an episode ended while the producer was still writing into it
    std::uint32_t closing_episode_ = 0;
    std::array<std::uint8_t, TABLE_BYTES> table_out_{};
    std::array<std::uint8_t, SYSEX_BYTES> wrapped_{};  // a message that wraps around the ring's end
};

}  // namespace zembrad::ports
