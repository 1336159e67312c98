// The whole per-report path of a session: one input report's bytes to the MIDI bytes in
// the session's buffer (parse_input, the trackers, the mapper, the surface bookkeeping).
// Budget: well under 2 us for a report with two pad frames; the hardware sends one
// report every 1.3 ms or so.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "controller/controller.hpp"
#include "controller/pads.hpp"
#include "feedback_queue.hpp"
#include "mapping.hpp"
#include "output.hpp"
#include "ports.hpp"
#include "session.hpp"
#include "surface.hpp"

namespace {

using Report = std::array<std::uint8_t, 65>;
using controller::Frame;
using controller::PAD_COUNT;
using zembrad::config::Config;

// The run's parts that a session borrows, without a MIDI port: the benchmarks only
// gather MIDI, they never send it, so the pair's endpoints are never used.
struct Rig {
    const Config& config = Config::built_in();
    zembrad::mapping::Mapper mapper{config};
    zembrad::SurfaceState surface{config};
    zembrad::ports::PortPair main_pair{0, 0, std::make_shared<zembrad::ports::FeedbackQueue>("Banco")};
    // The writer thread writes nowhere: the benchmarks never submit.
    zembrad::Session session{config.pads,
                             mapper,
                             nullptr,
                             surface,
                             main_pair,
                             zembrad::output::Output::start_with([](std::span<const std::uint8_t>) {
                                 return zembrad::Result<>{};
                             }).value()};

    ~Rig() { std::move(session).finish(false); }
};

// Report 0x20 with two frames, entries in slot order.
Report pad_report(const Frame& first, const Frame& second) {
    Report report{};
    report[0] = 0x20;
    for (std::size_t k = 0; k < 2; ++k) {
        const Frame& frame = k == 0 ? first : second;
        for (std::size_t slot = 0; slot < PAD_COUNT; ++slot) {
            const unsigned word = (slot << 12) | (frame[slot] & 0x0FFFu);
            report[1 + 32 * k + 2 * slot] = static_cast<std::uint8_t>(word & 0xFF);
            report[2 + 32 * k + 2 * slot] = static_cast<std::uint8_t>(word >> 8);
        }
    }
    return report;
}

// A loop of reports: `pads` pads struck in turn, held with a pressure that swells
// (aftertouch), then let go; the rest at rest.
std::vector<Report> playing_reports(std::size_t pads) {
    std::vector<Report> reports;
    for (std::size_t i = 0; i < 512; ++i) {
        std::array<Frame, 2> frames{};
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t scan = 2 * i + k;
            for (std::size_t slot = 0; slot < pads; ++slot) {
                const std::size_t phase = (scan + 37 * slot) % 200;
                frames[k][slot] = phase < 120 ? static_cast<std::uint16_t>(600 + 20 * phase) : 30;
            }
        }
        reports.push_back(pad_report(frames[0], frames[1]));
    }
    return reports;
}

// The minimal path: bytes, decoding, pad tracker, mapper into a reused buffer.
void run_mapper_path(benchmark::State& state, const std::vector<Report>& reports) {
    const Config& config = Config::built_in();
    zembrad::mapping::Mapper mapper(config);
    controller::PadTracker tracker(zembrad::mapping::pad_settings(config.pads));
    std::vector<controller::PadEvent> events;
    events.reserve(64);
    std::vector<std::uint8_t> midi_out;
    midi_out.reserve(64);
    std::size_t next = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        midi_out.clear();
        const auto parsed = controller::parse_input(std::span<const std::uint8_t>(reports[next]));
        if (const auto* pads = std::get_if<controller::PadFrames>(&parsed)) {
            for (const Frame& frame : pads->as_slice()) {
                events.clear();
                tracker.update(frame, events);
                for (const auto& event : events) mapper.pad_event(event, midi_out);
            }
        }
        benchmark::DoNotOptimize(midi_out.data());
        bytes += midi_out.size();
        next = (next + 1) % reports.size();
    }
    state.counters["midi_bytes/report"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

// The session's own handling of a report, as the run loop calls it: the above, plus
// the screen's last note and status and the pad colours.
void run_session_path(benchmark::State& state, const std::vector<Report>& reports) {
    Rig rig;
    std::size_t next = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        rig.session.handle_report(reports[next]);
        benchmark::DoNotOptimize(rig.session.midi_out().data());
        bytes += rig.session.midi_out().size();
        next = (next + 1) % reports.size();
    }
    state.counters["midi_bytes/report"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

// Four pads being played: the usual stage load.
void BM_PadReportToMidi(benchmark::State& state) { run_mapper_path(state, playing_reports(4)); }
BENCHMARK(BM_PadReportToMidi);

void BM_PadReportToMidiSession(benchmark::State& state) { run_session_path(state, playing_reports(4)); }
BENCHMARK(BM_PadReportToMidiSession);

// All 16 pads struck and pressed with changing pressure: the most a report can carry.
void BM_PadReportToMidiSessionAllPads(benchmark::State& state) {
    run_session_path(state, playing_reports(16));
}
BENCHMARK(BM_PadReportToMidiSessionAllPads);

// Nothing touched: what every report costs between notes.
void BM_PadReportToMidiSessionIdle(benchmark::State& state) {
    run_session_path(state, {pad_report(Frame{}, Frame{})});
}
BENCHMARK(BM_PadReportToMidiSessionIdle);

// Button reports: presses, releases and encoder turns through the tracker and the mapper.
void BM_ButtonReportToMidiSession(benchmark::State& state) {
    std::vector<std::array<std::uint8_t, 6>> reports;
    for (std::uint32_t i = 0; i < 256; ++i) {
        const controller::Button button = controller::ALL_BUTTONS[(i / 8) % controller::ALL_BUTTONS.size()];
        const std::uint32_t bits = i % 8 < 3 ? 1u << button.bit() : 0u;
        const auto encoder = static_cast<std::uint8_t>((i / 4) & 0x0F);
        reports.push_back({0x01, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                           static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24),
                           encoder});
    }
    Rig rig;
    std::size_t next = 0;
    for (auto _ : state) {
        rig.session.handle_report(reports[next]);
        benchmark::DoNotOptimize(rig.session.midi_out().data());
        next = (next + 1) % reports.size();
    }
}
BENCHMARK(BM_ButtonReportToMidiSession);

}  // namespace
