#include "ring.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "tsan.hpp"

namespace coremidi {

Ring::Ring(std::size_t size) : ring_(std::has_single_bit(size) ? jack_ringbuffer_create(size) : nullptr) {
    if (ring_ == nullptr) throw std::bad_alloc();
    // Written once, so every page is there before the process callback first uses
    // it, and then locked: jack_ringbuffer_mlock is no help, some builds of libjack
    // (Debian's among them) return 0 from it without locking anything. A refused
    // lock (RLIMIT_MEMLOCK) still leaves the pages touched; the caller tells the user.
    std::memset(ring_->buf, 0, ring_->size);
    locked_ = mlock(ring_->buf, ring_->size) == 0;
}

Ring::~Ring() {
    if (locked_) munlock(ring_->buf, ring_->size);
    jack_ringbuffer_free(ring_);
}

std::size_t Ring::size() const { return ring_->size; }

std::size_t Ring::write_space() const { return jack_ringbuffer_write_space(ring_); }

bool Ring::write(std::span<const std::span<const std::uint8_t>> pieces, std::size_t keep_free) {
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    if (jack_ringbuffer_write_space(ring_) < total + keep_free) return false;
    // The space just seen was freed by the consumer after it had read it.
    COREMIDI_ACQUIRE(&consumed_);
    jack_ringbuffer_data_t vector[2];
    jack_ringbuffer_get_write_vector(ring_, vector);
    std::size_t segment = 0, at = 0;
    for (const auto piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
            if (at == vector[segment].len) {
                ++segment;
                at = 0;
            }
            const std::size_t chunk = std::min(piece.size() - done, vector[segment].len - at);
            std::memcpy(vector[segment].buf + at, piece.data() + done, chunk);
            done += chunk;
            at += chunk;
        }
    }
    COREMIDI_RELEASE(&produced_);
    jack_ringbuffer_write_advance(ring_, total);
    return true;
}

std::size_t Ring::read_space() const { return jack_ringbuffer_read_space(ring_); }

bool Ring::peek(std::size_t offset, void* destination, std::size_t size) const {
    if (jack_ringbuffer_read_space(ring_) < offset + size) return false;
    // The bytes just seen readable were written before the producer published them.
    COREMIDI_ACQUIRE(&produced_);
    jack_ringbuffer_data_t vector[2];
    jack_ringbuffer_get_read_vector(ring_, vector);
    auto* out = static_cast<std::uint8_t*>(destination);
    for (const auto& segment : vector) {
        if (size == 0) break;
        if (offset >= segment.len) {
            offset -= segment.len;
            continue;
        }
        const std::size_t chunk = std::min(size, segment.len - offset);
        std::memcpy(out, segment.buf + offset, chunk);
        out += chunk;
        size -= chunk;
        offset = 0;
    }
    return true;
}

bool Ring::next_record(std::uint32_t& length) const {
    std::uint32_t header = 0;
    if (!peek(0, &header, HEADER_BYTES)) return false;
    if (read_space() < HEADER_BYTES + header) return false;
    length = header;
    return true;
}

void Ring::advance(std::size_t size) {
    COREMIDI_RELEASE(&consumed_);
    jack_ringbuffer_read_advance(ring_, size);
}

void Ring::reset() { jack_ringbuffer_reset(ring_); }

}  // namespace coremidi
