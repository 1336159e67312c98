// One connection's glue, without JACK or a device: reports in, MIDI out through a
// recording sender, feedback from the queues, the screen and the lights to a
// recording writer.
#include "session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/leds.hpp"
#include "mapping_fixtures.hpp"
#include "ui.hpp"

namespace zembrad {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using testing::ElementsAre;
using testing::IsEmpty;
using Clock = Session::Clock;

constexpr MIDIEndpointRef MAIN_SOURCE = 1;
constexpr MIDIEndpointRef MACKIE_SOURCE = 2;
const Clock::time_point T0{};

struct Sent {
    MIDIEndpointRef source;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
};

// What the writer thread wrote, in order.
struct Written {
    std::mutex mutex;
    std::vector<Bytes> reports;

    std::vector<Bytes> led_reports() {
        std::lock_guard lock(mutex);
        std::vector<Bytes> leds;
        for (const auto& report : reports)
            if (!report.empty() && report[0] == controller::LED_REPORT_ID) leds.push_back(report);
        return leds;
    }
};

// Input report 0x01: the button word and the encoder position.
Bytes buttons(std::initializer_list<controller::Button> down, std::uint8_t encoder = 0) {
    std::uint32_t bits = 0;
    for (const auto button : down) bits |= 1u << button.bit();
    return {0x01,
            static_cast<std::uint8_t>(bits),
            static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24),
            encoder};
}

// Input report 0x20 with two equal frames: `pressure` on `slot`, the other pads at rest.
Bytes pads(std::size_t slot, std::uint16_t pressure) {
    Bytes report(65, 0);
    report[0] = 0x20;
    for (std::size_t frame = 0; frame < 2; ++frame) {
        for (std::size_t s = 0; s < controller::PAD_COUNT; ++s) {
            const unsigned word = (s << 12) | (s == slot ? pressure : 0u);
            report[1 + 32 * frame + 2 * s] = static_cast<std::uint8_t>(word & 0xFF);
            report[2 + 32 * frame + 2 * s] = static_cast<std::uint8_t>(word >> 8);
        }
    }
    return report;
}

class SessionTest : public testing::Test {
protected:
    ~SessionTest() override {
        // The endpoints are stand-ins: nothing may be disposed.
        main_pair.source = 0;
        mackie_port.pair.source = 0;
    }

