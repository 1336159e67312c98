/*
 * Drives a Mackie object from both sides: button and encoder events go in and Mackie Control
 * messages come out, while DAW bytes pass through a midi::Parser into feedback(), which yields LED
 * items, replies and log lines. The two directions meet in the object's state, since the play,
 * record and select LEDs decide what a later press sends; that is why many tests feed LED bytes
 * before pressing. The fixture keeps the parser and the object between calls, so a message may be
 * split over several feeds. Replies pile up until take_replies() empties the queue.
 */
#include "mackie.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "mapping_fixtures.hpp"

namespace zembrad::mackie {
namespace {

using controller::Button;
using controller::ButtonEvent;
using controller::EncoderTurn;
using controller::Pressed;
using controller::Released;
using fixtures::Bytes;
using mapping::Feedback;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

Feedback led(Button button, std::uint8_t value) { return {Feedback::Button{button, value}}; }

Bytes note_on(std::uint8_t note, std::uint8_t velocity) { return {0x90, note, velocity}; }
// A press and its release in one go. An action that sends this on the press leaves nothing to send
// when the button comes up.
Bytes tapped(std::uint8_t note) { return {0x90, note, 0x7F, 0x90, note, 0x00}; }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// After the 00 00 66 prefix come the model (14) and then the command: 00 here, and 13, 14 and 03
// in the messages below.
const Bytes DEVICE_QUERY{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
const Bytes VERSION_REQUEST{0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7};
const Bytes VERSION_REPLY{0xF0, 0x00, 0x00, 0x66, 0x14, 0x14, 0x56, 0x33, 0x2E, 0x30, 0x30, 0xF7};
const Bytes CONFIRMATION{0xF0, 0x00, 0x00, 0x66, 0x14, 0x03, 'Z', 'E', 'M', 'B', 'R', 'A', 'D', 0xF7};

std::string answered(std::string_view command) {
    return "Mackie Control: el DAW envió la consulta " + std::string(command) + " (modelo 14); respondida.\n";
}
std::string unhandled(std::string_view hex) {
    return "Mackie Control: sysex sin atender: " + std::string(hex) + "\n";
}

// Each test starts from the default configuration; one that needs another calls make() again,
// which also drops the old object's state.
class MackieTest : public ::testing::Test {
protected:
    void SetUp() override { make(fixtures::default_config().logic); }

    // Clears the log and resets the parser along with the object, or old lines and a half-received
    // message would leak into the next expectations. The callback stores strings because a
    // string_view owns nothing.
    void make(const config::Logic& logic, bool debug = false) {
        lines.clear();
        parser.reset();
        mackie = std::make_unique<Mackie>(
            logic, [this](std::string_view line) { lines.emplace_back(line); }, debug);
    }

    // An event that this mode must take; returns what it sent.
    Bytes taken(const ButtonEvent& event, bool shift = false) {
        Bytes out;
        // ASSERT macros need a function that returns void. With EXPECT a refused event is reported
        // and the bytes are still returned.
        EXPECT_TRUE(mackie->button_event(event, shift, out));
        return out;
    }
    // An event that must be left to the mapper, with nothing sent here.
    void passed_on(const ButtonEvent& event, bool shift = false) {
        Bytes out;
        EXPECT_FALSE(mackie->button_event(event, shift, out));
        EXPECT_THAT(out, IsEmpty());
    }

    // The DAW's bytes as the feedback queue hands them on: cut into whole messages,
    // one call each.
    std::vector<Feedback> feed(const Bytes& bytes) {
        std::vector<Feedback> items;
        // The parser is a member, not a local, so a message begun in one feed can end in the next.
        fixtures::each_message(
            parser, bytes, [&](std::span<const std::uint8_t> message) { mackie->feedback(message, items); });
        return items;
    }
    std::vector<Bytes> take_replies() {
        // The replies are copied out first, because clearing the queue ends the life of what it
        // holds.
        std::vector<Bytes> taken;
        for (const auto reply : mackie->replies()) taken.emplace_back(reply.begin(), reply.end());
        mackie->replies().clear();
        return taken;
    }

    // Declared before mackie and so destroyed after it: the object's log callback writes here.
    std::vector<std::string> lines;
    midi::Parser parser;
    std::unique_ptr<Mackie> mackie;
};

// --- construction ------------------------------------------------------------

TEST_F(MackieTest, StartsStoppedWithNothingSelected) {
    EXPECT_FALSE(mackie->playing());
    EXPECT_FALSE(mackie->recording());
    EXPECT_EQ(mackie->selected(), std::nullopt);
    EXPECT_THAT(mackie->replies(), IsEmpty());
}

TEST_F(MackieTest, DefaultLedButtons) {
    // restart has no light of its own, so it shows its shift-layer function: Cycle.
    EXPECT_THAT(feed({0x90, 0x56, 0x7F}), ElementsAre(led(Button::Restart, 127)));
    // erase is undo on the main layer and redo (no light) with Shift.
    EXPECT_THAT(feed({0x90, 0x51, 0x7F}), ElementsAre(led(Button::Erase, 127)));
    // Several messages in one feed give their items in the order of the messages; ElementsAre
    // checks that order too.
    EXPECT_THAT(feed({0x90, 0x5B, 0x7F, 0x90, 0x5C, 0x7F, 0x90, 0x59, 0x7F}),
                ElementsAre(led(Button::StepLeft, 127), led(Button::StepRight, 127), led(Button::Grid, 127)));
    EXPECT_THAT(feed({0x90, 0x36, 0x7F, 0x90, 0x37, 0x7F, 0x90, 0x38, 0x7F}),
                ElementsAre(led(Button::F1, 127), led(Button::F2, 127), led(Button::F3, 127)));
    EXPECT_THAT(feed({0x90, 0x5D, 0x7F, 0x90, 0x39, 0x7F}), IsEmpty());  // Stop and F4 belong to no button
}

TEST_F(MackieTest, MainLayerLightReplacesTheButtonsShiftLayerLight) {
    auto logic = fixtures::default_config().logic;
    // grid has a light on both layers, click (0x59) alone and cycle (0x56) with Shift. The button
    // can show one of them, so 0x56 must yield no item.
    logic.buttons = {{"grid", "click"}};
    logic.shift_buttons = {{"grid", "cycle"}};
    make(logic);
    EXPECT_THAT(feed({0x90, 0x56, 0x7F}), IsEmpty());
    EXPECT_THAT(feed({0x90, 0x59, 0x7F}), ElementsAre(led(Button::Grid, 127)));
}

TEST_F(MackieTest, MainLayerWinsANoteSharedWithTheShiftLayer) {
    auto logic = fixtures::default_config().logic;
    // play and play_stop share LED note 0x5E. Browse has it on the main layer and Group on the
    // shift layer, so Browse alone lights. View has just a shift function and no rival for 0x50,
    // so it still gets its light.
    logic.buttons = {{"browse", "play"}};
    logic.shift_buttons = {{"group", "play_stop"}, {"view", "save"}};
    make(logic);
    EXPECT_THAT(feed({0x90, 0x5E, 0x7F}), ElementsAre(led(Button::Browse, 127)));
    EXPECT_THAT(feed({0x90, 0x50, 0x7F}), ElementsAre(led(Button::View, 127)));
}

// The constructor relies on names checked when the configuration was loaded and ends the process
// on an unknown one. EXPECT_DEATH runs the statement in a child process and matches the text
// against its stderr, so the runner survives.
TEST(MackieDeathTest, UnknownNamesAreAnInternalFault) {
    auto logic = fixtures::default_config().logic;
    logic.buttons["plya"] = "play_stop";
    EXPECT_DEATH({ Mackie mackie(logic, [](std::string_view) {}); }, "validado al cargar la configuración");
    // Back to the defaults, or the bad button name above would cause the second death whatever the
    // shift layer held.
    logic = fixtures::default_config().logic;
    logic.shift_buttons["play"] = "Play";
    EXPECT_DEATH({ Mackie mackie(logic, [](std::string_view) {}); }, "validado al cargar la configuración");
}

// --- button actions ------------------------------------------------------------

TEST_F(MackieTest, PlayStopFollowsThePlayLed) {
    EXPECT_EQ(taken(Pressed{Button::Play}), note_on(0x5E, 0x7F));
    EXPECT_EQ(taken(Released{Button::Play}), note_on(0x5E, 0x00));
    // With the Play LED lit, the same button sends stop (0x5D) instead of play (0x5E).
    feed({0x90, 0x5E, 0x7F});
    EXPECT_EQ(taken(Pressed{Button::Play}), note_on(0x5D, 0x7F));
    EXPECT_EQ(taken(Released{Button::Play}), note_on(0x5D, 0x00));
}

// The release must repeat the note of the press, not work it out again from the current state.
// Otherwise the DAW would see 0x5D released while 0x5E stays held down.
TEST_F(MackieTest, ReleaseSendsExactlyTheNoteThePressLeftSounding) {
    EXPECT_EQ(taken(Pressed{Button::Play}), note_on(0x5E, 0x7F));
    feed({0x90, 0x5E, 0x7F});  // the DAW starts playing while the button is down
    EXPECT_EQ(taken(Released{Button::Play}), note_on(0x5E, 0x00));

    feed({0x90, 0x12, 0x7F, 0x90, 0x1A, 0x7F});
    EXPECT_EQ(taken(Pressed{Button::Mute}), note_on(0x12, 0x7F));
    feed({0x90, 0x1A, 0x00, 0x90, 0x18, 0x7F});  // the selection moves to strip 1
    // Strip 1 is selected by now and its mute note would be 0x10, yet the release still names
    // 0x12.
    EXPECT_EQ(taken(Released{Button::Mute}), note_on(0x12, 0x00));
}

TEST_F(MackieTest, RestartTapsStopAndRestartsPlayback) {
    EXPECT_EQ(taken(Pressed{Button::Restart}), tapped(0x5D));
    EXPECT_THAT(taken(Released{Button::Restart}), IsEmpty());
    feed({0x90, 0x5E, 0x7F});
    // While playing, the press taps stop twice and then play. Three taps of six bytes make the 18
    // bytes checked below.
    const Bytes playing = taken(Pressed{Button::Restart});
    EXPECT_EQ(playing, tapped(0x5D) + tapped(0x5D) + tapped(0x5E));
    EXPECT_EQ(playing.size(), 18u);
    EXPECT_THAT(taken(Released{Button::Restart}), IsEmpty());
}

// Shift is often let go before the button. Choosing the layer again at the release would find
// restart, which holds no note, and 0x56 would stay down.
TEST_F(MackieTest, ShiftLayerNoteIsReleasedAfterShiftIsLetGo) {
    EXPECT_EQ(taken(Pressed{Button::Restart}, true), note_on(0x56, 0x7F));
    EXPECT_EQ(taken(Released{Button::Restart}, false), note_on(0x56, 0x00));
}

TEST_F(MackieTest, ShiftEraseIsRedo) {
    // Redo has no note of its own: it goes out as a tap of undo (0x51) while 0x46 is held. All of
    // it is sent on the press, so the release is empty.
    EXPECT_EQ(taken(Pressed{Button::Erase}, true), note_on(0x46, 0x7F) + tapped(0x51) + note_on(0x46, 0x00));
    EXPECT_THAT(taken(Released{Button::Erase}, true), IsEmpty());
    EXPECT_EQ(taken(Pressed{Button::Erase}, false), note_on(0x51, 0x7F));
    // The opposite order: Shift goes down while the button is held, and the release still ends the
    // undo note instead of turning into redo.
    EXPECT_EQ(taken(Released{Button::Erase}, true), note_on(0x51, 0x00));
}

// A button without an entry in the shift layer falls back to its main function, so holding Shift
// does not silence it.
TEST_F(MackieTest, ShiftKeepsTheMainLayerOfButtonsWithoutAShiftFunction) {
    EXPECT_EQ(taken(Pressed{Button::Play}, true), note_on(0x5E, 0x7F));
    EXPECT_EQ(taken(Released{Button::Play}, true), note_on(0x5E, 0x00));
}

TEST_F(MackieTest, RecordToggleFollowsSteadyRecordLedOnly) {
    EXPECT_EQ(taken(Pressed{Button::Rec}), note_on(0x5F, 0x7F));
    EXPECT_EQ(taken(Released{Button::Rec}), note_on(0x5F, 0x00));
    feed({0x90, 0x5F, 0x01});  // blinking: armed, not recording
    EXPECT_EQ(taken(Pressed{Button::Rec}), note_on(0x5F, 0x7F));
    EXPECT_EQ(taken(Released{Button::Rec}), note_on(0x5F, 0x00));
    feed({0x90, 0x5F, 0x7F});
    // A steady LED (0x7F) means recording, and then the button sends play (0x5E) instead of record
    // (0x5F).
    EXPECT_EQ(taken(Pressed{Button::Rec}), note_on(0x5E, 0x7F));
    EXPECT_EQ(taken(Released{Button::Rec}), note_on(0x5E, 0x00));
}

TEST_F(MackieTest, StripFunctionsActOnTheSelectedStrip) {
    feed({0x90, 0x1A, 0x7F});  // Select of strip 3
    // Strip notes are a base plus the strip's index from 0. Strip 3 has index 2, which gives mute
    // 0x10 + 2 = 0x12, solo 0x08 + 2 = 0x0A and arm 0x00 + 2 = 0x02.
    EXPECT_EQ(taken(Pressed{Button::Mute}), note_on(0x12, 0x7F));
    EXPECT_EQ(taken(Released{Button::Mute}), note_on(0x12, 0x00));
    EXPECT_EQ(taken(Pressed{Button::Solo}), note_on(0x0A, 0x7F));
    EXPECT_EQ(taken(Released{Button::Solo}), note_on(0x0A, 0x00));
    EXPECT_EQ(taken(Pressed{Button::Sampling}), note_on(0x02, 0x7F));
    EXPECT_EQ(taken(Released{Button::Sampling}), note_on(0x02, 0x00));
}

// The event still counts as taken although no strip can receive it; otherwise the mapper would act
// on the same button.
TEST_F(MackieTest, StripFunctionsWithoutSelectionSendNothingButAreTaken) {
    for (const Button button : {Button::Mute, Button::Solo, Button::Sampling}) {
        EXPECT_THAT(taken(Pressed{button}), IsEmpty());
        EXPECT_THAT(taken(Released{button}), IsEmpty());
    }
}

// selected is a strip index from 0 to 7; when it is empty, the press comes with no strip selected.
struct TrackCase {
    std::optional<std::uint8_t> selected;
    Button button;
    Bytes expected;
};

// Adds the parameter to the ordinary fixture, so the cases use the same helpers as the other
// tests.
class TrackStep : public MackieTest, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(TrackStep, SelectsTheNeighbouringStripOrBank) {
    if (const auto strip = GetParam().selected) {
        // Select notes start at 0x18, so index 3 is lit by 0x1B.
        feed({0x90, static_cast<std::uint8_t>(0x18 + *strip), 0x7F});
        ASSERT_EQ(mackie->selected(), strip);
    }
    EXPECT_EQ(taken(Pressed{GetParam().button}), GetParam().expected);
    EXPECT_THAT(taken(Released{GetParam().button}), IsEmpty());
}

// With nothing selected, either direction selects the first strip (0x18). Inside the bank the
// neighbour is selected: index 3 to the right gives 0x18 + 4 = 0x1C. At an edge the bank first
// shifts by one channel and the same edge strip is selected again: index 7 to the right sends
// channel_right (0x31) and then 0x1F.
INSTANTIATE_TEST_SUITE_P(PrevAndNext, TrackStep,
                         ::testing::Values(TrackCase{std::nullopt, Button::NavLeft, tapped(0x18)},
                                           TrackCase{std::nullopt, Button::NavRight, tapped(0x18)},
                                           TrackCase{0, Button::NavLeft, tapped(0x30) + tapped(0x18)},
                                           TrackCase{1, Button::NavLeft, tapped(0x18)},
                                           TrackCase{7, Button::NavLeft, tapped(0x1E)},
                                           TrackCase{0, Button::NavRight, tapped(0x19)},
                                           TrackCase{3, Button::NavRight, tapped(0x1C)},
                                           TrackCase{6, Button::NavRight, tapped(0x1F)},
                                           TrackCase{7, Button::NavRight, tapped(0x31) + tapped(0x1F)}));

// A step is 0x01 to one side and 0x41 to the other. Larger turns are not folded into one bigger
// value: -7 gives seven messages, 21 bytes.
TEST_F(MackieTest, EncoderJogsOneMessagePerStep) {
    EXPECT_EQ(taken(EncoderTurn{2}), (Bytes{0xB0, 0x3C, 0x01, 0xB0, 0x3C, 0x01}));
    EXPECT_EQ(taken(EncoderTurn{-1}), (Bytes{0xB0, 0x3C, 0x41}));
    EXPECT_EQ(taken(EncoderTurn{-7}).size(), 7u * 3);
    EXPECT_EQ(taken(EncoderTurn{8}).size(), 8u * 3);
}

// Switching the jog off must make button_event return false; swallowing the turn would leave the
// encoder dead in the mapper as well.
TEST_F(MackieTest, EncoderWithoutJogIsLeftToTheMapper) {
    auto logic = fixtures::default_config().logic;
    logic.encoder_jog = false;
    make(logic);
    passed_on(EncoderTurn{2});
    passed_on(EncoderTurn{-1});
}

TEST_F(MackieTest, ShiftOnlyButtonWithoutShiftIsLeftToTheMapper) {
    auto logic = fixtures::default_config().logic;
    // Group has no main-layer function here, so the same button belongs to this mode or to the
    // mapper depending on Shift at the press.
    logic.shift_buttons["group"] = "save";
    make(logic);
    passed_on(Pressed{Button::Group});
    passed_on(Released{Button::Group});
    // Pressed without Shift, released with it: still the mapper's.
    passed_on(Pressed{Button::Group});
    passed_on(Released{Button::Group}, true);

    // The press decides the owner: taken here with Shift, its release is taken here too, even
    // though Shift is already up.
    EXPECT_EQ(taken(Pressed{Button::Group}, true), note_on(0x50, 0x7F));
    EXPECT_EQ(taken(Released{Button::Group}, false), note_on(0x50, 0x00));
}

TEST_F(MackieTest, UnlistedButtonsAndUnknownBitsAreLeftToTheMapper) {
    passed_on(Pressed{Button::Browse});
    passed_on(Released{Button::Browse});
    passed_on(Pressed{Button::Shift}, true);
    passed_on(Released{Button::Shift});
    passed_on(controller::UnknownBit{8, true});
    // A release whose press was never taken here.
    passed_on(Released{Button::Play});
}

// The channel is set in config.midi, while make() receives config.logic alone, so the status bytes
// stay 0x90 and 0xB0.
TEST_F(MackieTest, MidiChannelOfTheMainPortChangesNothingHere) {
    auto config = fixtures::default_config();
    config.midi.channel = 5;
    make(config.logic);
    EXPECT_EQ(taken(Pressed{Button::Play}), note_on(0x5E, 0x7F));
    EXPECT_EQ(taken(Released{Button::Play}), note_on(0x5E, 0x00));
    EXPECT_EQ(taken(EncoderTurn{1}), (Bytes{0xB0, 0x3C, 0x01}));
}

// The caller's buffer may already hold bytes of other events, so button_event must not clear it.
TEST_F(MackieTest, OutputIsAppendedNotCleared) {
    Bytes out{0xAA};
    EXPECT_TRUE(mackie->button_event(Pressed{Button::F1}, false, out));
    EXPECT_EQ(out, (Bytes{0xAA, 0x90, 0x36, 0x7F}));
}

// --- handshake -------------------------------------------------------------------

TEST_F(MackieTest, DeviceQueryIsAnsweredWithAHostConnectionQuery) {
    EXPECT_THAT(feed(DEVICE_QUERY), IsEmpty());
    const auto replies = take_replies();
    ASSERT_EQ(replies.size(), 1u);
    const Bytes& reply = replies[0];
    ASSERT_EQ(reply.size(), 18u);
    // The 18 bytes are five of header, command 01, the seven letters, four of challenge and the
    // end byte.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 13),
              (Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x01, 'Z', 'E', 'M', 'B', 'R', 'A', 'D'}));
    // Inside a sysex a byte of 0x80 or more is a status byte and would cut the message short, so
    // the challenge must stay in seven bits.
    for (std::size_t i = 13; i < 17; ++i) {
        EXPECT_LT(reply[i], 0x80) << i;
    }
    EXPECT_EQ(reply[17], 0xF7);
    EXPECT_THAT(lines, ElementsAre(answered("00")));

