// Cost of the input path in the controller library: one HID report in, events out.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "controller/buttons.hpp"
#include "controller/controller.hpp"
#include "controller/pads.hpp"

namespace {

using Report = std::array<std::uint8_t, 65>;

// A 0x20 report with two complete frames. Entry order within a frame is free, so the
// second frame lists its slots backwards.
Report pad_report(const controller::Frame& first, const controller::Frame& second) {
    Report report{};
    report[0] = 0x20;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& frame = k == 0 ? first : second;
        for (std::size_t j = 0; j < controller::PAD_COUNT; ++j) {
            const std::size_t slot = k == 0 ? j : controller::PAD_COUNT - 1 - j;
            const unsigned word = (slot << 12) | (frame[slot] & 0x0FFF);
            report[1 + 32 * k + 2 * j] = static_cast<std::uint8_t>(word & 0xFF);
            report[2 + 32 * k + 2 * j] = static_cast<std::uint8_t>(word >> 8);
        }
    }
    return report;
}

// A loop of reports in which four pads are struck, pressed with changing pressure and
// released at different times while the others rest: every tracker state is visited.
std::vector<Report> playing_reports() {
    std::vector<Report> reports;
    constexpr std::size_t REPORTS = 512;
    for (std::size_t i = 0; i < REPORTS; ++i) {
        std::array<controller::Frame, 2> frames{};
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t scan = 2 * i + k;
            for (const std::size_t slot : {0u, 5u, 10u, 15u}) {
                const std::size_t phase = (scan + 37 * slot) % 200;
                // 120 scans down with a slow pressure swell, 80 up.
                frames[k][slot] = phase < 120 ? static_cast<std::uint16_t>(600 + 20 * phase) : 30;
            }
        }
        reports.push_back(pad_report(frames[0], frames[1]));
    }
    return reports;
}

void BM_PadReportToEvents(benchmark::State& state) {
    const std::vector<Report> reports = playing_reports();
    controller::PadTracker tracker{controller::PadSettings{}};
    std::vector<controller::PadEvent> events;
    events.reserve(64);
    std::size_t next = 0;
    std::size_t total_events = 0;
    for (auto _ : state) {
        events.clear();
        const auto parsed = controller::parse_input(reports[next]);
        if (const auto* pads = std::get_if<controller::PadFrames>(&parsed)) {
            for (const controller::Frame& frame : pads->as_slice()) tracker.update(frame, events);
        }
        benchmark::DoNotOptimize(events.data());
        total_events += events.size();
        next = (next + 1) % reports.size();
    }
    state.counters["events/report"] =
        benchmark::Counter(static_cast<double>(total_events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PadReportToEvents);

void BM_PadReportAllIdle(benchmark::State& state) {
    const Report report = pad_report(controller::Frame{}, controller::Frame{});
    controller::PadTracker tracker{controller::PadSettings{}};
    std::vector<controller::PadEvent> events;
    events.reserve(64);
    for (auto _ : state) {
        events.clear();
        const auto parsed = controller::parse_input(report);
        for (const controller::Frame& frame : std::get<controller::PadFrames>(parsed).as_slice()) {
            tracker.update(frame, events);
        }
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_PadReportAllIdle);

// Button reports as they come: mostly unchanged, some presses and releases, encoder turns.
void BM_ButtonReportToEvents(benchmark::State& state) {
    std::vector<std::array<std::uint8_t, 6>> reports;
    for (std::uint32_t i = 0; i < 256; ++i) {
        // A button held for three reports of every eight, shift held for half of the loop.
        const controller::Button button = controller::ALL_BUTTONS[(i / 8) % controller::ALL_BUTTONS.size()];
        const std::uint32_t bits = (i % 8 < 3 ? 1u << button.bit() : 0u) | (i % 32 < 16 ? 1u : 0u);
        const auto encoder = static_cast<std::uint8_t>((i / 4) & 0x0F);
        reports.push_back({0x01, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                           static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24),
                           encoder});
    }
    controller::ButtonTracker tracker;
    std::vector<controller::ButtonEvent> events;
    events.reserve(64);
    std::size_t next = 0;
    std::size_t total_events = 0;
    for (auto _ : state) {
        events.clear();
        const auto parsed = controller::parse_input(reports[next]);
        if (const auto* buttons = std::get_if<controller::ButtonState>(&parsed)) {
            tracker.update(buttons->bits, buttons->encoder, events);
        }
        benchmark::DoNotOptimize(events.data());
        total_events += events.size();
        next = (next + 1) % reports.size();
    }
    state.counters["events/report"] =
        benchmark::Counter(static_cast<double>(total_events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ButtonReportToEvents);

}  // namespace
