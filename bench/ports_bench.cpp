// How long MIDI takes from `send` to the JACK peer (the DAW's side), and what `send`
// itself costs. Runs its own JACK server: jackd --no-realtime --sync -d dummy -r 48000 -p 256.
// Linux only (the build leaves it out on macOS): it measures our CoreMIDI calls on JACK.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jack_peer.hpp"
#include "ports.hpp"

namespace {

using jack_testing::Clock;
using namespace std::chrono_literals;

// One server, client, port pair and connected peer for the whole run.
struct Rig {
    Rig() : server("bench") {
        server.start();
        auto client = zembrad::ports::create_client();
        if (!client) throw std::runtime_error(client.error().message());
        auto created = zembrad::ports::create_pair(*client, "Banco", zembrad::ports::PairKind::Main);
        if (!created) throw std::runtime_error(created.error().message());
        pair = std::move(*created);
        peer = std::make_unique<jack_testing::JackPeer>();
        if (!peer->connect("zembrad:Banco out", peer->input_name()))
            throw std::runtime_error("the peer could not connect");
    }

    jack_testing::JackServer server;
    zembrad::ports::PortPair pair;
    std::unique_ptr<jack_testing::JackPeer> peer;
};

Rig& rig() {
    static Rig instance;
    return instance;
}

constexpr double PERIOD_MS = 1000.0 * jack_testing::JackServer::PERIOD / jack_testing::JackServer::RATE;

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Each iteration sends one Note On at a random point of the JACK period and waits until
// the peer's process cycle has it. The iteration time is that latency.
void BM_SendToPeerLatency(benchmark::State& state) {
    Rig& r = rig();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> offset_us(0, static_cast<int>(PERIOD_MS * 1000));
    const std::vector<std::uint8_t> note{0x90, 0x3C, 0x64};
    std::vector<double> latencies_ms;
    std::vector<double> send_us;
    int wrong = 0;
    r.peer->take(0, 0ms);  // nothing left over from before
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random)));
        const auto sent_at = Clock::now();
        const auto sent = zembrad::ports::send(r.pair.source, note);
        const auto returned_at = Clock::now();
        if (!sent) {
            state.SkipWithError(sent.error().message().c_str());
            break;
        }
        const auto events = r.peer->take(1, 1000ms);
        if (events.size() != 1) {
            // Counted, not timed: JACK loses or repeats nothing in synchronous mode, so
            // anything here is a fault worth seeing in the figures.
            ++wrong;
            state.SetIterationTime(1.0);
            continue;
        }
        const std::chrono::duration<double> latency = events.front().time - sent_at;
        state.SetIterationTime(latency.count());
        latencies_ms.push_back(latency.count() * 1000.0);
        send_us.push_back(std::chrono::duration<double, std::micro>(returned_at - sent_at).count());
    }
    state.counters["not_one_event"] = wrong;
    state.counters["xruns"] = static_cast<double>(r.peer->xruns());
    if (latencies_ms.empty()) return;
    const double median = percentile(latencies_ms, 0.5);
    state.counters["median_ms"] = median;
    state.counters["median_periods"] = median / PERIOD_MS;
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
    state.counters["period_ms"] = PERIOD_MS;
    state.counters["send_call_median_us"] = percentile(send_us, 0.5);
}
BENCHMARK(BM_SendToPeerLatency)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

// The run thread's share: one `send` of a pass's bytes (a Note Off and a channel
// pressure), without waiting for JACK. Should JACK fall behind, the wait is not timed.
void BM_SendCall(benchmark::State& state) {
    Rig& r = rig();
    const std::vector<std::uint8_t> pass{0x80, 0x3C, 0x00, 0xD0, 0x00};
    for (auto _ : state) {
        if (!zembrad::ports::send(r.pair.source, pass)) {
            state.PauseTiming();
            std::this_thread::sleep_for(10ms);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_SendCall);

}  // namespace