    // A session as the run makes one, with the Mackie Control port unless `mackie` is false.
    Session& start(bool mackie = true) {
        session.emplace(
            config.pads, mapper, mackie ? &mackie_port : nullptr, surface, main_pair,
            output::Output::start_with([this](std::span<const std::uint8_t> report) {
                std::lock_guard lock(written.mutex);
                written.reports.emplace_back(report.begin(), report.end());
                return Result<>{};
            }).value(),
            [this](MIDIEndpointRef source, std::span<const std::uint8_t> bytes) {
                return send(source, bytes);
            },
            diagnostics);
        return *session;
    }
    // The recording sender. `refuse_main` refuses everything on the main port, as a
    // lost MIDI system does; `main_full` refuses all but lists of releases, as a full
    // buffer of our CoreMIDI layer does (a stalled JACK server).
    Result<> send(MIDIEndpointRef source, std::span<const std::uint8_t> bytes) {
        if (source == MAIN_SOURCE && refuse_main) return fail("rechazado");
        if (source == MAIN_SOURCE && main_full) {
            bool only_releases = true;
            for_each_message(bytes, [&](std::span<const std::uint8_t> m) {
                only_releases = only_releases && m.size() == 3 &&
                                ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0) ||
                                 ((m[0] & 0xF0) == 0xB0 && m[2] == 0));
            });
            if (!only_releases) return std::unexpected(ports::buffer_full_error());
        }
        if (!bytes.empty()) sent.push_back({source, Bytes(bytes.begin(), bytes.end())});
        return {};
    }
    // Passes of `report` until the main port has sent something, at most `limit`.
    void pass_until_sent(const Bytes& report, int limit = 10) {
        const std::size_t before = sent.size();
        for (int i = 0; i < limit && sent.size() == before; ++i) ASSERT_TRUE(session->pass(report, T0));
    }

    // The session ends as the run ends it; afterwards `written` holds everything.
    void end(bool darken) {
        session->release_all();
        std::move(*session).finish(darken);
        session.reset();
    }
    // Whether the lights show `color` on pad `slot`: setting it would change nothing.
    bool shows_pad(std::size_t slot, config::Color color) {
        controller::Leds with_color = surface.leds;
        with_color.set_pad_rgb(slot, color[0], color[1], color[2]);
        controller::Leds lights = surface.leds;
        return lights.take_report() == with_color.take_report();
    }

    config::Config config = fixtures::default_config();
    mapping::Mapper mapper{config};
    SurfaceState surface{config};
    ports::PortPair main_pair = [this] {
        ports::PortPair pair{MAIN_SOURCE, 0, std::make_shared<ports::FeedbackQueue>("Mikro")};
        pair.releases = Releases::main_port(config.encoder.cc);  // as the run makes it
        return pair;
    }();
    ControlPort mackie_port{
        ports::PortPair(MACKIE_SOURCE, 0, std::make_shared<ports::FeedbackQueue>("Mikro Control")),
        mackie::Mackie(config.logic, [this](std::string_view line) { lines.emplace_back(line); })};
    std::vector<std::string> lines;
    diagnostics::Diagnostics diagnostics{[this](std::string_view line) { lines.emplace_back(line); },
                                         [] { return T0; }};
    std::vector<Sent> sent;
    bool refuse_main = false;
    bool main_full = false;
    Written written;
    std::optional<Session> session;
};

TEST_F(SessionTest, AStrikeSoundsItsNotePaintsThePadAndTheEndReleasesIt) {
    start();
    const std::size_t slot = controller::pad_number_to_slot(3);  // note 38 with base note 36
    for (int report = 0; report < 8 && sent.empty(); ++report)
        ASSERT_TRUE(session->pass(pads(slot, 3000), T0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].source, MAIN_SOURCE);
    // The Note On, then the pressure that followed it within the report.
    ASSERT_GE(sent[0].bytes.size(), 3u);
    EXPECT_EQ(Bytes(sent[0].bytes.begin(), sent[0].bytes.begin() + 2), (Bytes{0x90, 38}));
    EXPECT_EQ(surface.ui.last_note, 38);
    EXPECT_EQ(surface.ui.status, "VEL " + std::to_string(sent[0].bytes[2]));
    EXPECT_TRUE(surface.pad_pressed()[slot]);
    EXPECT_TRUE(shows_pad(slot, config.pads.pressed_color));

    sent.clear();
    end(true);
    // The pad is let go of towards the DAW, and on the surface.
    EXPECT_THAT(sent, ElementsAre(Sent{MAIN_SOURCE, {0x80, 38, 0x00}}));
    EXPECT_FALSE(surface.pad_pressed()[slot]);
    EXPECT_TRUE(shows_pad(slot, config.pads.idle_color));
}

