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
    for (const std::uint8_t byte : bytes) {
        const auto message = parser_.push(byte);
        if (!message.empty() && (message[0] == SYSEX_START || kept_kind(message[0]))) deliver(message);
    }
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
    // Whole messages only: the producer publishes nothing less.
    std::size_t count = 0;
    while (count < written - read && count < budget) {
        const std::size_t length = ring_message_length(read + count);
        if (count > 0 && count + length > budget) break;
        count += length;
    }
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

// The length of the published message that starts at `position`.
std::size_t FeedbackQueue::ring_message_length(std::size_t position) const {
    const auto at = [&](std::size_t offset) { return ring_[(position + offset) & (RING_BYTES - 1)]; };
    if (at(0) != SYSEX_START) return 1 + midi::data_length(at(0));
    std::size_t length = 1;
    while (at(length) != SYSEX_END) ++length;
    return length + 1;
}

// The message that starts `offset` bytes into the batch, empty past its end. One that
// wraps around the ring's end is copied into one piece.
std::span<const std::uint8_t> FeedbackQueue::message_at(const Batch& batch, std::size_t offset) {
    std::size_t part = 0;
    while (part < batch.parts.size() && offset >= batch.parts[part].size())
        offset -= batch.parts[part++].size();
    if (part == batch.parts.size()) return {};
    const auto here = batch.parts[part].subspan(offset);
    const auto next = part == 0 ? batch.parts[1] : std::span<const std::uint8_t>{};
    std::size_t length = 1 + midi::data_length(here[0]);
    if (here[0] == SYSEX_START) {
        const auto end = std::ranges::find(here, SYSEX_END);
        length = end != here.end()
                     ? static_cast<std::size_t>(end - here.begin()) + 1
                     : here.size() +
                           static_cast<std::size_t>(std::ranges::find(next, SYSEX_END) - next.begin()) + 1;
    }
    if (length <= here.size()) return here.first(length);
    const auto rest = std::ranges::copy(here, wrapped_.begin()).out;
    std::copy_n(next.begin(), length - here.size(), rest);
    return {wrapped_.data(), length};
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
