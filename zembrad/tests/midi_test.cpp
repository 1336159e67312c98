/*
 * Feeds byte sequences to a Parser one byte at a time and compares what comes back with literal
 * messages. A non-empty result from push is one finished message, which cut collects as raw bytes.
 * parse sends those bytes on through channel_message, so finished system exclusive messages drop
 * out before the comparison. The parser carries its status, pending data and open system exclusive
 * from push to push, so where a test feeds one parser several times, each step starts from the
 * state the last one left.
 */
#include "midi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrad::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The whole messages the parser cuts from `bytes`.
std::vector<Bytes> cut(Parser& parser, const Bytes& bytes) {
    std::vector<Bytes> messages;
    for (const auto byte : bytes) {
        // Empty means this byte finished nothing. A finished message is copied out before the next
        // push, so the result does not depend on how long the parser's bytes stay valid.
        if (const auto message = parser.push(byte); !message.empty()) {
            messages.emplace_back(message.begin(), message.end());
        }
    }
    return messages;
}

// The channel messages among them, read.
std::vector<Message> parse(Parser& parser, const Bytes& bytes) {
    std::vector<Message> messages;
    for (const auto& whole : cut(parser, bytes)) {
        if (const auto message = channel_message(whole)) {
            messages.push_back(*message);
        }
    }
    return messages;
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // In order of arrival: status with its low nibble cleared, channel, then two data values, the
    // second 0 for two-byte messages. 0xD3 0x10 reads as {0xD0, 3, 0x10, 0}.
    std::vector<Message> expected;
};

class ParserStream : public ::testing::TestWithParam<Case> {};

TEST_P(ParserStream, YieldsExactlyTheCompleteMessages) {
    Parser parser;
    // Whole lists are compared, so a surplus message fails a case just as a missing one does.
    EXPECT_EQ(parse(parser, GetParam().bytes), GetParam().expected);
}

// Several streams end in bytes that would form a note if old state survived. In
// system_common_drops_pending_byte, 0xF2 must discard both 0x90 and 0x24, or the following 0x7F
// would complete the note.
INSTANTIATE_TEST_SUITE_P(
    Streams, ParserStream,
    ::testing::Values(
        Case{"note_on", {0x90, 0x24, 0x7F}, {{0x90, 0, 0x24, 0x7F}}},
        Case{"channel_in_low_nibble", {0x9F, 0x24, 0x7F}, {{0x90, 15, 0x24, 0x7F}}},
        Case{
            "running_status", {0x90, 0x24, 0x7F, 0x24, 0x00}, {{0x90, 0, 0x24, 0x7F}, {0x90, 0, 0x24, 0x00}}},
        Case{"real_time_inside_message", {0x90, 0xF8, 0x24, 0xFE, 0x7F, 0xFF}, {{0x90, 0, 0x24, 0x7F}}},
        Case{"real_time_keeps_running_status",
             {0x90, 0x24, 0x7F, 0xFA, 0x25, 0x01},
             {{0x90, 0, 0x24, 0x7F}, {0x90, 0, 0x25, 0x01}}},
        Case{"sysex_ends_running_status",
             {0x90, 0x24, 0x7F, 0xF0, 0x7D, 0x01, 0xF7, 0x24, 0x7F},
             {{0x90, 0, 0x24, 0x7F}}},
        Case{"lone_sysex_end_clears_running_status",
             {0x90, 0x24, 0x7F, 0xF7, 0x24, 0x7F},
             {{0x90, 0, 0x24, 0x7F}}},
        Case{"system_common_drops_pending_byte", {0x90, 0x24, 0xF2, 0x7F, 0x24, 0x7F}, {}},
        Case{"sysex_data_is_not_a_note", {0xF0, 0x90, 0x24, 0x7F}, {{0x90, 0, 0x24, 0x7F}}},
        Case{"program_change_takes_one_byte",
             {0xC0, 0x05, 0x90, 0x24, 0x01},
             {{0xC0, 0, 0x05, 0}, {0x90, 0, 0x24, 0x01}}},
        Case{"channel_pressure_running", {0xD3, 0x10, 0x20}, {{0xD0, 3, 0x10, 0}, {0xD0, 3, 0x20, 0}}},
        Case{"program_change_after_note_byte_has_no_stale_data2",
             {0x90, 0x24, 0xC1, 0x05},
             {{0xC0, 1, 0x05, 0}}},
        Case{"stray_data_without_status", {0x24, 0x7F, 0x00}, {}},
        Case{
            "new_status_abandons_truncated_message", {0x90, 0x24, 0xB0, 0x07, 0x64}, {{0xB0, 0, 0x07, 0x64}}},
        Case{"pitch_bend_and_poly_pressure",
             {0xE5, 0x00, 0x40, 0xA2, 0x30, 0x11},
             {{0xE0, 5, 0x00, 0x40}, {0xA0, 2, 0x30, 0x11}}},
        Case{"note_off", {0x80, 0x24, 0x40}, {{0x80, 0, 0x24, 0x40}}}),
    [](const auto& info) { return info.param.name; });