    // The challenge is fixed.
    feed(DEVICE_QUERY);
    EXPECT_THAT(take_replies(), ElementsAre(reply));
}

// The contents of the host's answer are not compared with the challenge: the command 02 is enough
// to get the confirmation.
TEST_F(MackieTest, HostConnectionReplyIsConfirmedWhateverItCarries) {
    feed({0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 1, 2, 3, 4, 5, 6, 7, 0x7F, 0x7E, 0x00, 0x55, 0xF7});
    EXPECT_THAT(take_replies(), ElementsAre(CONFIRMATION));
    EXPECT_THAT(lines, ElementsAre(answered("02")));
}

TEST_F(MackieTest, VersionRequestIsAnswered) {
    feed(VERSION_REQUEST);
    EXPECT_THAT(take_replies(), ElementsAre(VERSION_REPLY));
    EXPECT_THAT(lines, ElementsAre(answered("13")));
}

// Replies wait across deliveries until the caller takes them: two come from the first feed and one
// from the second, kept in order of arrival.
TEST_F(MackieTest, RepliesQueueInOrder) {
    feed(fixtures::concat({VERSION_REQUEST, DEVICE_QUERY}));
    feed(VERSION_REQUEST);
    const auto replies = take_replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], VERSION_REPLY);
    EXPECT_EQ(replies[1].size(), 18u);
    EXPECT_EQ(replies[2], VERSION_REPLY);
}

