// One connection to the controller: a report's whole trip, from its bytes to MIDI
// for the DAW and to the lights and the screen; and the intake of the DAW's
// feedback, which also runs while no controller is connected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "controller/pads.hpp"
#include "diagnostics.hpp"
#include "error.hpp"
#include "feedback.hpp"
#include "mackie.hpp"
#include "mapping.hpp"
#include "output.hpp"
#include "ports.hpp"
#include "surface.hpp"

namespace zembrad {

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
void drain_feedback(ports::FeedbackQueue& main_queue, mapping::Mapper& mapper, ControlPort* mackie_port,
                    SurfaceState& surface, std::vector<mapping::Feedback>& feedback,
                    diagnostics::Diagnostics& diagnostics = diagnostics::run_log(),
                    const ports::Sender& send = ports::send);

// Buffers for send_held, reused from call to call.
struct SendScratch {
    SendScratch();
    std::vector<std::uint8_t> packet;
    std::vector<std::uint8_t> releases;
};

// Sends `bytes` out of `pair`'s source, with the releases that the port still owes
// in front, and keeps the port's Releases: a release of a strike that never went
// out is left out. A source whose buffer is full (a stalled JACK server) is no
// failure: the releases still go in, the rest (pressure, strikes and what else)
// is dropped and counted on `diagnostics`. Any other refusal is returned, and the
// releases it kept back are owed. With no bytes, sends only what is owed.
Result<> send_held(ports::PortPair& pair, std::span<const std::uint8_t> bytes, SendScratch& scratch,
                   const ports::Sender& send = ports::send,
                   diagnostics::Diagnostics& diagnostics = diagnostics::run_log());

class Session {
public:
    using Clock = std::chrono::steady_clock;
    // The screen is redrawn at most this often.
    static constexpr Clock::duration RENDER_INTERVAL = std::chrono::milliseconds(40);

    // A new connection: held pads of the previous one are forgotten (the DAW's
    // levels stay), every light is sent again and the screen is drawn afresh. The
    // run's parts are borrowed for the connection's life; `output` writes to the
    // controller.
    Session(const config::Pads& pads, mapping::Mapper& mapper, ControlPort* control, SurfaceState& surface,
            ports::PortPair& main_pair, output::Output output, ports::Sender send = ports::send,
            diagnostics::Diagnostics& diagnostics = diagnostics::run_log());

    // One pass of the run loop over the bytes of one read (none after a time-out):
    // the report becomes MIDI and goes out, the DAW's feedback comes in, the screen
    // is redrawn when due and what changed goes to the writer thread. An error (a
    // refused send, a failed write) ends the session.
    Result<> pass(std::span<const std::uint8_t> report, Clock::time_point now);

    // The steps of a pass.
    // Decodes one report and hands its events to the trackers and then here, so
    // that this pass's MIDI is gathered in the two output buffers.
    void handle_report(std::span<const std::uint8_t> report);
    // Sends the main port's bytes, then the Mackie Control port's.
    Result<> send_all();
    // drain_feedback with this session's list.
    void take_feedback();
    // Redraws the screen when RENDER_INTERVAL has passed since the last time.
    void refresh_screen(Clock::time_point now);

    // Whatever ends the session: releases every held pad and button towards the
    // DAW, so that no note or button stays held there; says so when that cannot be
    // sent (the port then owes the releases, and a later session or the wait loop
    // sends them).
    void release_all();
    // Ends the connection. With `darken` (the run is stopping) the lights go out and
    // the screen goes blank first, while the surface keeps its state. The writer
    // thread writes what is pending, then ends and closes its handle.
    void finish(bool darken) &&;

    // This pass's MIDI for each port.
    std::span<const std::uint8_t> midi_out() const { return midi_out_; }
    std::span<const std::uint8_t> control_out() const { return control_out_; }

private:
    void handle_pad_events();
    void handle_button_events();

    std::vector<std::uint8_t> midi_out_;
    std::vector<std::uint8_t> control_out_;
    std::vector<controller::ButtonEvent> button_events_;
    std::vector<controller::PadEvent> pad_events_;
    std::vector<mapping::Feedback> feedback_;
    SendScratch send_scratch_;
    std::optional<Clock::time_point> last_render_;
    controller::PadTracker pad_tracker_;
    controller::ButtonTracker button_tracker_;
    mapping::Mapper& mapper_;
    ControlPort* control_;
    SurfaceState& surface_;
    ports::PortPair& main_pair_;
    output::Output output_;
    ports::Sender send_;
    diagnostics::Diagnostics& diagnostics_;
};

}  // namespace zembrad
