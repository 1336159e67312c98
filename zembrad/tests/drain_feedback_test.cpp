// Feedback intake on the run thread: a bounded amount of work per pass, the DAW's
// last word on the lights, one answer per storm of identical queries, and drops told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/leds.hpp"
#include "diagnostics.hpp"
#include "mapping_fixtures.hpp"
#include "session.hpp"

namespace zembrad {
namespace {

using fixtures::Bytes;
using testing::ElementsAre;

const Bytes DEVICE_QUERY{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
const Bytes VERSION_REQUEST{0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7};
constexpr std::uint8_t BROWSE_CC = 29;  // [buttons] browse
const controller::Button BROWSE = *controller::Button::from_name("browse");
const controller::Button PLAY = *controller::Button::from_name("play");

class DrainFeedback : public testing::Test {
protected:
    void drain() { drain_feedback(*main_queue, mapper, &mackie_port, surface, items, diagnostics); }
    // Passes until both queues are empty.
    void drain_everything() {
        for (int pass = 0; pass < 1000; ++pass) {
            drain();
            if (items.empty() && mackie_port.mackie.replies().empty()) return;
        }
        FAIL() << "the queues never emptied";
    }
    // Whether the lights show `value` on `button`: setting it would change nothing.
    bool shows(controller::Button button, std::uint8_t value) {
        controller::Leds lights = surface.leds;
        controller::Leds with_value = surface.leds;
        with_value.set_button(button, value);
        return lights.take_report() == with_value.take_report();
    }

    config::Config config = fixtures::default_config();
    mapping::Mapper mapper{config};
    SurfaceState surface{config};
    std::shared_ptr<ports::FeedbackQueue> main_queue = std::make_shared<ports::FeedbackQueue>("Mikro");
    // Endpoint 0 was never made: every reply fails to send, which the test counts.
    ControlPort mackie_port{ports::PortPair(0, 0, std::make_shared<ports::FeedbackQueue>("Mikro Control")),
                            mackie::Mackie(config.logic, [](std::string_view) {})};
    std::vector<mapping::Feedback> items;
    std::vector<std::string> lines;
    diagnostics::Diagnostics diagnostics{[this](std::string_view line) { lines.emplace_back(line); },
                                         [] { return diagnostics::RateLimiter::Clock::time_point{}; }};
};

TEST_F(DrainFeedback, OnePassReadsABoundedAmountAndTheLightsEndOnTheLastValue) {
    // Far more than the queue holds: the browse light, over and over, then its last word.
    constexpr int FLOOD = 20000;
    for (int i = 0; i < FLOOD; ++i)
        main_queue->push(Bytes{0xB0, BROWSE_CC, static_cast<std::uint8_t>(i % 100)});
    main_queue->push(Bytes{0xB0, BROWSE_CC, 127});

    drain();
    EXPECT_GT(items.size(), 0u);
    EXPECT_LE(items.size(), FEEDBACK_BYTES_PER_PASS / 3);
    drain_everything();
    EXPECT_TRUE(shows(BROWSE, 127));

    // What the full queue could not keep is told, once, with its count.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith("MIDI: se descartaron "));
    EXPECT_THAT(lines[0],
                testing::EndsWith(" mensajes del DAW en el puerto \"Mikro\" (cola llena); las luces "
                                  "conservan el último valor.\n"));
    const auto told = std::stoul(lines[0].substr(std::string("MIDI: se descartaron ").size()));
    EXPECT_GT(told, FLOOD / 2);
    EXPECT_LT(told, FLOOD);
}

TEST_F(DrainFeedback, AStormOfIdenticalQueriesGetsOneAnswerPerPass) {
    for (int i = 0; i < 200; ++i) mackie_port.pair.queue->push(DEVICE_QUERY);
    mackie_port.pair.queue->push(VERSION_REQUEST);
    mackie_port.pair.queue->push(Bytes{0x90, 0x5E, 0x7F});  // Play LED on

    drain();
    EXPECT_TRUE(shows(PLAY, 127));
    EXPECT_TRUE(mackie_port.mackie.replies().empty());
    // Two distinct answers were sent (and failed): the first failure is told, the
    // second held back for the summary.
    EXPECT_THAT(lines,
                ElementsAre("No se pudo responder al saludo de Mackie Control: CoreMIDI rechazó el envío "
                            "(OSStatus -10834)\n"));
    diagnostics.finish();
    EXPECT_EQ(lines.back(), "No se pudo responder al saludo de Mackie Control: se omitió 1 aviso más.\n");
}

}  // namespace
}  // namespace zembrad