// A DAW can send queries as fast as JACK carries them: queueing the replies of a
// whole pass (2 KiB of 7-byte queries) must not touch the heap. This executable
// counts every global allocation.
TEST(MackieStorm, QueueingTheRepliesOfAPassAllocatesNothing) {
    std::size_t lines = 0;
    Mackie mackie(fixtures::default_config().logic, [&lines](std::string_view) { ++lines; });
    // Whole queries that fit in the pass: 2048 / 7 = 292, or 2044 bytes.
    constexpr std::size_t QUERIES_PER_PASS = 2048 / 7;
    Bytes pass;
    for (std::size_t i = 0; i < QUERIES_PER_PASS; ++i)
        pass.insert(pass.end(), DEVICE_QUERY.begin(), DEVICE_QUERY.end());
    std::vector<Feedback> items;
    midi::Parser parser;
    const auto feed = [&](std::span<const std::uint8_t> message) { mackie.feedback(message, items); };
    // One query goes through before counting starts, so allocations made on first use are not held
    // against the passes. It also accounts for the 1 in the line total below.
    fixtures::each_message(parser, DEVICE_QUERY, feed);
    mackie.replies().clear();

    const std::size_t count = counting_new::allocations_during([&] {
        for (int round = 0; round < 10; ++round) {
            fixtures::each_message(parser, pass, feed);
            // Inside the lambda a failed ASSERT leaves just the lambda; the checks after it still
            // run and report.
            ASSERT_EQ(mackie.replies().size(), QUERIES_PER_PASS);
            // Emptied after each pass, so the queue has to hold the replies of one pass, not of
            // all ten.
            mackie.replies().clear();
        }
    });
    EXPECT_EQ(count, 0u);
    // One line from the first query and 10 passes of 292 give 2921: dropping a line to save an
    // allocation would show here.
    EXPECT_EQ(lines, 1 + 10 * QUERIES_PER_PASS);
    EXPECT_THAT(items, IsEmpty());
}

