/*
 * Pins the mapping from configuration names to Mackie Control functions and from those to LED
 * notes. One table of expected rows, in the order the code must list its names, drives the lookup,
 * LED and ordering tests. The rest covers near-miss names, LEDs that are shared or absent, and the
 * bytes of a button tap.
 */
#include "mackie_functions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mackie.hpp"

namespace zembrad::mackie {
namespace {

using Kind = Function::Kind;

// An empty led marks a function without a fixed light of its own, such as restart, redo or the
// track functions.
struct Row {
    std::string_view name;
    Function function;
    std::optional<std::uint8_t> led;
};

// Builds a function that sends one fixed note. In the table such a function also takes its LED
// from that same note.
Function note(std::uint8_t n) { return {Kind::Note, n}; }

// The names users write in the configuration, with the Mackie Control notes they stand for.
const std::vector<Row> TABLE = {
    {"play_stop", {Kind::PlayStop}, 0x5E},
    {"restart", {Kind::Restart}, std::nullopt},
    {"record_toggle", {Kind::RecordToggle}, 0x5F},
    {"track_mute", {Kind::TrackMute}, std::nullopt},
    {"track_solo", {Kind::TrackSolo}, std::nullopt},
    {"track_arm", {Kind::TrackArm}, std::nullopt},
    {"track_prev", {Kind::TrackPrev}, std::nullopt},
    {"track_next", {Kind::TrackNext}, std::nullopt},
    {"redo", {Kind::Redo}, std::nullopt},
    {"f1", note(0x36), 0x36},
    {"f2", note(0x37), 0x37},
    {"f3", note(0x38), 0x38},
    {"f4", note(0x39), 0x39},
    {"f5", note(0x3A), 0x3A},
    {"f6", note(0x3B), 0x3B},
    {"f7", note(0x3C), 0x3C},
    {"f8", note(0x3D), 0x3D},
    {"play", note(0x5E), 0x5E},
    {"stop", note(0x5D), 0x5D},
    {"record", note(0x5F), 0x5F},
    {"rewind", note(0x5B), 0x5B},
    {"forward", note(0x5C), 0x5C},
    {"cycle", note(0x56), 0x56},
    {"click", note(0x59), 0x59},
    {"solo", note(0x5A), 0x5A},
    {"marker", note(0x54), 0x54},
    {"nudge", note(0x55), 0x55},
    {"drop", note(0x57), 0x57},
    {"replace", note(0x58), 0x58},
    {"save", note(0x50), 0x50},
    {"undo", note(0x51), 0x51},
    {"cancel", note(0x52), 0x52},
    {"enter", note(0x53), 0x53},
    {"cursor_up", note(0x60), 0x60},
    {"cursor_down", note(0x61), 0x61},
    {"cursor_left", note(0x62), 0x62},
    {"cursor_right", note(0x63), 0x63},
    {"zoom", note(0x64), 0x64},
    {"scrub", note(0x65), 0x65},
    {"bank_left", note(0x2E), 0x2E},
    {"bank_right", note(0x2F), 0x2F},
    {"channel_left", note(0x30), 0x30},
    {"channel_right", note(0x31), 0x31},
};

TEST(FunctionTable, EveryNameResolvesToItsFunctionAndLed) {
    // Without this count, a name added to the code but not to the table would go unchecked.
    ASSERT_EQ(TABLE.size(), FUNCTION_COUNT);
    for (const auto& row : TABLE) {
        const auto function = function_from_name(row.name);
        ASSERT_TRUE(function.has_value()) << row.name;
        EXPECT_EQ(*function, row.function) << row.name;
        EXPECT_EQ(led_note(*function), row.led) << row.name;
    }
}

TEST(FunctionTable, NamesAreListedInTableOrderAndUnique) {
    const auto& names = function_names();
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        EXPECT_EQ(names[i], TABLE[i].name) << i;
    }
    // Duplicates collapse in the set, so a repeated name leaves it smaller than FUNCTION_COUNT.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), FUNCTION_COUNT);
}

TEST(FunctionTable, MatchIsExactAndCaseSensitive) {
    for (const std::string_view name : {"Play", "play ", " play", "", "PLAY_STOP", "f9"}) {
        EXPECT_EQ(function_from_name(name), std::nullopt) << '"' << name << '"';
    }
    // The explicit length keeps the trailing NUL in the view. A comparison that stopped at the NUL
    // would wrongly find "play".
    EXPECT_EQ(function_from_name(std::string_view("play\0", 5)), std::nullopt);
}

TEST(FunctionTable, PlayAndPlayStopShareTheirLed) {
    EXPECT_EQ(led_note(*function_from_name("play")), 0x5E);
    EXPECT_EQ(led_note(*function_from_name("play_stop")), 0x5E);
    EXPECT_EQ(led_note(*function_from_name("stop")), 0x5D);
    for (const std::string_view name : {"restart", "track_prev", "track_next", "redo"}) {
        EXPECT_EQ(led_note(*function_from_name(name)), std::nullopt) << name;
    }
}

TEST(Tap, PressesAndReleasesOneButton) {
    // The byte already there shows that tap appends. The release is a note-on with velocity 0, not
    // a 0x80 note-off.
    std::vector<std::uint8_t> out{0x01};
    tap(0x5D, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0x90, 0x5D, 0x7F, 0x90, 0x5D, 0x00}));
}

}  // namespace
}  // namespace zembrad::mackie