TEST(Parser, CutsWholeMessagesWithTheirStatusAndSystemExclusiveToItsEnd) {
    Parser parser;
    // Running status is written back into each message: 0x25 0x00 comes out as 0x90 0x25 0x00.
    EXPECT_EQ(cut(parser, {0x90, 0x24, 0x7F, 0x25, 0x00, 0xC3, 0x05, 0x06}),
              (std::vector<Bytes>{{0x90, 0x24, 0x7F}, {0x90, 0x25, 0x00}, {0xC3, 0x05}, {0xC3, 0x06}}));
    // The 0xF8 inside is neither stored nor returned, and the message still closes at 0xF7.
    EXPECT_EQ(cut(parser, {0xF0, 0x00, 0xF8, 0x66, 0xF7}), (std::vector<Bytes>{{0xF0, 0x00, 0x66, 0xF7}}));
    EXPECT_EQ(parser.status(), 0);
    // Cut by a channel status, by system common, by a new start: abandoned.
    EXPECT_EQ(cut(parser, {0xF0, 0x01, 0x90, 0x24, 0x7F}), (std::vector<Bytes>{{0x90, 0x24, 0x7F}}));
    // 0xF1 drops the open message, so the final 0xF7 has nothing to close.
    EXPECT_EQ(cut(parser, {0xF0, 0x01, 0xF1, 0x02, 0xF7}), std::vector<Bytes>{});
    EXPECT_EQ(cut(parser, {0xF0, 0x01, 0xF0, 0x02, 0xF7}), (std::vector<Bytes>{{0xF0, 0x02, 0xF7}}));
}

// SYSEX_LIMIT counts the opening 0xF0 but not the closing 0xF7, so a truncated message is
// SYSEX_LIMIT + 1 bytes long.
TEST(Parser, KeepsTheFirst128BytesOfALongSystemExclusiveAndItsEnd) {
    Parser parser;
    Bytes long_sysex{0xF0};
    // The mask keeps each byte below 0x80: at i = 128 it gives 0x00, where a bare 0x80 would be a
    // status byte and abandon the message.
    for (int i = 0; i < 300; ++i) long_sysex.push_back(static_cast<std::uint8_t>(i & 0x7F));
    Bytes kept(long_sysex.begin(), long_sysex.begin() + SYSEX_LIMIT);
    kept.push_back(0xF7);
    for (const auto byte : long_sysex) {
        EXPECT_TRUE(parser.push(byte).empty());
        ASSERT_LE(parser.sysex_size(), SYSEX_LIMIT);
    }
    EXPECT_EQ(parser.sysex_size(), SYSEX_LIMIT);
    // The end byte is still added when the limit has been reached, and closing the message empties
    // the count.
    const auto message = parser.push(0xF7);
    EXPECT_EQ(Bytes(message.begin(), message.end()), kept);
    EXPECT_EQ(parser.sysex_size(), 0u);
}

TEST(ChannelMessage, ReadsExactlyOneWholeChannelMessage) {
    EXPECT_EQ(channel_message(Bytes{0x9F, 0x24, 0x7F}), (Message{0x90, 15, 0x24, 0x7F}));
    EXPECT_EQ(channel_message(Bytes{0xD3, 0x10}), (Message{0xD0, 3, 0x10, 0}));
    // Length and content both matter: 0xD3 0x10 0x00 is one byte too long for its status, while
    // 0x90 0x24 0xF8 has the right length but a status byte in a data position.
    for (const Bytes& bytes : std::vector<Bytes>{{},
                                                 {0x24, 0x7F},
                                                 {0x90, 0x24},
                                                 {0x90, 0x24, 0x7F, 0x00},
                                                 {0xD3, 0x10, 0x00},
                                                 {0x90, 0x24, 0xF8},
                                                 {0xF0, 0x01, 0xF7},
                                                 {0xF2, 0x01, 0x02}}) {
        EXPECT_EQ(channel_message(bytes), std::nullopt) << ::testing::PrintToString(bytes);
    }
}

TEST(Parser, KeepsAPendingDataByteBetweenPushes) {
    Parser parser;
    EXPECT_EQ(parse(parser, {0x90, 0x24}), std::vector<Message>{});
    EXPECT_EQ(parse(parser, {0x7F}), (std::vector<Message>{{0x90, 0, 0x24, 0x7F}}));
    // The status outlives the finished note, ready for running status.
    EXPECT_EQ(parser.status(), 0x90);
}

TEST(Parser, SysexClearsStatusAndResetForgetsEverything) {
    Parser parser;
    parse(parser, {0x95, 0x24});
    parser.push(0xF0);
    EXPECT_EQ(parser.status(), 0);
    // The 0xF0 itself already counts as stored.
    EXPECT_EQ(parser.sysex_size(), 1u);

    // The 0x95 abandons the system exclusive still open from above, so reset meets a live status
    // and a pending 0x24.
    parse(parser, {0x95, 0x24});
    parser.reset();
    EXPECT_EQ(parser.status(), 0);
    EXPECT_EQ(parser.sysex_size(), 0u);
    // A surviving 0x24 would pair with the first 0x7F, and a surviving status alone would turn the
    // first two bytes into a note.
    EXPECT_EQ(parse(parser, {0x7F, 0x24, 0x7F}), std::vector<Message>{});
}

}  // namespace
}  // namespace zembrad::midi