// The partial query waits in the parser, not in the Mackie object, which is handed nothing until
// the end byte arrives.
TEST_F(MackieTest, SplitDeviceQueryIsAnsweredOnceAfterTheSecondDelivery) {
    feed({0xF0, 0x00, 0x00});
    EXPECT_THAT(mackie->replies(), IsEmpty());
    EXPECT_EQ(parser.sysex_size(), 3u);
    feed({0x66, 0x14, 0x00, 0xF7});
    EXPECT_EQ(take_replies().size(), 1u);
    EXPECT_EQ(parser.sysex_size(), 0u);
    EXPECT_THAT(lines, ElementsAre(answered("00")));
}

// Just the model byte differs from a device query (15 for 14). It is logged, but a reply would
// make the DAW take this device for an extender.
TEST_F(MackieTest, ExtenderModelIsNotAnswered) {
    feed({0xF0, 0x00, 0x00, 0x66, 0x15, 0x00, 0xF7});
    EXPECT_THAT(mackie->replies(), IsEmpty());
    EXPECT_THAT(lines, ElementsAre(unhandled("f0 00 00 66 15 00 f7")));
}

TEST_F(MackieTest, UnansweredMessagesAreReported) {
    feed({0xF0, 0x00, 0x00, 0x66, 0x14, 0xF7});        // no command byte
    feed({0xF0, 0x00, 0x00, 0x66, 0x14, 0x0A, 0xF7});  // a command this mode does not answer
    feed({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});        // another manufacturer
    feed({0xF0, 0xF7});
    EXPECT_THAT(mackie->replies(), IsEmpty());
    EXPECT_THAT(lines, ElementsAre(unhandled("f0 00 00 66 14 f7"), unhandled("f0 00 00 66 14 0a f7"),
                                   unhandled("f0 7e 7f 06 01 f7"), unhandled("f0 f7")));
}

