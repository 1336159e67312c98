// Config::parse on files of 10 KiB, 100 KiB and 1 MiB in three shapes, to show
// that loading grows linearly with the file:
// - keys: one key per line in a free table (accepted);
// - one_line: the same keys in one inline table on a single line (accepted);
// - floats: one long array of floats under a key the schema does not know
//   (read whole by the TOML reader, then refused);
// - date_arrays: one unknown key per line holding an array with a date-time,
//   the slowest shape tried (read whole, then refused).
// Each benchmark reports the time per parse and the fitted growth (BigO).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.hpp"

namespace {

using zembrad::config::Config;

// A valid file whose Mackie Control mode is off, so [logic] takes any key.
constexpr std::string_view HEAD = R"([midi]
port_name = "Main"
channel = 1

[pads]
base_note = 36
aftertouch = "poly"
on_threshold = 200
off_threshold = 120
attack_scans = 8
full_scale = 3300
velocity_curve = 2.5
idle_color = [10, 4, 0]
pressed_color = [127, 60, 0]

[encoder]
cc = 14

[buttons]
play = 24

[logic]
enabled = false
)";

std::string keys_text(std::size_t size) {
    std::string text(HEAD);
    text += "[logic.shift_buttons]\n";
    for (std::size_t k = 0; text.size() < size; ++k) text += fmt::format("key_{:07} = \"f1\"\n", k);
    return text;
}

std::string one_line_text(std::size_t size) {
    std::string text(HEAD);
    text += "shift_buttons = {";
    for (std::size_t k = 0; text.size() + 2 < size; ++k) text += fmt::format(" key_{:07} = \"f1\",", k);
    return text + " }\n";
}

std::string floats_text(std::size_t size) {
    std::string text = "extra = [";
    for (std::size_t k = 0; text.size() + 2 < size; ++k) text += fmt::format("{}.5, ", k % 1000);
    return text + "]\n" + std::string(HEAD);
}

std::string date_arrays_text(std::size_t size) {
    std::string text;
    for (std::size_t k = 0; text.size() < size; ++k) text += fmt::format("k{} = [1979-05-27 07:32:00]\n", k);
    return text + std::string(HEAD);
}

template <std::string (*MakeText)(std::size_t), bool Accepted>
void parse(benchmark::State& state) {
    const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
    // Measure the path meant: a shape that fails early would measure nothing.
    if (Config::parse(text).has_value() != Accepted) {
        state.SkipWithError(Accepted ? "the text was refused" : "the text was accepted");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(Config::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
    bench->Complexity(benchmark::oN);
}

BENCHMARK(parse<keys_text, true>)->Name("config_parse/keys")->Apply(sizes);
BENCHMARK(parse<one_line_text, true>)->Name("config_parse/one_line")->Apply(sizes);
BENCHMARK(parse<floats_text, false>)->Name("config_parse/floats")->Apply(sizes);
BENCHMARK(parse<date_arrays_text, false>)->Name("config_parse/date_arrays")->Apply(sizes);

}  // namespace
