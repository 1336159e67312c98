// The driver itself: the run, the surface state kept across connections, and one
// session per connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <hidapi.h>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "controller/display.hpp"
#include "controller/leds.hpp"
#include "controller/pads.hpp"
#include "diagnostics.hpp"
#include "error.hpp"
#include "mackie.hpp"
#include "mapping.hpp"
#include "output.hpp"
#include "ports.hpp"
#include "ui.hpp"

namespace zembrad {

inline constexpr unsigned short CONTROLLER_VENDOR_ID = 0x17CC;
inline constexpr unsigned short CONTROLLER_PRODUCT_ID = 0x1200;

// What the controller surface should show; lives for the whole run.
struct SurfaceState {
    using PadFlags = std::array<bool, controller::PAD_COUNT>;
    using PadLevels = std::array<std::uint8_t, controller::PAD_COUNT>;

    explicit SurfaceState(const config::Config& config);

    // By slot: the pad is held (from its Hit to its Release), and the level that the
    // DAW last sent for it (0 = none). Both live in `ui`, which the screen is drawn
    // from; each change here repaints the pad by the pad colour rule.
    const PadFlags& pad_pressed() const { return ui.pad_pressed; }
    const PadLevels& pad_feedback() const { return ui.pad_feedback; }
    void set_pad_pressed(std::size_t slot, bool pressed);
    void set_pad_feedback(std::size_t slot, std::uint8_t level);
    // A new connection: no pad is held any more, and every pad is painted again.
    void release_pads();

    ui::UiState ui;
    controller::Display display;
    controller::Leds leds;
    config::Color idle_color;
    config::Color pressed_color;

private:
    // The pad colour rule for one slot, written to `leds`.
    void apply_pad_color(std::size_t slot);
};

// The Mackie Control port pair and the mode's state; present when [logic] is enabled.
struct ControlPort {
    ports::PortPair pair;
    mackie::Mackie mackie;
};

// The most of each port's queue that one call of drain_feedback reads, so a pass
// of the run loop never waits on the DAW however much it sends.
inline constexpr std::size_t FEEDBACK_BYTES_PER_PASS = 2048;

// Takes in what is queued on both ports, up to FEEDBACK_BYTES_PER_PASS each (and
// what a full queue kept of the latest state), answers the Mackie Control
// handshake, applies the resulting feedback to the surface, and reports what the
// queues had to drop.
void drain_feedback(ports::FeedbackQueue& main_queue, mapping::Mapper& mapper, ControlPort* control,
                    SurfaceState& surface, std::vector<mapping::Feedback>& feedback,
                    diagnostics::Diagnostics& diagnostics = diagnostics::run_log());

// One connection to the controller.
class Session {
public:
    Session(mapping::Mapper& mapper, ControlPort* control, SurfaceState& surface, MIDIEndpointRef source,
            output::Output output);

    void handle_pad_events();
    void handle_button_events();
    // Sends the main port's bytes, then the Mackie Control port's.
    Result<> send_all();

    std::vector<std::uint8_t> midi_out;
    std::vector<std::uint8_t> control_out;
    std::vector<controller::ButtonEvent> button_events;
    std::vector<controller::PadEvent> pad_events;
    std::vector<mapping::Feedback> feedback;
    std::chrono::steady_clock::time_point last_render;
    controller::ButtonTracker button_tracker;
    mapping::Mapper& mapper;
    ControlPort* control;
    SurfaceState& surface;
    MIDIEndpointRef source;
    output::Output output;
};

}  // namespace zembrad