TEST_F(MackieTest, LongUnansweredMessageShowsItsFirst24Bytes) {
    Bytes message{0xF0};
    // F0, the 38 data bytes 01 to 26 in hex, and F7 make 40 bytes. The report holds F0 and the
    // next 23, up to 17, with no mark where it was cut.
    for (std::uint8_t i = 1; i < 39; ++i) {
        message.push_back(i);
    }
    message.push_back(0xF7);
    ASSERT_EQ(message.size(), 40u);
    feed(message);
    EXPECT_THAT(lines, ElementsAre(unhandled("f0 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 "
                                             "14 15 16 17")));
}

TEST_F(MackieTest, AtMostTwelveUnansweredReportsInARun) {
    const Bytes extender{0xF0, 0x00, 0x00, 0x66, 0x15, 0x00, 0xF7};
    for (int i = 0; i < 12; ++i) {
        feed(extender);
    }
    EXPECT_EQ(lines.size(), 12u);
    // The thirteenth report is dropped whether it comes through feedback() or through a direct
    // call to log_unhandled().
    feed(extender);
    mackie->log_unhandled(extender);
    EXPECT_EQ(lines.size(), 12u);
    // Answered queries are still answered and reported.
    feed(VERSION_REQUEST);
    EXPECT_EQ(lines.back(), answered("13"));
}

