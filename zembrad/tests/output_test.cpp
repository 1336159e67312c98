// The output writer thread, driven with a scripted device in place of USB.
#include "output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/display.hpp"
#include "controller/leds.hpp"
#include "in_child.hpp"

namespace {

using namespace zembrad;
using namespace std::chrono_literals;
using controller::Display;
using controller::Leds;
using Bytes = std::vector<std::uint8_t>;

// Records every report written. It can hold a write until released, so reports pile
// up in the output while the thread is busy, and it can fail from a given write on.
class ScriptedDevice {
public:
    output::Writer writer() {
        auto token = std::make_shared<int>(0);
        state_->token = token;
        return [state = state_, token](std::span<const std::uint8_t> report) -> Result<> {
            std::unique_lock lock(state->mutex);
            const bool failing = state->fail_from && state->calls >= *state->fail_from;
            ++state->calls;
            if (failing) return fail("dispositivo desconectado");
            state->written.emplace_back(report.begin(), report.end());
            if (state->hold_next) {
                state->hold_next = false;
                state->held = true;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return !state->held; });
            }
            return {};
        };
    }

    void hold_next_write() {
        std::lock_guard lock(state_->mutex);
        state_->hold_next = true;
    }
    void wait_until_held() {
        std::unique_lock lock(state_->mutex);
        ASSERT_TRUE(state_->changed.wait_for(lock, 5s, [&] { return state_->held; }));
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }
    void fail_from(int call) {
        std::lock_guard lock(state_->mutex);
        state_->fail_from = call;
    }
    std::vector<Bytes> written() const {
        std::lock_guard lock(state_->mutex);
        return state_->written;
    }
    int calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    // Alive exactly as long as the last writer made here is.
    std::weak_ptr<int> writer_token() const {
        std::lock_guard lock(state_->mutex);
        return state_->token;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Bytes> written;
        bool hold_next = false;
        bool held = false;
        std::optional<int> fail_from;
        int calls = 0;
        std::weak_ptr<int> token;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "led" for the LED report, "band N" for a display report.
std::string kind_of(const Bytes& report) {
    if (report.size() == controller::LED_REPORT_SIZE && report[0] == controller::LED_REPORT_ID) return "led";
    if (report.size() == controller::DISPLAY_REPORT_SIZE && report[0] == controller::DISPLAY_REPORT_ID)
        return "band " + std::to_string(report[3] / 2);
    return "?";
}

std::vector<std::string> kinds_of(const std::vector<Bytes>& reports) {
    std::vector<std::string> kinds;
    for (const auto& report : reports) kinds.push_back(kind_of(report));
    return kinds;
}

Bytes led_report(Leds leds) {
    const auto report = leds.take_report();
    return Bytes(report.begin(), report.end());
}

// Surface state with nothing left to send.
struct CleanSurface {
    CleanSurface() {
        leds.take_report();
        display.take_reports();
    }
    Leds leds;
    Display display;
};

// Keeps the thread busy with one LED report, so what is submitted next waits in the output.
void occupy_writer(output::Output& output, ScriptedDevice& device, CleanSurface& surface) {
    device.hold_next_write();
    surface.leds.set_pad_rgb(15, 1, 1, 1);
    output.submit(surface.leds, surface.display);
    device.wait_until_held();
}

TEST(Output, SubmitWithNothingChangedWritesNothing) {
    ScriptedDevice device;
    auto output = output::Output::start_with(device.writer()).value();
    CleanSurface surface;
    output.submit(surface.leds, surface.display);
    output.submit(surface.leds, surface.display);
    std::move(output).finish();
    EXPECT_EQ(device.calls(), 0);
}

TEST(Output, OnlyTheNewestLedReportIsWritten) {
    ScriptedDevice device;
    auto output = output::Output::start_with(device.writer()).value();
    CleanSurface surface;
    occupy_writer(output, device, surface);

    surface.leds.set_pad_rgb(0, 127, 0, 0);
    output.submit(surface.leds, surface.display);
    surface.leds.set_pad_rgb(0, 0, 0, 127);
    const Bytes newest = led_report(surface.leds);
    output.submit(surface.leds, surface.display);
    EXPECT_FALSE(surface.leds.dirty());

    device.release();
    std::move(output).finish();
    const auto written = device.written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], newest);
}