TEST_F(SessionTest, ButtonsGoToTheMackieControlModeFirstWithShiftFromTheSameReport) {
    using controller::Button;
    const struct {
        const char* what;
        Bytes report;
        Bytes main;
        Bytes mackie;
    } cases[] = {
        {"a [logic.buttons] button", buttons({Button::Restart}), {}, {0x90, 0x5D, 0x7F, 0x90, 0x5D, 0x00}},
        // Shift itself has a CC and no Mackie Control function; restart takes its shift layer.
        {"pressed together with shift",
         buttons({Button::Shift, Button::Restart}),
         {0xB0, 27, 0x7F},
         {0x90, 0x56, 0x7F}},
        {"a button of [buttons] only", buttons({Button::Browse}), {0xB0, 29, 0x7F}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start().handle_report(c.report);
        EXPECT_EQ(Bytes(session->midi_out().begin(), session->midi_out().end()), c.main);
        EXPECT_EQ(Bytes(session->control_out().begin(), session->control_out().end()), c.mackie);
        end(true);
    }
}

TEST_F(SessionTest, WithoutTheMackieControlPortEveryButtonSendsItsCc) {
    start(false).handle_report(buttons({controller::Button::Restart}));
    EXPECT_EQ(Bytes(session->midi_out().begin(), session->midi_out().end()), (Bytes{0xB0, 20, 0x7F}));
    EXPECT_THAT(session->control_out(), IsEmpty());
}

TEST_F(SessionTest, ARefusedMainSendEndsThePassBeforeTheMackieControlBytes) {
    using controller::Button;
    start();
    ASSERT_TRUE(session->pass(buttons({Button::Browse}), T0));
    ASSERT_THAT(sent, ElementsAre(Sent{MAIN_SOURCE, {0xB0, 29, 0x7F}}));
    sent.clear();
    refuse_main = true;
    const auto passed = session->pass(buttons({Button::Browse, Button::Shift, Button::Restart}), T0);
    ASSERT_FALSE(passed.has_value());
    EXPECT_EQ(passed.error().message(), "rechazado");
    EXPECT_THAT(sent, IsEmpty());

    // Releasing what the DAW holds (browse) fails the same way, and says so; shift
    // and restart never reached it, so nothing of theirs is owed.
    end(false);
    EXPECT_THAT(lines, ElementsAre("No se pudieron soltar las notas activas: rechazado\n"));
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_EQ(Bytes(main_pair.releases.owed().begin(), main_pair.releases.owed().end()),
              (Bytes{0xB0, 29, 0x00}));
    EXPECT_TRUE(mackie_port.pair.releases.owed().empty());
}

TEST_F(SessionTest, WhatASessionCouldNotReleaseGoesOutFirstOnceThePortTakesIt) {
    using controller::Button;
    const std::size_t slot = controller::pad_number_to_slot(1);  // note 36
    const struct {
        const char* what;
        bool next_session;  // else the wait loop sends it
    } cases[] = {{"the next session's first pass", true}, {"the wait loop", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        lines.clear();
        refuse_main = false;
        start();
        pass_until_sent(pads(slot, 3000));
        ASSERT_TRUE(session->pass(buttons({Button::Browse}), T0));
        ASSERT_TRUE(session->pass(buttons({Button::Browse, Button::Play}), T0));  // Mackie's play
        refuse_main = true;
        end(false);  // the main port refuses: its releases are owed
        EXPECT_THAT(lines, ElementsAre(testing::StartsWith("No se pudieron soltar las notas activas")));
        sent.clear();
        refuse_main = false;
        if (c.next_session) {
            start();
            ASSERT_TRUE(session->pass({}, T0));
        } else {
            // As the run's wait loop does it.
            SendScratch scratch;
            const auto recorder = [this](auto source, auto bytes) { return send(source, bytes); };
            ASSERT_TRUE(send_held(main_pair, {}, scratch, recorder, diagnostics));
            ASSERT_TRUE(send_held(mackie_port.pair, {}, scratch, recorder, diagnostics));
        }
        // Mackie's play was not sent either: the main port's refusal ended the pass.
        // All of it now, once and before anything else.
        EXPECT_THAT(sent, ElementsAre(Sent{MAIN_SOURCE, {0x80, 36, 0x00, 0xB0, 29, 0x00}},
                                      Sent{MACKIE_SOURCE, {0x90, 0x5E, 0x00}}));
        EXPECT_TRUE(main_pair.releases.owed().empty());
        EXPECT_FALSE(main_pair.releases.holds_anything());
        EXPECT_FALSE(mackie_port.pair.releases.holds_anything());
        if (c.next_session) {
            ASSERT_TRUE(session->pass({}, T0));
            EXPECT_EQ(sent.size(), 2u);  // sent once only
            end(false);
        }
    }
}

TEST_F(SessionTest, AFullBufferDropsWhatItMustAndStillReleasesEverything) {
    using controller::Button;
    const std::size_t held = controller::pad_number_to_slot(1);     // note 36, sounding
    const std::size_t refused = controller::pad_number_to_slot(2);  // note 37, struck while full
    start();
    pass_until_sent(pads(held, 3000));
    ASSERT_TRUE(session->pass(buttons({Button::Browse}), T0));
    sent.clear();

    main_full = true;
    // The held pad's pressure, a new strike and a new button: dropped, and the session plays on.
    ASSERT_TRUE(session->pass(pads(held, 1500), T0));
    for (int i = 0; i < 10; ++i) {
        Bytes both = pads(refused, 3000);
        const Bytes first = pads(held, 1500);
        for (std::size_t b = 1; b < both.size(); ++b) both[b] |= first[b];
        ASSERT_TRUE(session->pass(both, T0));
    }
    ASSERT_TRUE(session->pass(buttons({Button::Browse, Button::Shift}), T0));
    EXPECT_THAT(sent, IsEmpty());
    // Letting go of everything: the releases of what the DAW holds go out, the
    // refused strike's and shift's do not.
    ASSERT_TRUE(session->pass(buttons({}), T0));
    ASSERT_TRUE(session->pass(pads(0, 0), T0));
    EXPECT_THAT(sent, ElementsAre(Sent{MAIN_SOURCE, {0xB0, 29, 0x00}}, Sent{MAIN_SOURCE, {0x80, 36, 0x00}}));
    EXPECT_FALSE(main_pair.releases.holds_anything());
    // Counted and told once, through the limiter; the rest goes to the next summary.
    // Counted and told once, through the limiter (the first drop was the pressure
    // alone); the rest goes to the next summary.
    EXPECT_THAT(lines,
                ElementsAre("MIDI: se descartó 1 mensaje hacia el DAW en el puerto \"Mikro\" (búfer de "
                            "salida lleno); las notas se sueltan igualmente.\n"));
    sent.clear();
    end(false);
    EXPECT_THAT(sent, IsEmpty());
}

TEST(Releases, OwesOnlyWhatTheDawHoldsAndForgetsItOnlyWhenTheMidiSystemWasLost) {
    Releases releases = Releases::main_port(14);
    // A note, the encoder's relative CC (127 is a step to the left) and a button's CC.
    releases.sent(Bytes{0x90, 36, 100, 0xB0, 14, 0x7F, 0xB0, 29, 0x7F});
    Bytes wanted;
    EXPECT_EQ(releases.wanted(Bytes{0x80, 37, 0x00, 0xA0, 36, 9, 0x80, 36, 0x00}, wanted), 1u);
    EXPECT_EQ(wanted, (Bytes{0xA0, 36, 9, 0x80, 36, 0x00}));  // note 37 never sounded
    // A strike and its release in one packet (two frames of one report) both go;
    // a second release of the same note does not.
    wanted.clear();
    EXPECT_EQ(releases.wanted(Bytes{0x90, 40, 90, 0x80, 40, 0x00, 0x80, 40, 0x00}, wanted), 1u);
    EXPECT_EQ(wanted, (Bytes{0x90, 40, 90, 0x80, 40, 0x00}));
    releases.owe(Bytes{0x80, 36, 0x00, 0xB0, 14, 0x00, 0xB0, 29, 0x00, 0x80, 36, 0x00});
    EXPECT_EQ(Bytes(releases.owed().begin(), releases.owed().end()), (Bytes{0x80, 36, 0x00, 0xB0, 29, 0x00}));
    // A Note On with velocity 0 lets go of the note as well.
    releases.sent(Bytes{0x90, 36, 0x00});
    EXPECT_EQ(Bytes(releases.owed().begin(), releases.owed().end()), (Bytes{0xB0, 29, 0x00}));

    releases.forget_if_lost(0);  // as many losses as before: nothing changes
    EXPECT_TRUE(releases.holds_anything());
    releases.forget_if_lost(1);
    EXPECT_FALSE(releases.holds_anything());
    EXPECT_TRUE(releases.owed().empty());
}

TEST_F(SessionTest, DebugLineShowsWhatGoesToTheMackieControlPort) {
    mackie_port.mackie = mackie::Mackie(config.logic, [](std::string_view) {}, true);
    start();
    ASSERT_TRUE(session->pass(buttons({controller::Button::Play}), T0));
    ASSERT_TRUE(session->pass(buttons({controller::Button::Play, controller::Button::Browse}), T0));
    // Only a pass with bytes for that port has a line; the main port has none.
    EXPECT_THAT(lines, ElementsAre("[debug] botón → DAW 90 5e 7f\n"));
}

TEST_F(SessionTest, FeedbackComesInOnEveryPassAndTheScreenIsRedrawnAtMost25TimesASecond) {
    start();
    const std::size_t slot = controller::pad_number_to_slot(1);
    main_pair.queue->push(Bytes{0x90, 36, 64});
    ASSERT_TRUE(session->pass({}, T0));
    EXPECT_EQ(surface.pad_feedback()[slot], 64);
    EXPECT_TRUE(shows_pad(slot, mapping::scale(config.pads.pressed_color, 64)));
    const std::string first = surface.display.to_ascii();
    EXPECT_EQ(first, ui::render(surface.ui).to_ascii());

    // A new status shows only once 40 ms have passed since the last redraw.
    const struct {
        Clock::duration at;
        bool redrawn;
    } passes[] = {{10ms, false}, {39ms, false}, {40ms, true}};
    ASSERT_TRUE(session->pass(buttons({controller::Button::Browse}), T0));
    ASSERT_EQ(surface.ui.status, "BROWSE");
    for (const auto& p : passes) {
        SCOPED_TRACE(testing::Message() << "pass at " << p.at.count() << " ns");
        ASSERT_TRUE(session->pass({}, T0 + p.at));
        EXPECT_EQ(surface.display.to_ascii() == ui::render(surface.ui).to_ascii(), p.redrawn);
        EXPECT_EQ(surface.display.to_ascii() == first, !p.redrawn);
    }
}

TEST_F(SessionTest, ANewConnectionForgetsHeldPadsAndKeepsTheDawsLevels) {
    surface.set_pad_pressed(0, true);
    surface.set_pad_pressed(5, true);
    surface.set_pad_feedback(5, 127);
    start();
    EXPECT_FALSE(surface.pad_pressed()[0]);
    EXPECT_FALSE(surface.pad_pressed()[5]);
    EXPECT_TRUE(shows_pad(0, config.pads.idle_color));
    EXPECT_TRUE(shows_pad(5, config.pads.pressed_color));  // the DAW's level 127
}

TEST_F(SessionTest, ANewConnectionSendsEveryLightAgainEvenUnchanged) {
    surface.leds.take_report();  // as if the last connection had sent everything
    start();
    ASSERT_TRUE(session->pass({}, T0));
    end(false);
    EXPECT_THAT(written.led_reports(), ElementsAre(testing::SizeIs(controller::LED_REPORT_SIZE)));
}

TEST_F(SessionTest, OnlyAStoppingRunDarkensTheController) {
    const controller::LedReport dark = controller::Leds{}.take_report();
    for (const bool stopping : {true, false}) {
        SCOPED_TRACE(stopping ? "stopping" : "after a session error");
        written.reports.clear();
        start();
        ASSERT_TRUE(session->pass({}, T0));
        end(stopping);
        const auto leds = written.led_reports();
        ASSERT_FALSE(leds.empty());
        EXPECT_EQ(leds.back() == Bytes(dark.begin(), dark.end()), stopping);
    }
}

}  // namespace
}  // namespace zembrad