TEST_F(MackieTest, OverlongMessageIsBoundedAndStillExamined) {
    Bytes message{0xF0, 0x00, 0x00, 0x66, 0x14, 0x13};
    message.insert(message.end(), 300, 0x01);
    // Fed one byte at a time so that the bound is checked after each byte, not just once the
    // message is over.
    for (const auto byte : message) {
        feed({byte});
        ASSERT_LE(parser.sysex_size(), midi::SYSEX_LIMIT);
    }
    EXPECT_EQ(parser.sysex_size(), midi::SYSEX_LIMIT);
    feed({0xF7});
    EXPECT_EQ(parser.sysex_size(), 0u);
    // Bytes past the limit are dropped from the tail. The header and command sit at the front, so
    // the message is still recognised and answered.
    EXPECT_THAT(take_replies(), ElementsAre(VERSION_REPLY));
}

TEST_F(MackieTest, OverlongUnansweredMessageIsReportedTruncated) {
    Bytes message{0xF0};
    message.insert(message.end(), 500, 0x33);
    message.push_back(0xF7);
    feed(message);
    std::string hex = "f0";
    // F0 and 23 of the 500 data bytes make the 24 that a report shows.
    for (int i = 0; i < 23; ++i) {
        hex += " 33";
    }
    EXPECT_THAT(lines, ElementsAre(unhandled(hex)));
}

// Real-time bytes may fall between any two others. Without F8, FE and FF this is the header
// followed by command 13, a version request.
TEST_F(MackieTest, RealTimeBytesInsideSysexAreIgnored) {
    feed({0xF0, 0x00, 0xF8, 0x00, 0x66, 0xFE, 0x14, 0x13, 0xFF, 0xF7});
    EXPECT_THAT(take_replies(), ElementsAre(VERSION_REPLY));
}

// The first start byte and its two data bytes vanish without an unhandled report; just the second
// message gets a line.
TEST_F(MackieTest, NewStartByteDiscardsTheMessageUnderWay) {
    feed(fixtures::concat({Bytes{0xF0, 0x01, 0x02}, VERSION_REQUEST}));
    EXPECT_THAT(take_replies(), ElementsAre(VERSION_REPLY));
    EXPECT_THAT(lines, ElementsAre(answered("13")));
}

TEST_F(MackieTest, StatusByteAbandonsSysexAndStartsItsMessage) {
    EXPECT_THAT(feed({0xF0, 0x00, 0x00, 0x90, 0x5E, 0x7F}), ElementsAre(led(Button::Play, 127)));
    EXPECT_TRUE(mackie->playing());
    EXPECT_EQ(parser.sysex_size(), 0u);
    EXPECT_THAT(lines, IsEmpty());
    // The abandoned message is not completed by a later end byte.
    feed({0x66, 0x14, 0x00, 0xF7});
    EXPECT_THAT(mackie->replies(), IsEmpty());
}

TEST_F(MackieTest, SystemCommonByteAbandonsSysexWithoutRunningStatus) {
    feed({0x90, 0x5E, 0x7F});
    // F2 drops the sysex and also ends the running status 0x90, which leaves the last 5E 00 as
    // stray data. Were the status still in force, they would read as the Play LED going off, and
    // playing() below would be false.
    EXPECT_THAT(feed({0xF0, 0x00, 0x00, 0x66, 0xF2, 0x14, 0x00, 0xF7, 0x5E, 0x00}), IsEmpty());
    EXPECT_THAT(mackie->replies(), IsEmpty());
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_TRUE(mackie->playing());
}

