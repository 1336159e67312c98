// The queue between CoreMIDI's thread and the run loop: what the readers see, its
// bound, the latest state kept when it is full, and no allocation once it is built.
// This executable counts every global allocation.
#include "feedback_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "counting_new.hpp"
#include "mackie.hpp"
#include "mapping.hpp"
#include "mapping_fixtures.hpp"

namespace zembrad {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using ports::FeedbackQueue;
using testing::ElementsAre;

constexpr std::size_t ALL = SIZE_MAX;

Bytes drain(FeedbackQueue& queue, std::size_t budget = ALL) {
    Bytes out;
    queue.drain(budget,
                [&](std::span<const std::uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); });
    return out;
}

// Everything the queue holds, however many calls it takes.
Bytes drain_all(FeedbackQueue& queue, std::size_t budget = ALL) {
    Bytes out;
    for (Bytes part = drain(queue, budget); !part.empty(); part = drain(queue, budget))
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The queue hands out whole messages with their status: notes and controllers take
// three bytes, a system-exclusive message runs to its 0xF7. A message cut at the end
// of `stream` stays there for the next call.
std::vector<Bytes> take_messages(Bytes& stream) {
    std::vector<Bytes> messages;
    std::size_t i = 0;
    while (i < stream.size()) {
        std::size_t end = i + 3;
        if (stream[i] == 0xF0) {
            const auto last = std::find(stream.begin() + static_cast<std::ptrdiff_t>(i), stream.end(), 0xF7);
            end = static_cast<std::size_t>(last - stream.begin()) + 1;
        }
        if (end > stream.size()) break;
        messages.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
                              stream.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(i));
    return messages;
}

std::vector<Bytes> messages_of(Bytes stream) {
    auto messages = take_messages(stream);
    EXPECT_TRUE(stream.empty()) << "a message cut short";
    return messages;
}

const Bytes DEVICE_QUERY{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
const Bytes VERSION_REQUEST{0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7};

TEST(FeedbackQueue, HandsOutWholeMessagesAsTheReadersWouldFindThem) {
    Bytes long_sysex{0xF0};
    for (int i = 0; i < 200; ++i) long_sysex.push_back(static_cast<std::uint8_t>(i & 0x7F));
    long_sysex.push_back(0xF7);
    Bytes kept_sysex(long_sysex.begin(), long_sysex.begin() + 128);
    kept_sysex.push_back(0xF7);

    const struct {
        const char* what;
        std::vector<Bytes> packets;
        Bytes out;
    } cases[] = {
        {"running status written out",
         {{0x90, 0x3C, 0x64, 0x3E, 0x65}},
         {0x90, 0x3C, 0x64, 0x90, 0x3E, 0x65}},
        {"a message over two packets", {{0x90, 0x3C}, {0x64}}, {0x90, 0x3C, 0x64}},
        {"running status over two packets",
         {{0xB5, 0x10, 0x7F}, {0x11, 0x00}},
         {0xB5, 0x10, 0x7F, 0xB5, 0x11, 0x00}},
        {"note off and control change kept",
         {{0x80, 0x3C, 0x40, 0xBF, 0x07, 0x01}},
         {0x80, 0x3C, 0x40, 0xBF, 0x07, 0x01}},
        {"kinds no reader uses left out",
         {{0xA0, 0x3C, 0x10, 0xC0, 0x05, 0xD0, 0x20, 0x21, 0xE0, 0x00, 0x40, 0xB0, 0x07, 0x7F}},
         {0xB0, 0x07, 0x7F}},
        {"real time inside a message", {{0x90, 0xF8, 0x3C, 0xFE, 0x64}}, {0x90, 0x3C, 0x64}},
        {"stray data bytes", {{0x40, 0x41, 0xB0, 0x07, 0x7F}}, {0xB0, 0x07, 0x7F}},
        {"system common ends running status", {{0x90, 0x3C, 0x64, 0xF2, 0x3E, 0x65}}, {0x90, 0x3C, 0x64}},
        {"system exclusive over packets, real time inside",
         {{0xF0, 0x00, 0x00}, {0x66, 0xF8, 0x14, 0x00, 0xF7}},
         DEVICE_QUERY},
        {"system exclusive ends running status",
         {{0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x65}},
         {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7}},
        {"system exclusive cut by a channel status",
         {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64}},
         {0x90, 0x3C, 0x64}},
        {"system exclusive cut by system common", {{0xF0, 0x01, 0xF1, 0x3C, 0x64, 0xF7}}, {}},
        {"a new system exclusive restarts it", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, {0xF0, 0x02, 0xF7}},
        {"a long system exclusive kept to 128 bytes and its end", {long_sysex}, kept_sysex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FeedbackQueue queue;
        for (const auto& packet : c.packets) queue.push(packet);
        EXPECT_EQ(drain_all(queue), c.out);
        EXPECT_EQ(queue.take_dropped(), 0u);
    }
}

// What the Mapper and the Mackie Control mode make of a stream of whole messages.
struct Readers {
    explicit Readers(const config::Config& config)
        : mapper(config),
          mackie(config.logic, [this](mackie::Line, std::string_view line) { lines.emplace_back(line); }) {}

    void take(std::span<const std::uint8_t> message) {
        mapper.feedback(message, main_items);
        mackie.feedback(message, control_items);
        for (const auto reply : mackie.replies()) replies.emplace_back(reply.begin(), reply.end());
        mackie.replies().clear();
    }
    // Raw bytes, cut into whole messages straight away.
    void take_raw(std::span<const std::uint8_t> bytes) {
        fixtures::each_message(parser, bytes,
                               [this](std::span<const std::uint8_t> message) { take(message); });
    }

    mapping::Mapper mapper;
    mackie::Mackie mackie;
    std::vector<mapping::Feedback> main_items;
    std::vector<mapping::Feedback> control_items;
    std::vector<Bytes> replies;
    std::vector<std::string> lines;
    midi::Parser parser;
};

// Bytes rich in what steers the parsers: status, real-time and system bytes,
// Mackie Control headers and queries, pad notes and button controllers.
Bytes random_packet(std::mt19937& rng) {
    static const std::vector<Bytes> tokens = {
        {0xF0},
        {0xF7},
        {0xF8},
        {0xF2},
        {0xF6},
        {0x90},
        {0x9A},
        {0x80},
        {0xB0},
        {0xC0},
        {0xD0},
        {0xE0},
        {0x24},
        {0x2A},
        {0x5E},
        {0x1A},
        {0x1D},
        {0x7F},
        {0x00},
        {0x01},
        {0x40},
        DEVICE_QUERY,
        VERSION_REQUEST,
        {0xF0, 0x00, 0x00, 0x66, 0x14},
        {0xF0, 0x00, 0x00, 0x66, 0x15, 0x00, 0xF7},
    };
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size());
    std::uniform_int_distribution<int> any(0, 255);
    Bytes packet;
    for (std::size_t n = length(rng); n > 0; --n) {
        const std::size_t index = pick(rng);
        if (index == tokens.size()) {
            packet.push_back(static_cast<std::uint8_t>(any(rng)));
        } else {
            packet.insert(packet.end(), tokens[index].begin(), tokens[index].end());
        }
    }
    return packet;
}

// Through the ring and around its end, read with small and uneven budgets: the
// queue loses nothing that the readers use, and adds nothing.
TEST(FeedbackQueue, ReadersMakeTheSameOfItsMessagesAsOfTheRawBytes) {
    const auto config = fixtures::default_config();
    Readers raw(config);
    Readers queued(config);
    FeedbackQueue queue;
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> budget(1, 64);
    for (int round = 0; round < 20000; ++round) {
        const Bytes packet = random_packet(rng);
        raw.take_raw(packet);
        queue.push(packet);
        // Small and uneven reads, so that messages are also cut between calls.
        queue.drain(budget(rng), [&](std::span<const std::uint8_t> part) { queued.take(part); });
    }
    queue.drain(ALL, [&](std::span<const std::uint8_t> part) { queued.take(part); });
    ASSERT_EQ(queue.take_dropped(), 0u);  // never full here: nothing may be lost

    EXPECT_EQ(queued.main_items, raw.main_items);
    EXPECT_EQ(queued.control_items, raw.control_items);
    EXPECT_EQ(queued.replies, raw.replies);
    EXPECT_EQ(queued.lines, raw.lines);
    // The stream must reach every kind of outcome to prove anything.
    EXPECT_GT(raw.main_items.size(), 100u);
    EXPECT_GT(raw.control_items.size(), 100u);
    EXPECT_GT(raw.replies.size(), 10u);
}

// Each call hands the reader exactly one whole message, also when it wraps around
// the ring's end and when the budget is smaller than the message.
TEST(FeedbackQueue, HandsOutOneWholeMessageACall) {
    FeedbackQueue queue;
    const Bytes note{0x90, 0x24, 0x7F};
    Bytes pushed;
    std::vector<Bytes> handed;
    const auto reader = [&](std::span<const std::uint8_t> message) {
        handed.emplace_back(message.begin(), message.end());
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> budget(1, 200);
    // Far more than the ring holds, read as it goes, so messages of both lengths
    // land across the ring's end many times.
    for (int round = 0; round < 20000; ++round) {
        const Bytes& message = round % 3 == 0 ? VERSION_REQUEST : note;
        queue.push(message);
        pushed.insert(pushed.end(), message.begin(), message.end());
        if (round % 7 == 0) queue.drain(budget(rng), reader);
    }
    while (queue.drain(1, reader) > 0) {
    }
    ASSERT_EQ(queue.take_dropped(), 0u);
    Bytes joined;
    for (const auto& message : handed) {
        ASSERT_TRUE(message == note || message == VERSION_REQUEST) << testing::PrintToString(message);
        joined.insert(joined.end(), message.begin(), message.end());
    }
    EXPECT_EQ(joined, pushed);
}

// One message per note and per controller number, with `value`.
void push_round(FeedbackQueue& queue, std::uint8_t value) {
    for (std::uint8_t key = 0; key < 128; ++key) {
        queue.push(Bytes{static_cast<std::uint8_t>(0x90 | (key & 0x0F)), key, value});
        queue.push(Bytes{0xB0, key, value});
    }
}

// What the lights would show: the last message per note and per controller, and
// whether each key's values only ever grew on the way.
struct State {
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> last;
    std::size_t messages = 0;
    bool in_order = true;
    Bytes pending;  // a message cut between two reads

    void apply(const Bytes& stream) {
        pending.insert(pending.end(), stream.begin(), stream.end());
        for (const auto& message : take_messages(pending)) {
            ++messages;
            if (message[0] == 0xF0) continue;
            const auto key = std::make_pair(static_cast<std::uint8_t>(message[0] & 0xF0), message[1]);
            if (const auto found = last.find(key); found != last.end() && found->second > message[2])
                in_order = false;
            last[key] = message[2];
        }
    }
};

TEST(FeedbackQueue, WhenFullKeepsTheLatestValuePerNoteAndControllerAndCountsTheRest) {
    FeedbackQueue queue;
    State state;
    constexpr int ROUNDS = 60;  // 60 × 768 bytes: far beyond the ring
    std::size_t pushed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        push_round(queue, static_cast<std::uint8_t>(round));
        pushed += 256;
        // The reader falls further behind every round, a little at a time.
        const Bytes taken = drain(queue, 100);
        EXPECT_LE(taken.size(), 100u + FeedbackQueue::TABLE_BYTES);
        state.apply(taken);
    }
    const Bytes rest = drain_all(queue);
    EXPECT_LE(rest.size(), FeedbackQueue::RING_BYTES + FeedbackQueue::TABLE_BYTES);
    state.apply(rest);
    EXPECT_TRUE(state.pending.empty());

    EXPECT_TRUE(state.in_order) << "an older value came after a newer one";
    for (std::uint8_t key = 0; key < 128; ++key) {
        EXPECT_EQ((state.last[{0x90, key}]), ROUNDS - 1) << "note " << int{key};
        EXPECT_EQ((state.last[{0xB0, key}]), ROUNDS - 1) << "controller " << int{key};
    }
    // Every message came out or was counted as dropped.
    const std::uint64_t dropped = queue.take_dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(state.messages + dropped, pushed);
    EXPECT_EQ(queue.take_dropped(), 0u);

    // Once the table is read, the ring takes messages in order again.
    queue.push(Bytes{0x90, 0x24, 0x01});
    EXPECT_EQ(drain_all(queue), (Bytes{0x90, 0x24, 0x01}));
}

TEST(FeedbackQueue, AStormOfQueriesKeepsOneOfEachAndTheLastRequest) {
    FeedbackQueue queue;
    constexpr std::size_t STORM = 10000;
    for (std::size_t i = 0; i < STORM; ++i) queue.push(DEVICE_QUERY);
    queue.push(VERSION_REQUEST);
    // Beyond the distinct messages the table keeps, the rest is dropped and counted.
    const std::vector<Bytes> others = {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}, {0xF0, 0x03, 0xF7}};
    for (const auto& other : others) queue.push(other);

    const auto out = messages_of(drain_all(queue));
    const std::size_t in_ring = FeedbackQueue::RING_BYTES / DEVICE_QUERY.size();
    ASSERT_EQ(out.size(), in_ring + FeedbackQueue::SYSEX_SLOTS);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(in_ring + 1),
                            [](const Bytes& m) { return m == DEVICE_QUERY; }));
    EXPECT_THAT(std::vector<Bytes>(out.end() - 3, out.end()),
                ElementsAre(VERSION_REQUEST, others[0], others[1]));
    EXPECT_EQ(queue.take_dropped(), STORM + 1 + others.size() - out.size());
}

