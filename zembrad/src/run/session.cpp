/*
 * Turns the controller's reports into MIDI for one or two ports, and the DAW's feedback into
 * lights and screen, one pass at a time. A report fills the two outgoing buffers through the
 * trackers and the mappers, `send_held` sends them, and only then are feedback, screen and output
 * handled. What is held or owed lives in the port pairs and the lights in the surface, so both
 * outlast a session; the wait loop uses `drain_feedback` and `send_held` on them between
 * connections. At the end `release_all` must run before `finish`, which gives the output away.
 */
#include "session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "controller/controller.hpp"
#include "controller/display.hpp"
#include "controller/leds.hpp"
#include "ui.hpp"

namespace zembrad {

namespace {

using diagnostics::Repeated;

// Inherits the call operator of every lambda given, so `std::visit` picks one by the alternative's
// type, and an alternative that no lambda accepts does not compile. With no deduction guide
// written, it relies on C++20 deducing the types of an aggregate.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Both queues add to the one `feedback` list, main port first, and it is applied in order at the
// end: where both set the same light, the Mackie Control value stays. This changes the surface
// alone; sending it to the controller is left to `Session::pass`.
void drain_feedback(ports::FeedbackQueue& main_queue, mapping::Mapper& mapper, ControlPort* mackie_port,
                    SurfaceState& surface, std::vector<mapping::Feedback>& feedback,
                    diagnostics::Diagnostics& diagnostics, const ports::Sender& send) {
    feedback.clear();
    main_queue.drain(FEEDBACK_BYTES_PER_PASS,
                     [&](std::span<const std::uint8_t> bytes) { mapper.feedback(bytes, feedback); });
    diagnostics.dropped(main_queue.port_name(), main_queue.take_dropped());
    if (mackie_port != nullptr) {
        auto& queue = *mackie_port->pair.queue;
        queue.drain(FEEDBACK_BYTES_PER_PASS, [&](std::span<const std::uint8_t> bytes) {
            mackie_port->mackie.feedback(bytes, feedback);
        });
        diagnostics.dropped(queue.port_name(), queue.take_dropped());
        auto& replies = mackie_port->mackie.replies();
        for (auto reply = replies.begin(); reply != replies.end(); ++reply) {
            // A storm of identical queries needs one answer per pass, not one per query.
            const auto same = [&reply](mackie::Reply earlier) { return std::ranges::equal(earlier, *reply); };
            // Compares with the earlier replies only, so A, B, A sends A and B, each at its first
            // place.
            if (std::any_of(replies.begin(), reply, same)) continue;
            // Replies go past `send_held` and leave no trace in `releases`. One that fails is
            // reported and not tried again, because the list is cleared below.
            if (auto sent = send(mackie_port->pair.source, *reply); !sent) {
                diagnostics.line(Repeated::ReplyFailed,
                                 "No se pudo responder al saludo de Mackie Control: {}\n",
                                 sent.error().one_line());
            }
        }
        replies.clear();
    }
    for (const auto& item : feedback) {
        std::visit(
            overloaded{
                [&](const mapping::Feedback::Button& b) { surface.leds.set_button(b.button, b.value); },
                [&](const mapping::Feedback::Pad& p) { surface.set_pad_feedback(p.slot, p.velocity); },
            },
            item.item);
    }
}

SendScratch::SendScratch() {
    // A pass's MIDI and the releases of every pad and button fit without growing.
    packet.reserve(512);
    releases.reserve(512);
}

// Builds one packet, owed releases first and then what `wanted` keeps of `bytes`, and records in
// `releases` what became of it. With empty `bytes` it just tries the owed releases again, which is
// how the wait loop uses it. A full buffer is not an error for the caller, so it does not end a
// session; any other failure is returned.
Result<> send_held(ports::PortPair& pair, std::span<const std::uint8_t> bytes, SendScratch& scratch,
                   const ports::Sender& send, diagnostics::Diagnostics& diagnostics) {
    auto& releases = pair.releases;
    // Must come before `owed()` is read, or releases meant for a lost connection would go out on
    // the new one.
    releases.forget_if_lost(ports::server_losses());
    auto& packet = scratch.packet;
    packet.assign(releases.owed().begin(), releases.owed().end());
    releases.wanted(bytes, packet);
    if (packet.empty()) return {};
    auto sent = send(pair.source, packet);
    if (sent) {
        releases.sent(packet);
        return {};
    }
    if (!ports::is_buffer_full(sent.error())) {
        // Owed releases at the front of the packet are already marked, so they are not stored
        // twice.
        releases.owe(packet);
        return sent;
    }
    // The buffer keeps room for releases alone.
    auto& only_releases = scratch.releases;
    only_releases.clear();
    // With note 36 held, the packet 80 24 00 90 26 64 leaves 80 24 00 to try again and counts 1
    // dropped, the new strike. That strike is never marked as held, so its later release is left
    // out too.
    const std::size_t dropped = releases.releases_among(packet, only_releases);
    if (pair.queue) diagnostics.lost(diagnostics::Lost::Refused, pair.queue->port_name(), dropped);
    if (only_releases.empty()) return {};
    sent = send(pair.source, only_releases);
    if (sent) {
        releases.sent(only_releases);
        return {};
    }
    releases.owe(only_releases);
    // Full even for releases: they wait, owed, for the next pass.
    if (ports::is_buffer_full(sent.error())) return {};
    return sent;
}

Session::Session(const config::Pads& pads, mapping::Mapper& mapper, ControlPort* control,
                 SurfaceState& surface, ports::PortPair& main_pair, output::Output output, ports::Sender send,
                 diagnostics::Diagnostics& diagnostics)
    : pad_tracker_(mapping::pad_settings(pads)),
      mapper_(mapper),
      control_(control),
      surface_(surface),
      main_pair_(main_pair),
      output_(std::move(output)),
      send_(std::move(send)),
      diagnostics_(diagnostics) {
    midi_out_.reserve(64);
    control_out_.reserve(64);
    // The surface is shared by successive sessions, while this session's pad tracker is new: pads
    // left pressed are let go. The light values are kept, with feedback taken while waiting, and
    // marked for sending to the controller just connected.
    surface_.release_pads();
    surface_.leds.mark_dirty();
    surface_.display = controller::Display{};
}

// Runs whole even for the empty report of a read that timed out, so owed releases, feedback and
// the screen move on while nobody touches the controller. A failed send returns before the later
// steps.
Result<> Session::pass(std::span<const std::uint8_t> report, Clock::time_point now) {
    handle_report(report);
    if (auto sent = send_all(); !sent) return sent;
    take_feedback();
    refresh_screen(now);
    output_.submit(surface_.leds, surface_.display);
    if (output_.failed()) return fail("error al escribir en la controladora");
    return {};
}

void Session::handle_report(std::span<const std::uint8_t> report) {
    // Cleared whatever the report turns out to be; otherwise a pass without input would send the
    // previous messages again.
    midi_out_.clear();
    control_out_.clear();
    const auto parsed = controller::parse_input(report);
    if (const auto* buttons = std::get_if<controller::ButtonState>(&parsed)) {
        button_events_.clear();
        button_tracker_.update(buttons->bits, buttons->encoder, button_events_);
        handle_button_events();
    } else if (const auto* frames = std::get_if<controller::PadFrames>(&parsed)) {
        // Frame by frame, so each frame's events go out in the order they happened.
        for (const auto& frame : frames->as_slice()) {
            // The handler walks the whole list, so events left from the frame before would be
            // mapped twice.
            pad_events_.clear();
            pad_tracker_.update(frame, pad_events_);
            handle_pad_events();
        }
    }
}

void Session::handle_pad_events() {
    for (const auto& event : pad_events_) {
        // Every kind of event goes to the mapper, pressure included; the switch below only updates
        // screen and pad state.
        mapper_.pad_event(event, midi_out_);
        switch (event.kind) {
            case controller::PadEvent::Kind::Hit:
                surface_.ui.last_note = mapper_.note_of_slot(event.slot);
                ui::set_velocity_status(surface_.ui, event.value);
                surface_.set_pad_pressed(event.slot, true);
                break;
            case controller::PadEvent::Kind::Release:
                surface_.set_pad_pressed(event.slot, false);
                break;
            case controller::PadEvent::Kind::Pressure:
                break;  // pressure never changes a colour
        }
    }
}

void Session::handle_button_events() {
    // Shift as the report just applied left it, the same for every event of the report.
    const bool shift =
        (button_tracker_.last_bits() & (1u << controller::Button(controller::Button::Shift).bit())) != 0;
    for (const auto& event : button_events_) {
        // Mackie Control has first refusal: an event it takes never reaches the mapper. The screen
        // status below is updated either way.
        const bool taken = control_ != nullptr && control_->mackie.button_event(event, shift, control_out_);
        if (!taken) mapper_.button_event(event, midi_out_);
        std::visit(
            overloaded{
                [&](const controller::Pressed& e) { ui::set_button_status(surface_.ui, e.button); },
                [](const controller::Released&) {},
                [&](const controller::EncoderTurn& e) { ui::set_encoder_status(surface_.ui, e.delta); },
                [&](const controller::UnknownBit& e) {
                    // A faulty controller can send these on every report.
                    diagnostics_.line(Repeated::UnknownButtonBit, "bit de botón desconocido: {} = {}\n",
                                      e.bit, e.pressed);
                },
            },
            event);
    }
}

// The main port goes first. When it fails outright, the Mackie Control port is not tried, so its
// releases are noted as owed here instead.
Result<> Session::send_all() {
    if (auto sent = send_held(main_pair_, midi_out_, send_scratch_, send_, diagnostics_); !sent) {
        // Not sent, yet not forgotten: what they release is owed.
        if (control_ != nullptr) control_->pair.releases.owe(control_out_);
        return sent;
    }
    if (control_ == nullptr) return {};
    // Shown before `send_held` filters it, so the line can include releases that are then left out
    // or messages that are refused.
    if (control_->mackie.debug() && !control_out_.empty()) {
        diagnostics_.say("[debug] botón → DAW {:02x}\n", fmt::join(control_out_, " "));
    }
    return send_held(control_->pair, control_out_, send_scratch_, send_, diagnostics_);
}

void Session::take_feedback() {
    drain_feedback(*main_pair_.queue, mapper_, control_, surface_, feedback_, diagnostics_, send_);
}

void Session::refresh_screen(Clock::time_point now) {
    // The first pass of a session has no earlier render and draws at once.
    if (last_render_ && now - *last_render_ < RENDER_INTERVAL) return;
    surface_.ui.pad_pressure = pad_tracker_.last_raw();
    // Only the bands that changed are marked for sending.
    surface_.display.copy_from(ui::render(surface_.ui));
    last_render_ = now;
}

// Has the trackers make up the missing releases and sends them through the usual handlers, so pad
// states and both ports are settled alike. Both kinds gather in the same buffers and go out in one
// `send_all`. A failure is only reported: the releases stay owed in the port pairs, which the wait
// loop tries again.
void Session::release_all() {
    midi_out_.clear();
    control_out_.clear();
    pad_events_.clear();
    pad_tracker_.release_all(pad_events_);
    handle_pad_events();
    button_events_.clear();
    button_tracker_.release_all(button_events_);
    handle_button_events();
    if (auto sent = send_all(); !sent) {
        diagnostics_.say("No se pudieron soltar las notas activas: {}\n", sent.error().one_line());
    }
}

// Callable only on a session being given up, since `output_` is moved from. Without `darken`, as
// after a failure, no further state is submitted, but the output is still finished.
void Session::finish(bool darken) && {
    if (darken) {
        controller::Leds dark_leds;
        controller::Display dark_display;
        output_.submit(dark_leds, dark_display);
    }
    std::move(output_).finish();
}

}  // namespace zembrad