// The same probe after a sysex that ends normally: 5E 00 must not be read as a note under the
// earlier 0x90.
TEST_F(MackieTest, CompleteSysexEndsRunningStatus) {
    feed({0x90, 0x5E, 0x7F});
    EXPECT_THAT(feed(fixtures::concat({VERSION_REQUEST, Bytes{0x5E, 0x00}})), IsEmpty());
    EXPECT_TRUE(mackie->playing());
}

TEST_F(MackieTest, LoneEndOfSysexEndsRunningStatus) {
    EXPECT_THAT(feed({0x90, 0x5E, 0x7F, 0xF7, 0x5E, 0x00}), ElementsAre(led(Button::Play, 127)));
    EXPECT_TRUE(mackie->playing());
    // Across deliveries too, and without starting a message of its own.
    EXPECT_THAT(feed({0xF7}), IsEmpty());
    EXPECT_THAT(feed({0x5E, 0x00}), IsEmpty());
    EXPECT_TRUE(mackie->playing());
    EXPECT_EQ(parser.sysex_size(), 0u);
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_THAT(mackie->replies(), IsEmpty());
}

// Mackie::feedback takes one whole message; a query without its end, or bytes that
// hold more or less than one note message, are passed over.
TEST_F(MackieTest, BytesThatAreNotOneWholeMessageDoNothing) {
    // Passed straight to feedback(), because through feed() the parser would hold back the
    // incomplete ones and they would not reach it.
    const Bytes not_one[] = {
        {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00}, {0xF0}, {0x90, 0x5E}, {0x90, 0x5E, 0x7F, 0x5E}, {0x5E, 0x7F},
    };
    for (const auto& bytes : not_one) {
        std::vector<Feedback> items;
        mackie->feedback(bytes, items);
        EXPECT_THAT(items, IsEmpty());
    }
    EXPECT_THAT(mackie->replies(), IsEmpty());
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_FALSE(mackie->playing());
}

// --- LED feedback ------------------------------------------------------------------

TEST_F(MackieTest, PlayLedFollowsNoteOnAndOff) {
    EXPECT_THAT(feed({0x90, 0x5E, 0x7F}), ElementsAre(led(Button::Play, 127)));
    EXPECT_TRUE(mackie->playing());
    EXPECT_THAT(feed({0x90, 0x5E, 0x00}), ElementsAre(led(Button::Play, 0)));
    EXPECT_FALSE(mackie->playing());
    feed({0x90, 0x5E, 0x7F});
    // A note-off turns the light off whatever its velocity; the 0x40 must not be read as an LED
    // value.
    EXPECT_THAT(feed({0x80, 0x5E, 0x40}), ElementsAre(led(Button::Play, 0)));
    EXPECT_FALSE(mackie->playing());
}

// 0x9F is a note-on on channel 16; the channel in the low four bits does not matter for LEDs.
TEST_F(MackieTest, LedsAreReadOnEveryChannel) {
    EXPECT_THAT(feed({0x9F, 0x5E, 0x7F}), ElementsAre(led(Button::Play, 127)));
    EXPECT_TRUE(mackie->playing());
}

TEST_F(MackieTest, BlinkingRecordLightsTheButtonButIsNotRecording) {
    // Velocity 1 reaches the button as a full 127, so the light alone cannot tell blinking from
    // steady; recording() can.
    EXPECT_THAT(feed({0x90, 0x5F, 0x01}), ElementsAre(led(Button::Rec, 127)));
    EXPECT_FALSE(mackie->recording());
    EXPECT_THAT(feed({0x90, 0x5F, 0x7F}), ElementsAre(led(Button::Rec, 127)));
    EXPECT_TRUE(mackie->recording());
    EXPECT_THAT(feed({0x90, 0x5F, 0x01}), ElementsAre(led(Button::Rec, 127)));
    EXPECT_FALSE(mackie->recording());
    EXPECT_THAT(feed({0x80, 0x5F, 0x7F}), ElementsAre(led(Button::Rec, 0)));
}

TEST_F(MackieTest, StripButtonsShowTheSelectedStrip) {
    // Mute of strip 3 is lit before the strip is selected: nothing selected yet, so all dark.
    EXPECT_THAT(feed({0x90, 0x12, 0x7F}),
                UnorderedElementsAre(led(Button::Mute, 0), led(Button::Solo, 0), led(Button::Sampling, 0)));
    EXPECT_EQ(mackie->selected(), std::nullopt);

    // Strip LEDs are remembered while no strip is selected, so selecting strip 3 alone brings up
    // the mute that was lit earlier.
    EXPECT_THAT(feed({0x90, 0x1A, 0x7F}),
                UnorderedElementsAre(led(Button::Mute, 127), led(Button::Solo, 0), led(Button::Sampling, 0)));
    // selected() counts from 0, so strip 3 is 2.
    EXPECT_EQ(mackie->selected(), 2);

    EXPECT_THAT(feed({0x90, 0x02, 0x7F}), UnorderedElementsAre(led(Button::Mute, 127), led(Button::Solo, 0),
                                                               led(Button::Sampling, 127)));
    // A strip LED message that changes nothing still refreshes the buttons.
    EXPECT_THAT(feed({0x90, 0x0F, 0x00}), UnorderedElementsAre(led(Button::Mute, 127), led(Button::Solo, 0),
                                                               led(Button::Sampling, 127)));

    EXPECT_THAT(feed({0x90, 0x1A, 0x00}),
                UnorderedElementsAre(led(Button::Mute, 0), led(Button::Solo, 0), led(Button::Sampling, 0)));
    EXPECT_EQ(mackie->selected(), std::nullopt);
}

