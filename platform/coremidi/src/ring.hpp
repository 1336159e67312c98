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

    // Exactly `size` bytes, a power of two (jack_ringbuffer rounds any other size up
    // to the next one), of which one always stays free. Every page is written once
    // here and locked in memory where the limit allows, so the real-time side never
    // takes a page fault; locked() says whether the lock was granted.
    explicit Ring(std::size_t size);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    std::size_t size() const;
    bool locked() const { return locked_; }

    // Producer side. Writes all the given pieces, one after another (a record's
    // length first), or nothing when they do not fit with `keep_free` bytes to
    // spare afterwards.
    bool write(std::span<const std::span<const std::uint8_t>> pieces, std::size_t keep_free = 0);
    std::size_t write_space() const;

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
    bool locked_ = false;
    // Addresses that name the two hand-overs for ThreadSanitizer.
    char produced_ = 0;
    char consumed_ = 0;
};

}  // namespace coremidi