TEST(Output, LedGoesFirstThenTheBandsFromTheTop) {
    ScriptedDevice device;
    auto output = output::Output::start_with(device.writer()).value();
    CleanSurface surface;
    occupy_writer(output, device, surface);

    // Submitted in the opposite order of the priority.
    surface.display.rect(0, 48, 8, 8, true);  // band 3
    output.submit(surface.leds, surface.display);
    surface.display.rect(0, 16, 8, 8, true);  // band 1
    output.submit(surface.leds, surface.display);
    surface.leds.set_pad_rgb(3, 0, 127, 0);
    output.submit(surface.leds, surface.display);
    EXPECT_FALSE(surface.display.is_dirty());

    device.release();
    std::move(output).finish();
    EXPECT_THAT(kinds_of(device.written()), testing::ElementsAre("led", "led", "band 1", "band 3"));
}

TEST(Output, FinishWritesTheAllDarkStateBeforeReturning) {
    ScriptedDevice device;
    auto output = output::Output::start_with(device.writer()).value();
    CleanSurface surface;
    occupy_writer(output, device, surface);

    Leds dark_leds;        // all values 0, marked changed
    Display dark_display;  // blank, every band marked changed
    output.submit(dark_leds, dark_display);
    // Let the writer go only once finish has asked the thread to stop.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        device.release();
    });
    std::move(output).finish();
    releaser.join();

    const auto written = device.written();
    ASSERT_THAT(kinds_of(written),
                testing::ElementsAre("led", "led", "band 0", "band 1", "band 2", "band 3"));
    EXPECT_TRUE(std::all_of(written[1].begin() + 1, written[1].end(), [](std::uint8_t b) { return b == 0; }));
    for (std::size_t i = 2; i < written.size(); ++i)
        EXPECT_TRUE(std::all_of(written[i].begin() + 9, written[i].end(), [](std::uint8_t b) {
            return b == 0;
        })) << kind_of(written[i]);
}

TEST(Output, AFailedWriteSetsFailedAndEndsTheThread) {
    ScriptedDevice device;
    device.fail_from(0);
    auto output = output::Output::start_with(device.writer()).value();
    Leds leds;
    Display display;
    output.submit(leds, display);  // an LED report and four bands
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!output.failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(output.failed());
    // The writer's reason is kept, not dropped.
    const auto failure = output.failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), "dispositivo desconectado");

    leds.mark_dirty();
    output.submit(leds, display);  // kept, but nobody writes it
    std::move(output).finish();
    EXPECT_EQ(device.calls(), 1);
}

TEST(Output, DroppingWithoutFinishWritesWhatIsPendingAndJoins) {
    ScriptedDevice device;
    {
        auto output = output::Output::start_with(device.writer()).value();
        Leds leds;
        Display display;
        output.submit(leds, display);
    }
    // The writer goes with the thread: gone means the thread has ended.
    EXPECT_TRUE(device.writer_token().expired());
    EXPECT_THAT(kinds_of(device.written()),
                testing::ElementsAre("led", "band 0", "band 1", "band 2", "band 3"));
}

}  // namespace

#if defined(__GLIBC__)
namespace zembrad {
namespace {

// A writer thread that the system refuses (a process limit, a pids cgroup) is an
// error for the session to end with, not an abort; the writer, and with it the
// device handle it owns, is let go at once.
TEST(Output, AThreadTheSystemRefusesIsAnErrorAndLetsTheWriterGo) {
    const std::string outcome = fixtures::in_child([] {
        // Every new thread asks for a stack of a tebibyte, which no system grants.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 40);
        if (pthread_setattr_default_np(&huge) != 0) return std::string("no default attributes");
        auto handle = std::make_shared<int>(0);
        std::weak_ptr<int> watched = handle;
        auto started = output::Output::start_with(
            [handle = std::move(handle)](std::span<const std::uint8_t>) { return Result<>{}; });
        if (started) return std::string("started");
        return started.error().one_line() + (watched.expired() ? "" : " (writer kept)");
    });
    EXPECT_EQ(outcome,
              "no se pudo arrancar el hilo de escritura de la controladora: Resource temporarily unavailable "
              "(os error 11)");
}

}  // namespace
}  // namespace zembrad
#endif
