// A single-producer, single-consumer byte ring on jack_ringbuffer, holding framed
// records: a 4-byte length, then that many bytes.
#pragma once

#include <jack/ringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace coremidi {

// Neither side blocks, locks or allocates, so the JACK process callback may be
// either end. jack_ringbuffer orders its index updates with memory barriers that
// ThreadSanitizer cannot see; the producer and consumer therefore state the
// hand-over to it explicitly (no-ops in other builds).
class Ring {
public:
    static constexpr std::size_t HEADER_BYTES = sizeof(std::uint32_t);

    // Room for at least `size` bytes (rounded up to a power of two by JACK).
    explicit Ring(std::size_t size);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Producer side. Writes all the given pieces, one after another (a record's
    // length first), or nothing when they do not fit.
    bool write(std::span<const std::span<const std::uint8_t>> pieces);

    // Consumer side.
    std::size_t read_space() const;
    // Copies `size` bytes starting `offset` bytes into the readable data, without
    // consuming them; false when fewer are there.
    bool peek(std::size_t offset, void* destination, std::size_t size) const;
    // The length of the next record, once all of it is readable.
    bool next_record(std::uint32_t& length) const;
    void advance(std::size_t size);

    // Empties the ring. Only while neither side can run.
    void reset();

private:
    jack_ringbuffer_t* ring_;
    // Addresses that name the two hand-overs for ThreadSanitizer.
    char produced_ = 0;
    char consumed_ = 0;
};

}  // namespace coremidi
