// The ring between MIDIReceived (or JACK's input) and its reader: exactly the size
// asked for, in memory before the real-time side first writes it, and the room a
// writer may leave for others.
#include "../src/ring.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

using coremidi::Ring;

constexpr std::size_t SIZE = 128 * 1024;

bool write_bytes(Ring& ring, std::size_t count, std::size_t keep_free = 0) {
    const std::vector<std::uint8_t> bytes(count, 0x42);
    const std::span<const std::uint8_t> pieces[] = {bytes};
    return ring.write(pieces, keep_free);
}

// Minor page faults of this thread while `write` fills `ring` from bytes already in
// memory: each is a page of the ring met for the first time.
long faults_filling(Ring& ring) {
    const std::vector<std::uint8_t> bytes(ring.write_space(), 0x42);
    const std::span<const std::uint8_t> pieces[] = {bytes};
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const bool written = ring.write(pieces);
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_TRUE(written);
    return after.ru_minflt - before.ru_minflt;
}

TEST(Ring, IsExactlyThePowerOfTwoAskedFor) {
    Ring ring(SIZE);
    EXPECT_EQ(ring.size(), SIZE);
    EXPECT_EQ(ring.write_space(), SIZE - 1);  // one byte always stays free
    EXPECT_TRUE(write_bytes(ring, SIZE - 1));
    EXPECT_FALSE(write_bytes(ring, 1));
}

TEST(Ring, IsInMemoryAndLockedFromTheStart) {
    Ring ring(SIZE);
    EXPECT_TRUE(ring.locked());  // well inside the usual limit of 8 MiB
    EXPECT_EQ(faults_filling(ring), 0);
}

TEST(Ring, EveryPageIsTouchedEvenWhenTheLockIsRefused) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);
    Ring ring(SIZE);
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);

    if (ring.locked()) GTEST_SKIP() << "this process locks memory beyond its limit (CAP_IPC_LOCK)";
    EXPECT_EQ(faults_filling(ring), 0);
    EXPECT_EQ(ring.read_space(), SIZE - 1);
}

TEST(Ring, AWriterCanLeaveRoomForOthers) {
    Ring ring(4096);
    EXPECT_FALSE(write_bytes(ring, 4000, 100));  // 95 would be left
    EXPECT_TRUE(write_bytes(ring, 3995, 100));   // exactly 100 left
    EXPECT_FALSE(write_bytes(ring, 1, 100));
    EXPECT_TRUE(write_bytes(ring, 100));  // the room kept is there for a writer that may use it
    EXPECT_EQ(ring.write_space(), 0u);
}

}  // namespace