TEST_F(MackieTest, ShiftLayerStripFunctionsDoNotShowTheSelectedStrip) {
    // Only main-layer strip functions follow the selected track; a shift-layer one on mute
    // or on another button gets no light from the strip LEDs.
    auto logic = fixtures::default_config().logic;
    logic.shift_buttons = {{"mute", "track_solo"}, {"group", "track_mute"}, {"view", "track_arm"}};
    make(logic);
    // Matches exactly three items in any order; a further item for Group or View would make it
    // fail.
    const auto main_layer_only = [](std::uint8_t mute, std::uint8_t solo, std::uint8_t arm) {
        return UnorderedElementsAre(led(Button::Mute, mute), led(Button::Solo, solo),
                                    led(Button::Sampling, arm));
    };
    // Each of the three strip messages refreshes all three main-layer buttons, which makes nine
    // items.
    EXPECT_THAT(feed({0x90, 0x12, 0x7F, 0x90, 0x0A, 0x7F, 0x90, 0x02, 0x7F}), ::testing::SizeIs(9));
    EXPECT_THAT(feed({0x90, 0x1A, 0x7F}), main_layer_only(127, 127, 127));
    EXPECT_THAT(feed({0x90, 0x12, 0x00}), main_layer_only(0, 127, 127));
    EXPECT_THAT(feed({0x90, 0x1A, 0x00}), main_layer_only(0, 0, 0));
    for (const auto& item : feed({0x90, 0x18, 0x7F})) {
        const auto button = std::get<Feedback::Button>(item.item).button;
        EXPECT_TRUE(button == Button::Mute || button == Button::Solo || button == Button::Sampling)
            << button.name();
    }

    // Their presses still act on the selected strip.
    feed({0x90, 0x18, 0x00, 0x90, 0x1A, 0x7F});
    // Strip 3 is selected, so mute is 0x12. The releases here come without Shift and still end the
    // note of the shift layer.
    EXPECT_EQ(taken(Pressed{Button::Group}, true), note_on(0x12, 0x7F));
    EXPECT_EQ(taken(Released{Button::Group}), note_on(0x12, 0x00));
    // With Shift this button is track_solo, hence 0x0A and not the mute note 0x12.
    EXPECT_EQ(taken(Pressed{Button::Mute}, true), note_on(0x0A, 0x7F));
    EXPECT_EQ(taken(Released{Button::Mute}), note_on(0x0A, 0x00));
}

TEST_F(MackieTest, FirstLitSelectLedIsTheSelectedStrip) {
    // Index 4 (0x1C) lights first and index 1 (0x19) after it. The lowest lit strip wins, not the
    // latest, and index 4 takes over once 0x19 goes dark.
    feed({0x90, 0x1C, 0x7F, 0x90, 0x19, 0x7F});
    EXPECT_EQ(mackie->selected(), 1);
    feed({0x90, 0x19, 0x00});
    EXPECT_EQ(mackie->selected(), 4);
    feed({0x90, 0x1F, 0x01});  // a blinking Select counts as lit
    feed({0x80, 0x1C, 0x00});
    EXPECT_EQ(mackie->selected(), 7);
}

TEST_F(MackieTest, DebugLinesShowNoteMessagesOnly) {
    make(fixtures::default_config().logic, true);
    // Both a note-on and a note-off on another channel are shown, with their bytes as they
    // arrived.
    feed({0x90, 0x5E, 0x7F, 0x85, 0x0A, 0x40});
    EXPECT_THAT(lines, ElementsAre("[debug] DAW → LED  90 5e 7f\n", "[debug] DAW → LED  85 0a 40\n"));

    lines.clear();
    // Two of these messages, B0 and A0, carry 5E 00, the data of a Play LED going off. Reading the
    // data without checking the message type would stop playback, which the last check rules out.
    EXPECT_THAT(feed({0xB0, 0x5E, 0x00, 0xE0, 0x00, 0x40, 0xD0, 0x10, 0xA0, 0x5E, 0x00, 0xC0, 0x5E}),
                IsEmpty());
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_TRUE(mackie->playing());
}

// The play message that prints a line above prints nothing here, since make() leaves debug off
// unless asked.
TEST_F(MackieTest, NoDebugLinesWhenTheSwitchIsOff) {
    feed({0x90, 0x5E, 0x7F});
    EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace zembrad::mackie
