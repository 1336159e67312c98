// A screen redraw: the layout drawn from scratch, then merged into the live display.
// Budget: under 50 us per redraw; an unchanged screen marks no band dirty.
#include <benchmark/benchmark.h>

#include "ui.hpp"

namespace {

using zembrad::ui::UiState;

UiState busy_state() {
    UiState state(10);
    state.status = "NOTE REPEAT";
    state.last_note = 51;
    for (std::size_t slot = 0; slot < 16; ++slot) {
        state.pad_pressure[slot] = static_cast<std::uint16_t>(slot * 250);
        state.pad_feedback[slot] = slot % 3 == 0 ? 100 : 0;
    }
    state.pad_pressed[6] = true;
    return state;
}

void BM_Render(benchmark::State& bench) {
    const UiState state = busy_state();
    for (auto _ : bench) {
        auto display = zembrad::ui::render(state);
        benchmark::DoNotOptimize(display);
    }
}
BENCHMARK(BM_Render);

// The steady state on stage: nothing changed since the last redraw.
void BM_RedrawUnchanged(benchmark::State& bench) {
    const UiState state = busy_state();
    controller::Display live = zembrad::ui::render(state);
    live.take_reports();
    for (auto _ : bench) {
        live.copy_from(zembrad::ui::render(state));
        benchmark::DoNotOptimize(live);
    }
    if (live.is_dirty()) bench.SkipWithError("an unchanged screen marked a band dirty");
}
BENCHMARK(BM_RedrawUnchanged);

// A pad being played: pressure, meter and status change on every redraw.
void BM_RedrawChanging(benchmark::State& bench) {
    UiState state = busy_state();
    controller::Display live;
    unsigned step = 0;
    for (auto _ : bench) {
        ++step;
        state.pad_pressure[9] = static_cast<std::uint16_t>((step * 397) % 4096);
        zembrad::ui::set_velocity_status(state, step % 128);
        live.copy_from(zembrad::ui::render(state));
        benchmark::DoNotOptimize(live);
    }
}
BENCHMARK(BM_RedrawChanging);

}  // namespace
