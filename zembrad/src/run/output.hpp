// The thread that writes the controller's LED and display reports, so that the run
// loop never waits for USB. Only the newest unsent report of each kind is kept.
#pragma once

#include <hidapi.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "controller/display.hpp"
#include "controller/leds.hpp"
#include "error.hpp"

namespace zembrad::output {

// Writes one report to the device.
using Writer = std::function<Result<>(std::span<const std::uint8_t>)>;

// Reports waiting to be written: at most one LED report and one per screen band.
struct Pending {
    std::optional<controller::LedReport> led;
    controller::DisplayReports display;
    bool stop = false;
};

// What the owner and the writer thread share.
struct Shared {
    std::mutex mutex;  // guards `pending`; never held during a write
    std::condition_variable wake;
    Pending pending;
    std::atomic<bool> failed{false};  // set once by the thread when a write fails
    std::optional<Error> failure;     // why; guarded by `mutex`, set before `failed`
};

class Output {
public:
    // Starts the writer thread around `writer`. When the system refuses the thread
    // (a process limit, a pids cgroup), the error says so and `writer` is let go.
    static Result<Output> start_with(Writer writer);
    // Writes with hid_write to `handle`, which the thread owns and closes when it
    // ends; on a refused thread the handle is closed before the error returns.
    static Result<Output> start(hid_device* handle);

    Output(Output&& other) noexcept = default;
    Output& operator=(Output&& other) noexcept;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    // Hands over what changed in `leds` and `display` (clearing their change marks).
    // With nothing changed it costs two flag tests: no lock, no wake-up.
    void submit(controller::Leds& leds, controller::Display& display);
    // Whether a write has failed; the thread has ended then.
    bool failed() const;
    // Why the write failed (hid_write with hidapi's text as cause), once failed() says so.
    std::optional<Error> failure() const;
    // Writes what is pending, ends the thread and joins it.
    void stop();
    // stop, then let go of everything.
    void finish() &&;

private:
    explicit Output(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::optional<std::thread> thread_;
};

}  // namespace zembrad::output
