// Whatever a DAW or a broken MIDI route sends, the feedback intake must neither crash nor
// hand out items the LED code cannot take, and the Mackie Control buffers stay bounded.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "mackie.hpp"
#include "mapping.hpp"
#include "mapping_fixtures.hpp"
#include "midi.hpp"

namespace zembrad {
namespace {

using fixtures::Bytes;
using mapping::Feedback;

constexpr std::size_t BYTES_PER_STREAM = 200'000;
constexpr std::size_t MAX_DELIVERY = 64;

enum class Bias { Uniform, Framing, Mackie };

// Uniform bytes rarely form a message; the biased streams are rich in what steers the
// parsers: sysex start and end, status and real-time bytes, Mackie Control headers,
// queries, LED notes and long runs of data.
void append_token(std::mt19937& rng, Bias bias, Bytes& out) {
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> choice(0, 3);
    if (bias == Bias::Uniform || choice(rng) == 0) {
        out.push_back(static_cast<std::uint8_t>(any(rng)));
        return;
    }
    if (bias == Bias::Framing) {
        static constexpr std::uint8_t FRAMING[] = {0xF0, 0xF7, 0xF8, 0xF2, 0xF6, 0x80, 0x90, 0x9F, 0xB0,
                                                   0xC0, 0xD0, 0xE0, 0x00, 0x66, 0x14, 0x7F, 0x01, 0x24};
        std::uniform_int_distribution<std::size_t> pick(0, std::size(FRAMING) - 1);
        out.push_back(FRAMING[pick(rng)]);
        return;
    }
    static const std::vector<Bytes> MACKIE = {
        {0xF0, 0x00, 0x00, 0x66, 0x14},
        {0xF0, 0x00, 0x00, 0x66, 0x15},
        {0x00},
        {0x02},
        {0x13},
        {0xF7},
        {0xF7},
        {0x90, 0x5E, 0x7F},
        {0x90, 0x5F, 0x01},
        {0x90, 0x1A, 0x7F},
        {0x80, 0x1A, 0x00},
        {0x90, 0x12, 0x7F},
        {0xF8},
        {0xF3},
        {0x90},
    };
    std::uniform_int_distribution<std::size_t> pick(0, MACKIE.size());
    const std::size_t index = pick(rng);
    if (index < MACKIE.size()) {
        out.insert(out.end(), MACKIE[index].begin(), MACKIE[index].end());
        return;
    }
    // A long run of data bytes, to push a system-exclusive message past its bound.
    std::uniform_int_distribution<std::size_t> length(0, 300);
    std::uniform_int_distribution<int> data(0, 127);
    for (std::size_t n = length(rng); n > 0; --n) {
        out.push_back(static_cast<std::uint8_t>(data(rng)));
    }
}

void check_items(const std::vector<Feedback>& items) {
    for (const auto& item : items) {
        if (const auto* pad = std::get_if<Feedback::Pad>(&item.item)) {
            ASSERT_LT(pad->slot, controller::PAD_COUNT);
            ASSERT_LE(pad->velocity, 127);
        } else {
            const auto& button = std::get<Feedback::Button>(item.item);
            ASSERT_LE(button.value, 127);
            ASSERT_TRUE(controller::Button::from_bit(button.button.bit()).has_value());
        }
    }
}

class FeedbackRobustness : public ::testing::TestWithParam<Bias> {};

TEST_P(FeedbackRobustness, RandomStreamsStayWithinBounds) {
    auto config = fixtures::default_config();
    config.pads.base_note = 100;
    mapping::Mapper mapper(config);
    std::size_t lines = 0;
    std::size_t unhandled_lines = 0;
    mackie::Mackie mackie(config.logic, [&](std::string_view line) {
        ++lines;
        if (line.starts_with("Mackie Control: sysex sin atender: ")) {
            ++unhandled_lines;
        }
    });

    midi::Parser parser;
    mapping::Mapper raw_mapper(config);
    mackie::Mackie raw_mackie(config.logic, [](std::string_view) {});

    std::mt19937 rng(0x5EED + static_cast<unsigned>(GetParam()));
    std::uniform_int_distribution<std::size_t> delivery_size(0, MAX_DELIVERY);
    Bytes delivery;
    std::vector<Feedback> items;
    std::size_t sent = 0;
    std::size_t replies = 0;
    while (sent < BYTES_PER_STREAM) {
        delivery.clear();
        const std::size_t wanted = delivery_size(rng);
        while (delivery.size() < wanted) {
            append_token(rng, GetParam(), delivery);
        }
        sent += delivery.size();

        // As the feedback queue hands the stream on: whole messages.
        items.clear();
        fixtures::each_message(parser, delivery, [&](std::span<const std::uint8_t> message) {
            mapper.feedback(message, items);
            mackie.feedback(message, items);
        });
        ASSERT_NO_FATAL_FAILURE(check_items(items));
        ASSERT_LE(parser.sysex_size(), midi::SYSEX_LIMIT);
        // Any bytes at all, one whole message or not: neither reader may trip on them.
        items.clear();
        raw_mapper.feedback(delivery, items);
        raw_mackie.feedback(delivery, items);
        ASSERT_NO_FATAL_FAILURE(check_items(items));
        raw_mackie.replies().clear();
        for (const auto& reply : mackie.replies()) {
            ASSERT_GE(reply.size(), 12u);
            ASSERT_EQ(reply.front(), 0xF0);
            ASSERT_EQ(reply.back(), 0xF7);
        }
        replies += mackie.replies().size();
        mackie.replies().clear();
    }
    EXPECT_LE(unhandled_lines, mackie::UNHANDLED_LIMIT);
    // Every other line answers a query, one per reply.
    EXPECT_EQ(lines - unhandled_lines, replies);
    if (GetParam() == Bias::Mackie) {
        // The stream must reach both the handshake and the report limit to prove anything.
        EXPECT_GT(replies, 0u);
        EXPECT_EQ(unhandled_lines, mackie::UNHANDLED_LIMIT);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FeedbackRobustness,
                         ::testing::Values(Bias::Uniform, Bias::Framing, Bias::Mackie), [](const auto& info) {
                             switch (info.param) {
                                 case Bias::Uniform:
                                     return std::string("Uniform");
                                 case Bias::Framing:
                                     return std::string("Framing");
                                 case Bias::Mackie:
                                     return std::string("Mackie");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace zembrad