TEST(FeedbackQueue, ProducerAndReaderOnTwoThreadsKeepOrderAndEndOnTheLastValues) {
    FeedbackQueue queue;
    constexpr int ROUNDS = 128;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            push_round(queue, static_cast<std::uint8_t>(round));
            if (round % 8 == 0) queue.push(DEVICE_QUERY);
        }
        done.store(true);
    });
    State state;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> budget(1, 3000);
    std::uniform_int_distribution<int> pause(0, 3);
    std::uint64_t dropped = 0;
    while (!done.load()) {
        state.apply(drain(queue, budget(rng)));
        dropped += queue.take_dropped();
        // A reader that falls behind now and then, as a busy run loop does.
        if (pause(rng) == 0) std::this_thread::sleep_for(100us);
    }
    producer.join();
    state.apply(drain_all(queue));
    dropped += queue.take_dropped();
    std::printf("messages dropped while full: %llu\n", static_cast<unsigned long long>(dropped));

    EXPECT_TRUE(state.in_order) << "an older value came after a newer one";
    for (std::uint8_t key = 0; key < 128; ++key) {
        ASSERT_EQ((state.last[{0x90, key}]), ROUNDS - 1) << "note " << int{key};
        ASSERT_EQ((state.last[{0xB0, key}]), ROUNDS - 1) << "controller " << int{key};
    }
    EXPECT_EQ(state.messages + dropped, ROUNDS * 256u + ROUNDS / 8);
}

TEST(FeedbackQueue, AllocatesNothingOnceBuilt) {
    FeedbackQueue queue;
    const Bytes note{0x90, 0x24, 0x40};
    std::size_t handed = 0;
    const auto reader = [&](std::span<const std::uint8_t> part) { handed += part.size(); };
    const std::size_t count = counting_new::allocations_during([&] {
        for (int round = 0; round < 50; ++round) {
            // Through the ring, then far past it into the table, then read out.
            for (int i = 0; i < 2000; ++i) queue.push(note);
            queue.push(DEVICE_QUERY);
            while (queue.drain(512, reader) > 0) {
            }
        }
    });
    EXPECT_EQ(count, 0u);
    EXPECT_GT(handed, 0u);
}

}  // namespace
}  // namespace zembrad
