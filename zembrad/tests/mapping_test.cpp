/*
 * Pins down, byte for byte, how a Mapper turns pad, button and encoder events into MIDI, and how
 * MIDI coming back becomes Feedback items for pads and buttons. Small builders make events and
 * expected items from pad numbers, and the helpers run them through a Mapper owned by the test,
 * returning what that one call produced. The Mapper remembers channel pressure between calls, so
 * the order of calls within a test is part of what it expects. On the way back the parser holds
 * running status and split messages, while the Mapper sees one whole message at a time. The
 * configurations start from the fixtures' default, altered where a test needs it.
 */
#include "mapping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping_fixtures.hpp"

namespace zembrad::mapping {
namespace {

using controller::Button;
using controller::PadEvent;
using fixtures::Bytes;
using Kind = PadEvent::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pad numbers are what users count; the tracker reports slots.
PadEvent hit(std::uint8_t pad, std::uint8_t velocity) {
    return {Kind::Hit, velocity, controller::pad_number_to_slot(pad)};
}
PadEvent pressure(std::uint8_t pad, std::uint8_t value) {
    return {Kind::Pressure, value, controller::pad_number_to_slot(pad)};
}
PadEvent release(std::uint8_t pad) { return {Kind::Release, 0, controller::pad_number_to_slot(pad)}; }

// The level stays in pad numbers' terms on the outside and slots on the inside, so expected items
// go through the same conversion as the events.
Feedback pad_item(std::uint8_t pad, std::uint8_t velocity) {
    return {Feedback::Pad{controller::pad_number_to_slot(pad), velocity}};
}
Feedback button_item(Button button, std::uint8_t value) { return {Feedback::Button{button, value}}; }

// Applies `change` to a fresh copy of the default, so one test's edits cannot reach another. The
// Mapper must be built from the result, after the edit.
config::Config with(auto change) {
    auto config = fixtures::default_config();
    change(config);
    return config;
}

// The buffer is new on each call but the mapper is the caller's, so a later call shows only its
// own bytes while still depending on the pressures set by earlier ones.
Bytes pad_bytes(Mapper& mapper, const std::vector<PadEvent>& events) {
    Bytes out;
    for (const auto& event : events) {
        mapper.pad_event(event, out);
    }
    return out;
}

// A ButtonEvent is built implicitly from Pressed, Released, EncoderTurn or UnknownBit at the call.
Bytes button_bytes(Mapper& mapper, const controller::ButtonEvent& event) {
    Bytes out;
    mapper.button_event(event, out);
    return out;
}

// The DAW's bytes as the feedback queue hands them on: cut into whole messages by
// `parser`, one call each.
std::vector<Feedback> feedback(Mapper& mapper, midi::Parser& parser, const Bytes& bytes) {
    std::vector<Feedback> items;
    fixtures::each_message(parser, bytes,
                           [&](std::span<const std::uint8_t> message) { mapper.feedback(message, items); });
    return items;
}

// Starts with a fresh parser, so neither running status nor half a message carries over from an
// earlier call. Tests that split a message must use the overload that takes a parser.
std::vector<Feedback> feedback(Mapper& mapper, const Bytes& bytes) {
    midi::Parser parser;
    return feedback(mapper, parser, bytes);
}

// The hand-built configuration of these tests is the built-in one.
TEST(Fixtures, DefaultConfigMatchesTheBuiltInText) {
    const auto parsed = config::Config::parse(config::DEFAULT_CONFIG);
    // Stops here on a parse error, because dereferencing a result without a value below would be
    // undefined.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
    EXPECT_EQ(*parsed, fixtures::default_config());
}

// The pad tracker's own defaults are those of the built-in text, which is their source.
TEST(Defaults, PadTrackerDefaultsAreTheBuiltInTexts) {
    const controller::PadSettings from_text = pad_settings(config::Config::built_in().pads);
    const controller::PadSettings library{};
    // Compared field by field, so a field added to PadSettings is covered only once it gets its
    // own line here.
    EXPECT_EQ(library.velocity_curve, from_text.velocity_curve);
    EXPECT_EQ(library.on_threshold, from_text.on_threshold);
    EXPECT_EQ(library.off_threshold, from_text.off_threshold);
    EXPECT_EQ(library.full_scale, from_text.full_scale);
    EXPECT_EQ(library.attack_scans, from_text.attack_scans);
    EXPECT_EQ(library.aftertouch_step, from_text.aftertouch_step);
    // The fixture's pad settings give no aftertouch step, so this one value is checked against the
    // library's constant.
    EXPECT_EQ(from_text.aftertouch_step, controller::AFTERTOUCH_STEP);
}

// --- colours ---------------------------------------------------------------

TEST(Scale, RoundsEachComponentDown) {
    // The level is out of 127 and the division truncates: 60 * 64 / 127 is 30.2, which gives 30.
    // Below, 4 * 63 / 127 is 1.98 and still gives 1.
    EXPECT_EQ(scale({127, 60, 0}, 64), (Color{64, 30, 0}));
    EXPECT_EQ(scale({127, 60, 0}, 127), (Color{127, 60, 0}));
    EXPECT_EQ(scale({127, 60, 0}, 1), (Color{1, 0, 0}));
    EXPECT_EQ(scale({10, 4, 0}, 127), (Color{10, 4, 0}));
    EXPECT_EQ(scale({10, 4, 0}, 63), (Color{4, 1, 0}));
    EXPECT_EQ(scale({255, 255, 255}, 127), (Color{255, 255, 255}));  // 255 * 127 needs more than 8 bits
    EXPECT_EQ(scale({255, 128, 7}, 0), (Color{0, 0, 0}));
}

// A pressed pad wins over any feedback level. Level 0 means no feedback, so the pad shows its idle
// colour rather than going dark, while a level above 0 scales the pressed colour.
TEST(PadColor, PressedThenFeedbackLevelThenIdle) {
    const Color idle{10, 4, 0};
    const Color pressed{127, 60, 0};
    EXPECT_EQ(pad_color(true, 64, idle, pressed), pressed);
    EXPECT_EQ(pad_color(true, 0, idle, pressed), pressed);
    EXPECT_EQ(pad_color(false, 64, idle, pressed), (Color{64, 30, 0}));
    EXPECT_EQ(pad_color(false, 0, idle, pressed), idle);
}

// --- pads ------------------------------------------------------------------

TEST(MapperPads, HitAndReleaseOfPadOne) {
    Mapper mapper(fixtures::default_config());
    EXPECT_EQ(pad_bytes(mapper, {hit(1, 100)}), (Bytes{0x90, 0x24, 0x64}));
    EXPECT_EQ(pad_bytes(mapper, {release(1)}), (Bytes{0x80, 0x24, 0x00}));
}

// A note on with velocity 0 is read as a note off in MIDI, so a hit must send at least 1. At the
// other end 200 becomes 127; merely dropping bit 7 would give 72.
TEST(MapperPads, VelocityIsClampedToOneThrough127) {
    Mapper mapper(fixtures::default_config());
    EXPECT_EQ(pad_bytes(mapper, {hit(1, 0)}), (Bytes{0x90, 0x24, 0x01}));
    EXPECT_EQ(pad_bytes(mapper, {hit(1, 200)}), (Bytes{0x90, 0x24, 0x7F}));
    EXPECT_EQ(pad_bytes(mapper, {hit(1, 127)}), (Bytes{0x90, 0x24, 0x7F}));
}

// Notes follow the printed pad numbers, not the slot order: pad 1 plays 36 and pad 16 plays 51.
// Slot 0 therefore plays 48, not the base note.
TEST(MapperPads, EverySlotPlaysItsPadNumbersNote) {
    Mapper mapper(fixtures::default_config());
    for (std::uint8_t pad = 1; pad <= 16; ++pad) {
        EXPECT_EQ(pad_bytes(mapper, {hit(pad, 1)}), (Bytes{0x90, static_cast<std::uint8_t>(35 + pad), 0x01}));
    }
    EXPECT_EQ(mapper.note_of_slot(0), 36 + 12);  // slot 0 is the top-left pad, number 13
    EXPECT_EQ(mapper.note_of_slot(15), 36 + 3);  // slot 15 is the bottom-right pad, number 4
}

// Pad 16 plays base note + 15, so 112 is the largest base that keeps all sixteen notes within the
// 7-bit range.
TEST(MapperPads, HighestBaseNoteReaches127) {
    Mapper mapper(with([](auto& c) { c.pads.base_note = 112; }));
    EXPECT_EQ(pad_bytes(mapper, {hit(1, 5), hit(16, 5)}), (Bytes{0x90, 112, 5, 0x90, 127, 5}));
}

TEST(MapperPads, ChannelTenInEveryStatus) {
    Mapper mapper(with([](auto& c) {
        c.midi.channel = 10;
        c.pads.aftertouch = config::Aftertouch::Channel;
    }));
    // Channels count from 1 in the configuration and from 0 in the status byte, so channel 10
    // gives the low nibble 9.
    EXPECT_EQ(mapper.channel(), 9);
    // Channel pressure has a single data byte and names no note. The release sends its note off
    // first, then the pressure falling to 0.
    EXPECT_EQ(pad_bytes(mapper, {hit(1, 100), pressure(1, 20), release(1)}),
              (Bytes{0x99, 0x24, 0x64, 0xD9, 0x14, 0x89, 0x24, 0x00, 0xD9, 0x00}));

    Mapper poly(with([](auto& c) { c.midi.channel = 10; }));
    EXPECT_EQ(pad_bytes(poly, {pressure(1, 20)}), (Bytes{0xA9, 0x24, 0x14}));
    EXPECT_EQ(button_bytes(poly, controller::Pressed{Button::Play}), (Bytes{0xB9, 24, 0x7F}));
}

// The second check shows that pressure is masked, not clamped as velocity is: 0xC0 comes out as
// 0x40, not 0x7F.
TEST(MapperPads, PolyPressureNamesThePadsNote) {
    Mapper mapper(fixtures::default_config());
    EXPECT_EQ(pad_bytes(mapper, {pressure(2, 64)}), (Bytes{0xA0, 0x25, 0x40}));
    // Bit 7 never leaks into a data byte.
    EXPECT_EQ(pad_bytes(mapper, {pressure(2, 0xC0)}), (Bytes{0xA0, 0x25, 0x40}));
}

TEST(MapperPads, ChannelPressureFollowsTheHardestPad) {
    Mapper mapper(with([](auto& c) { c.pads.aftertouch = config::Aftertouch::Channel; }));
    const std::uint8_t a = 1;
    const std::uint8_t b = 2;
    EXPECT_EQ(pad_bytes(mapper, {hit(a, 90), hit(b, 90)}), (Bytes{0x90, 0x24, 90, 0x90, 0x25, 90}));
    EXPECT_EQ(pad_bytes(mapper, {pressure(a, 50)}), (Bytes{0xD0, 0x32}));
    EXPECT_EQ(pad_bytes(mapper, {pressure(b, 80)}), (Bytes{0xD0, 0x50}));
    // Pad 1 rises from 50 to 60 but the maximum is still 80, so nothing is sent. The 60 must be
    // remembered all the same, since it is what the next release falls back to.
    EXPECT_THAT(pad_bytes(mapper, {pressure(a, 60)}), IsEmpty());
    EXPECT_EQ(pad_bytes(mapper, {release(b)}), (Bytes{0x80, 0x25, 0x00, 0xD0, 0x3C}));
    EXPECT_EQ(pad_bytes(mapper, {release(a)}), (Bytes{0x80, 0x24, 0x00, 0xD0, 0x00}));
}

// A message goes out only when the maximum changes. Pad 4 was never pressed, yet its release still
// sends a note off; repeating 70 is silent, and 71 is sent.
TEST(MapperPads, ChannelPressureUnchangedByAReleaseThatIsNotTheMaximum) {
    Mapper mapper(with([](auto& c) { c.pads.aftertouch = config::Aftertouch::Channel; }));
    EXPECT_EQ(pad_bytes(mapper, {pressure(3, 70)}), (Bytes{0xD0, 70}));
    EXPECT_EQ(pad_bytes(mapper, {release(4)}), (Bytes{0x80, 0x27, 0x00}));
    EXPECT_EQ(pad_bytes(mapper, {pressure(3, 70)}), Bytes{});
    EXPECT_EQ(pad_bytes(mapper, {pressure(3, 71)}), (Bytes{0xD0, 71}));
}

TEST(MapperPads, ChannelPressureEndsAtZeroWhateverTheReleaseOrder) {
    // Pads 1, 2 and 3 held at 50, 80 and 30; after each release, the bytes it sends.
    struct Case {
        std::vector<std::uint8_t> order;
        std::vector<Bytes> sent;
    };
    // Each release sends a pressure only if it lowers the maximum. In the order 2, 1, 3 it falls
    // from 80 to 50, 30 and 0, one message each; in the order 1, 3, 2 it stays at 80 until the
    // last release drops it to 0.
    const Case cases[] = {
        {{1, 3, 2}, {{0x80, 0x24, 0x00}, {0x80, 0x26, 0x00}, {0x80, 0x25, 0x00, 0xD0, 0x00}}},
        {{3, 2, 1}, {{0x80, 0x26, 0x00}, {0x80, 0x25, 0x00, 0xD0, 50}, {0x80, 0x24, 0x00, 0xD0, 0x00}}},
        {{2, 1, 3},
         {{0x80, 0x25, 0x00, 0xD0, 50}, {0x80, 0x24, 0x00, 0xD0, 30}, {0x80, 0x26, 0x00, 0xD0, 0x00}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.order));
        // A new mapper for each order, so no pressure is left over from the case before.
        Mapper mapper(with([](auto& c) { c.pads.aftertouch = config::Aftertouch::Channel; }));
        pad_bytes(mapper, {hit(1, 90), hit(2, 90), hit(3, 90)});
        // Pad 3's 30 is below the current 80 and adds no bytes. If this starting state is wrong
        // the expectations below mean nothing, so the test stops here.
        ASSERT_EQ(pad_bytes(mapper, {pressure(1, 50), pressure(2, 80), pressure(3, 30)}),
                  (Bytes{0xD0, 50, 0xD0, 80}));
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            EXPECT_EQ(pad_bytes(mapper, {release(c.order[i])}), c.sent[i])
                << "release of pad " << int{c.order[i]};
        }
    }
}

TEST(MapperPads, AftertouchOffSendsOnlyNotes) {
    Mapper mapper(with([](auto& c) { c.pads.aftertouch = config::Aftertouch::Off; }));
    EXPECT_EQ(pad_bytes(mapper, {hit(5, 40), pressure(5, 90), pressure(5, 10), release(5)}),
              (Bytes{0x90, 0x28, 40, 0x80, 0x28, 0x00}));
}

// The mapper only adds to the end of the buffer, which lets a caller gather the bytes of several
// events in one.
TEST(MapperPads, AppendsWithoutClearingTheBuffer) {
    Mapper mapper(fixtures::default_config());
    Bytes out{0xAA};
    mapper.pad_event(hit(1, 100), out);
    mapper.button_event(controller::Pressed{Button::Play}, out);
    EXPECT_EQ(out, (Bytes{0xAA, 0x90, 0x24, 0x64, 0xB0, 24, 0x7F}));
}

// --- buttons and encoder ---------------------------------------------------

TEST(MapperButtons, PressAndReleaseSendTheirCc) {
    Mapper mapper(fixtures::default_config());
    EXPECT_EQ(button_bytes(mapper, controller::Pressed{Button::Play}), (Bytes{0xB0, 0x18, 0x7F}));
    EXPECT_EQ(button_bytes(mapper, controller::Released{Button::Play}), (Bytes{0xB0, 0x18, 0x00}));
    EXPECT_EQ(button_bytes(mapper, controller::Pressed{Button::Mute}), (Bytes{0xB0, 118, 0x7F}));
    EXPECT_EQ(button_bytes(mapper, controller::Pressed{Button::Scene}), (Bytes{0xB0, 111, 0x7F}));
}

// A button missing from the configuration is a valid setup and stays silent on release as well as
// on press, so a receiver never gets half a pair.
TEST(MapperButtons, ButtonWithoutCcAndUnknownBitsSendNothing) {
    Mapper mapper(with([](auto& c) { c.buttons.erase("play"); }));
    EXPECT_THAT(button_bytes(mapper, controller::Pressed{Button::Play}), IsEmpty());
    EXPECT_THAT(button_bytes(mapper, controller::Released{Button::Play}), IsEmpty());
    EXPECT_THAT(button_bytes(mapper, controller::UnknownBit{9, true}), IsEmpty());
}

// Direction is carried as a 7-bit two's complement step: 0x01 is +1 and 0x7F is -1. The distance
// is the number of three-byte messages, so 8 steps make 24 bytes and a turn of 0 makes none.
TEST(MapperButtons, EncoderSendsOneMessagePerStep) {
    Mapper mapper(fixtures::default_config());
    EXPECT_EQ(button_bytes(mapper, controller::EncoderTurn{3}),
              (Bytes{0xB0, 0x0E, 0x01, 0xB0, 0x0E, 0x01, 0xB0, 0x0E, 0x01}));
    EXPECT_EQ(button_bytes(mapper, controller::EncoderTurn{-2}), (Bytes{0xB0, 0x0E, 0x7F, 0xB0, 0x0E, 0x7F}));
    EXPECT_EQ(button_bytes(mapper, controller::EncoderTurn{8}).size(), 8u * 3);
    EXPECT_EQ(button_bytes(mapper, controller::EncoderTurn{-7}).size(), 7u * 3);
    EXPECT_THAT(button_bytes(mapper, controller::EncoderTurn{0}), IsEmpty());
}

// Controller 0 is a valid number and must not be taken for unset. Channel 16 gives the status
// 0xBF.
TEST(MapperButtons, EncoderCcAndChannelComeFromTheConfiguration) {
    Mapper mapper(with([](auto& c) {
        c.encoder.cc = 0;
        c.midi.channel = 16;
    }));
    EXPECT_EQ(button_bytes(mapper, controller::EncoderTurn{-1}), (Bytes{0xBF, 0x00, 0x7F}));
}

TEST(MapperDeathTest, UnknownButtonNameIsAnInternalFault) {
    // Built outside the death check, so that only the Mapper's constructor can end the process
    // there. The name goes straight into the map, without passing through the configuration
    // parser.
    const auto config = with([](auto& c) { c.buttons["plya"] = 40; });
    EXPECT_DEATH({ Mapper mapper(config); }, "validado al cargar la configuración");
}

// --- feedback --------------------------------------------------------------

struct FeedbackCase {
    // Becomes the suffix of the test's name, so it must be unique in the list and made of letters,
    // digits and underscores.
    std::string name;
    Bytes bytes;
    std::vector<Feedback> expected;
};

class MapperFeedback : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(MapperFeedback, GivesOneItemPerUnderstoodMessage) {
    Mapper mapper(fixtures::default_config());
    EXPECT_EQ(feedback(mapper, GetParam().bytes), GetParam().expected);
}

// The bytes pass through a parser first, so these cases cover both stages. With base note 36,
// notes 36 to 51 reach pads 1 to 16, and 35 and 52 are dropped. Running status lets 0x24 0x00
// repeat the note on, with level 0. A program change has one data byte, so the 0x90 after it must
// start a new message. Controller 0x63 is 99, which no button uses.
INSTANTIATE_TEST_SUITE_P(
    Messages, MapperFeedback,
    ::testing::Values(
        FeedbackCase{"running_status", {0x90, 0x24, 0x7F, 0x24, 0x00}, {pad_item(1, 127), pad_item(1, 0)}},
        FeedbackCase{"any_channel", {0x95, 0x24, 0x40}, {pad_item(1, 0x40)}},
        FeedbackCase{"clock_inside_message", {0x90, 0xF8, 0x24, 0x7F}, {pad_item(1, 127)}},
        FeedbackCase{"sysex_clears_running_status",
                     {0x90, 0x24, 0x7F, 0xF0, 0x7D, 0x01, 0xF7, 0x24, 0x7F},
                     {pad_item(1, 127)}},
        FeedbackCase{"lone_end_of_sysex_clears_running_status",
                     {0x90, 0x24, 0x7F, 0xF7, 0x24, 0x00},
                     {pad_item(1, 127)}},
        FeedbackCase{
            "system_common_clears_running_status", {0x90, 0x24, 0x7F, 0xF6, 0x24, 0x00}, {pad_item(1, 127)}},
        FeedbackCase{"note_off_is_level_zero", {0x80, 0x24, 0x40}, {pad_item(1, 0)}},
        FeedbackCase{"below_and_above_the_pads", {0x90, 35, 0x7F, 0x90, 52, 0x7F}, {}},
        FeedbackCase{"top_pad", {0x90, 51, 0x10}, {pad_item(16, 0x10)}},
        FeedbackCase{"cc_lights_its_button", {0xB0, 0x18, 0x40}, {button_item(Button::Play, 64)}},
        FeedbackCase{"cc_on_other_channel", {0xBC, 118, 0x7F}, {button_item(Button::Mute, 127)}},
        FeedbackCase{"unassigned_cc", {0xB0, 0x63, 0x7F}, {}},
        FeedbackCase{"encoder_cc_lights_nothing", {0xB0, 14, 0x7F}, {}},
        FeedbackCase{"program_change_before_note_on", {0xC0, 0x05, 0x90, 0x24, 0x01}, {pad_item(1, 1)}},
        FeedbackCase{"ignored_kinds", {0xA0, 0x24, 0x10, 0xD0, 0x24, 0xE0, 0x00, 0x40}, {}},
        FeedbackCase{"empty", {}, {}}),
    [](const auto& info) { return info.param.name; });

// Both calls share one parser, which holds 0x90 0x24 until the velocity arrives. The mapper is not
// called for the first delivery.
TEST(MapperFeedbackSplit, MessageSplitAcrossDeliveriesCompletesInTheSecond) {
    Mapper mapper(fixtures::default_config());
    midi::Parser parser;
    EXPECT_THAT(feedback(mapper, parser, {0x90, 0x24}), IsEmpty());
    EXPECT_THAT(feedback(mapper, parser, {0x7F}), ElementsAre(pad_item(1, 127)));
}

// Mapper::feedback takes one whole message; anything else is not one and is passed over.
TEST(MapperFeedbackSplit, BytesThatAreNotOneWholeMessageGiveNothing) {
    Mapper mapper(fixtures::default_config());
    const Bytes not_one[] = {
        {},
        {0x90, 0x24},                    // cut short
        {0x24, 0x7F},                    // no status
        {0x90, 0x24, 0x7F, 0x24},        // more than one message
        {0x90, 0x24, 0x7F, 0x24, 0x00},  // two messages
        {0x90, 0x24, 0x80},              // a status byte as data
        {0xF0, 0x24, 0x7F, 0xF7},        // system exclusive
        {0xF8},                          // real time
    };
    for (const auto& bytes : not_one) {
        std::vector<Feedback> items;
        // Called directly, since the parser would hold back or cut these bytes: the two-message
        // case would reach the mapper as two valid calls.
        mapper.feedback(bytes, items);
        EXPECT_THAT(items, IsEmpty()) << testing::PrintToString(bytes);
    }
    // The same mapper still accepts a whole message, so the rejected fragments left nothing behind
    // that disturbs it.
    std::vector<Feedback> items;
    mapper.feedback(Bytes{0x90, 0x24, 0x7F}, items);
    EXPECT_THAT(items, ElementsAre(pad_item(1, 127)));
}

TEST(MapperFeedbackSplit, EveryNoteReachesTheSlotOfItsPad) {
    Mapper mapper(with([](auto& c) { c.pads.base_note = 112; }));
    for (std::uint8_t pad = 1; pad <= 16; ++pad) {
        // The level equals the pad number, so each pad has its own pair of slot and level. The
        // note runs from 112 to 127.
        const Bytes bytes{0x90, static_cast<std::uint8_t>(111 + pad), pad};
        EXPECT_THAT(feedback(mapper, bytes), ElementsAre(pad_item(pad, pad))) << "pad " << int{pad};
    }
    // One below the base note must be dropped, not wrapped round to some slot.
    EXPECT_THAT(feedback(mapper, {0x90, 111, 0x7F}), IsEmpty());
}

TEST(MapperFeedbackSplit, AppendsWithoutClearingTheList) {
    Mapper mapper(fixtures::default_config());
    // An item already in the list must survive, ahead of the new one, because the feedback helper
    // collects the items of successive messages in one list.
    std::vector<Feedback> items{button_item(Button::Shift, 1)};
    const Bytes bytes{0x90, 0x24, 0x7F};
    mapper.feedback(bytes, items);
    EXPECT_THAT(items, ElementsAre(button_item(Button::Shift, 1), pad_item(1, 127)));
}

}  // namespace
}  // namespace zembrad::mapping
