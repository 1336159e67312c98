#include "feedback_queue.hpp"

#include <algorithm>
#include <utility>

#include "midi.hpp"

namespace zembrad::ports {

namespace {

static_assert((FeedbackQueue::RING_BYTES & (FeedbackQueue::RING_BYTES - 1)) == 0, "a power of two");
static_assert(FeedbackQueue::RING_BYTES >= 4 * FeedbackQueue::SYSEX_BYTES);

using midi::CONTROL_CHANGE;
using midi::NOTE_OFF;
using midi::NOTE_ON;
using midi::REAL_TIME;
using midi::SYSEX_END;
using midi::SYSEX_START;

bool kept_kind(std::uint8_t status) {
    const std::uint8_t kind = midi::kind_of(status);
    return kind == NOTE_OFF || kind == NOTE_ON || kind == CONTROL_CHANGE;
}

}  // namespace

FeedbackQueue::FeedbackQueue(std::string port_name)
    : port_name_(std::move(port_name)), ring_(std::make_unique<std::uint8_t[]>(RING_BYTES)) {}

// Producer side ---------------------------------------------------------------------------

void FeedbackQueue::push(std::span<const std::uint8_t> bytes) {
    std::lock_guard producer(producer_mutex_);
    for (const std::uint8_t byte : bytes) feed(byte);
}

// The readers' own rules for a byte stream, so that they see the same messages they
// would have found in the raw bytes.
void FeedbackQueue::feed(std::uint8_t byte) {
    if (byte >= REAL_TIME) return;  // real time, even inside a system-exclusive message
    if (byte == SYSEX_START) {
        in_sysex_ = true;
        sysex_[0] = SYSEX_START;
        sysex_size_ = 1;
        status_ = 0;
        data_count_ = 0;
        return;
    }
    if (in_sysex_) {
        if (byte < 0x80) {
            // Beyond the limit the data is dropped; the message still ends and counts.
            if (sysex_size_ < SYSEX_BYTES - 1) sysex_[sysex_size_++] = byte;
            return;
        }
        in_sysex_ = false;
        if (byte == SYSEX_END) {
            sysex_[sysex_size_++] = SYSEX_END;
            deliver({sysex_.data(), sysex_size_});
            status_ = 0;
            data_count_ = 0;
            return;
        }
        // Anything else abandons the message; a channel status starts one of its own below.
    }
    if (byte >= SYSEX_START) {  // system common, or a stray end of system exclusive
        status_ = 0;
        data_count_ = 0;
        return;
    }
    if (byte >= 0x80) {
        status_ = byte;
        data_count_ = 0;
        return;
    }
    if (status_ == 0) return;  // a data byte without a status
    data_[data_count_++] = byte;
    if (data_count_ < midi::data_length(status_)) return;
    data_count_ = 0;  // running status: the next data byte starts another message
    if (!kept_kind(status_)) return;
    const std::array<std::uint8_t, 3> message = {status_, data_[0], data_[1]};
    deliver(message);
}

void FeedbackQueue::deliver(std::span<const std::uint8_t> message) {
    while (true) {
        if (!in_table_.load()) {
            if (ring_write(message)) return;
            // The ring is full: a new episode of the table begins, in the table the
            // reader is not still reading.
            ++producer_episode_;
            episode_.store(producer_episode_);
            in_table_.store(true);
        }
        busy_.store(true);
        if (in_table_.load()) {
            table_put(tables_[producer_episode_ & 1], message);
            busy_.store(false);
            return;
        }
        // The reader ended the episode meanwhile: the ring has room again.
        busy_.store(false);
    }
}

bool FeedbackQueue::ring_write(std::span<const std::uint8_t> message) {
    const std::size_t written = written_.load(std::memory_order_relaxed);
    const std::size_t read = read_.load(std::memory_order_acquire);
    if (RING_BYTES - (written - read) < message.size()) return false;
    const std::size_t start = written & (RING_BYTES - 1);
    const std::size_t first = std::min(message.size(), RING_BYTES - start);
    std::copy_n(message.begin(), first, ring_.get() + start);
    std::copy(message.begin() + static_cast<std::ptrdiff_t>(first), message.end(), ring_.get());
    written_.store(written + message.size(), std::memory_order_release);
    return true;
}

void FeedbackQueue::table_put(Table& table, std::span<const std::uint8_t> message) {
    const std::uint8_t kind = midi::kind_of(message[0]);
    if (kind == NOTE_ON || kind == NOTE_OFF || kind == CONTROL_CHANGE) {
        const bool note = kind != CONTROL_CHANGE;
        auto& entry = (note ? table.notes : table.controls)[message[1]];
        auto& set = (note ? table.note_set : table.control_set)[message[1]];
        if (set) dropped_.fetch_add(1, std::memory_order_relaxed);  // replaced by a later value
        std::copy_n(message.begin(), 3, entry.begin());
        set = true;
        return;
    }
    // System exclusive: identical messages are one; beyond the slots, dropped.
    for (std::size_t slot = 0; slot < table.sysex_count; ++slot) {
        const std::span<const std::uint8_t> kept(table.sysex[slot].data(), table.sysex_size[slot]);
        if (std::ranges::equal(kept, message)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (table.sysex_count == SYSEX_SLOTS) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::ranges::copy(message, table.sysex[table.sysex_count].begin());
    table.sysex_size[table.sysex_count] = message.size();
    ++table.sysex_count;
}

// Reader side -----------------------------------------------------------------------------

FeedbackQueue::Batch FeedbackQueue::take(std::size_t budget) {
    Batch batch;
    if (closing_) {
        // The producer may still be finishing a write into the ended episode's table.
        // Nothing newer is read before that table, so the ring waits too.
        if (busy_.load()) return batch;
        closing_ = false;
        batch.parts[0] = take_table(tables_[closing_episode_ & 1]);
        return batch;
    }

    const std::size_t read = read_.load(std::memory_order_relaxed);
    const std::size_t written = written_.load(std::memory_order_acquire);
    const std::size_t count = std::min(written - read, budget);
    const std::size_t start = read & (RING_BYTES - 1);
    const std::size_t first = std::min(count, RING_BYTES - start);
    batch.parts[0] = {ring_.get() + start, first};
    batch.parts[1] = {ring_.get(), count - first};
    batch.ring_bytes = count;

    // While an episode lasts the producer writes nothing to the ring, so once the
    // ring is read to its end, everything in it came before the table.
    if (!in_table_.load()) return batch;
    if (written_.load(std::memory_order_acquire) != read + count) return batch;
    const std::uint32_t episode = episode_.load();
    in_table_.store(false);
    if (busy_.load()) {
        closing_ = true;
        closing_episode_ = episode;
        return batch;
    }
    batch.parts[2] = take_table(tables_[episode & 1]);
    return batch;
}

void FeedbackQueue::release(const Batch& batch) {
    if (batch.ring_bytes == 0) return;
    read_.store(read_.load(std::memory_order_relaxed) + batch.ring_bytes, std::memory_order_release);
}

std::span<const std::uint8_t> FeedbackQueue::take_table(Table& table) {
    std::size_t size = 0;
    const auto append = [&](std::span<const std::uint8_t> message) {
        std::ranges::copy(message, table_out_.begin() + static_cast<std::ptrdiff_t>(size));
        size += message.size();
    };
    for (std::size_t key = 0; key < KEYS; ++key) {
        if (table.note_set[key]) append(table.notes[key]);
        table.note_set[key] = false;
    }
    for (std::size_t key = 0; key < KEYS; ++key) {
        if (table.control_set[key]) append(table.controls[key]);
        table.control_set[key] = false;
    }
    for (std::size_t slot = 0; slot < table.sysex_count; ++slot) {
        append({table.sysex[slot].data(), table.sysex_size[slot]});
    }
    table.sysex_count = 0;
    return {table_out_.data(), size};
}

}  // namespace zembrad::ports
