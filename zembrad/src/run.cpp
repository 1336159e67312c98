/*
 * Loads the configuration, takes the instance lock and opens the MIDI ports, then alternates
 * between waiting for the controller and running one session per connection. In a session, one
 * thread polls input reports, turns them into MIDI bytes, sends them, takes in the DAW's feedback
 * and submits LEDs and screen to the output. Mapper, surface state and ports outlive a connection,
 * while trackers, byte buffers and output are made anew for each. The order of setup matters: the
 * lock comes before the ports, and the stop hook before the MIDI client. A device or send failure
 * leads back to waiting; a stop ends the run.
 */
#include "run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.hpp"
#include "control.hpp"
#include "controller/controller.hpp"
#include "diagnostics.hpp"
#include "events.hpp"
#include "hid_text.hpp"
#include "platform.hpp"

namespace zembrad {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Also the pace of an idle session: with no report the read gives up after this time, and the pass
// goes on to feedback, drawing and the stop flag.
constexpr auto READ_TIMEOUT_MS = 20;
// The least time between two drawings of the screen, so at most 25 a second.
constexpr auto RENDER_INTERVAL = 40ms;
// The pause between attempts to open the controller, and after a broken session. A stop cuts it
// short.
constexpr auto WAIT_INTERVAL = 1s;

// Diagnostics go out whole and at once (standard error may be a log file that
// somebody is reading while the driver runs), and a failed write loses only its line.
using diagnostics::say;
using diagnostics::Repeated;

// Joins several lambdas into one callable, so std::visit picks the handler by the type of the
// alternative. An alternative that no handler accepts is a compile error.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

SurfaceState::SurfaceState(const config::Config& config)
    : ui(config.midi.channel), idle_color(config.pads.idle_color), pressed_color(config.pads.pressed_color) {
    // Painting reads both colours, so it waits for the constructor's body, when the members are
    // set.
    release_pads();
    leds.mark_dirty();
}

// `slot` indexes the array unchecked and must be below PAD_COUNT. The flag is stored first because
// the repaint reads it back from `ui`.
void SurfaceState::set_pad_pressed(std::size_t slot, bool pressed) {
    ui.pad_pressed[slot] = pressed;
    apply_pad_color(slot);
}

// The level is kept apart from the held flag, so one that arrives while the pad is held is still
// there when the release repaints it.
void SurfaceState::set_pad_feedback(std::size_t slot, std::uint8_t level) {
    ui.pad_feedback[slot] = level;
    apply_pad_color(slot);
}

void SurfaceState::release_pads() {
    ui.pad_pressed.fill(false);
    for (std::size_t slot = 0; slot < controller::PAD_COUNT; ++slot) apply_pad_color(slot);
}

// The colour is worked out afresh from both stored inputs, so pressing and feedback may change in
// either order and end in the same colour.
void SurfaceState::apply_pad_color(std::size_t slot) {
    const auto color =
        mapping::pad_color(ui.pad_pressed[slot], ui.pad_feedback[slot], idle_color, pressed_color);
    leds.set_pad_rgb(slot, color[0], color[1], color[2]);
}

// Both ports append to one list, main port first, and the list is applied in that order: if both
// set the same button, the Mackie Control value is written last. The caller owns `feedback`, which
// is emptied here, so its memory serves again in the next pass.
void drain_feedback(ports::FeedbackQueue& main_queue, mapping::Mapper& mapper, ControlPort* control,
                    SurfaceState& surface, std::vector<mapping::Feedback>& feedback,
                    diagnostics::Diagnostics& diagnostics) {
    feedback.clear();
    main_queue.drain(FEEDBACK_BYTES_PER_PASS,
                     [&](std::span<const std::uint8_t> bytes) { mapper.feedback(bytes, feedback); });
    diagnostics.dropped(main_queue.port_name(), main_queue.take_dropped());
    if (control != nullptr) {
        auto& queue = *control->pair.queue;
        queue.drain(FEEDBACK_BYTES_PER_PASS,
                    [&](std::span<const std::uint8_t> bytes) { control->mackie.feedback(bytes, feedback); });
        diagnostics.dropped(queue.port_name(), queue.take_dropped());
        auto& replies = control->mackie.replies();
        // Each reply is looked up among those before it and skipped if found: A, B, A sends A and
        // B.
        for (auto reply = replies.begin(); reply != replies.end(); ++reply) {
            // A storm of identical queries needs one answer per pass, not one per query.
            if (std::find(replies.begin(), reply, *reply) != reply) continue;
            // A reply that fails is reported and the session goes on, unlike a failure in
            // send_all, which ends it.
            if (auto sent = ports::send(control->pair.source, *reply); !sent) {
                diagnostics.line(Repeated::ReplyFailed,
                                 "No se pudo responder al saludo de Mackie Control: {}\n",
                                 sent.error().one_line());
            }
        }
        // Failed replies go too, so none is tried again in the next pass.
        replies.clear();
    }
    for (const auto& item : feedback) {
        std::visit(overloaded{
                       [&](const mapping::Feedback::Button& b) { surface.leds.set_button(b.button, b.value); },
                       [&](const mapping::Feedback::Pad& p) { surface.set_pad_feedback(p.slot, p.velocity); },
                   },
                   item.item);
    }
}

// `last_render` starts one interval in the past, so the first pass draws the screen without
// waiting.
Session::Session(mapping::Mapper& mapper, ControlPort* control, SurfaceState& surface, MIDIEndpointRef source,
                 output::Output output)
    : last_render(Clock::now() - RENDER_INTERVAL),
      mapper(mapper),
      control(control),
      surface(surface),
      source(source),
      output(std::move(output)) {
    // Room for ordinary passes without allocating; the buffers may still grow beyond it.
    midi_out.reserve(64);
    control_out.reserve(64);
}

// Turns the events in `pad_events` into bytes appended to `midi_out` and updates the surface.
// Nothing is sent here: the caller empties the lists beforehand and calls send_all afterwards.
void Session::handle_pad_events() {
    for (const auto& event : pad_events) {
        mapper.pad_event(event, midi_out);
        switch (event.kind) {
            case controller::PadEvent::Kind::Hit:
                surface.ui.last_note = mapper.note_of_slot(event.slot);
                ui::set_velocity_status(surface.ui, event.value);
                surface.set_pad_pressed(event.slot, true);
                break;
            case controller::PadEvent::Kind::Release:
                surface.set_pad_pressed(event.slot, false);
                break;
            case controller::PadEvent::Kind::Pressure:
                break;  // pressure never changes a colour
        }
    }
}

void Session::handle_button_events() {
    // Shift is read once for the whole batch, so its events share one answer whatever their order
    // in the list. The caller updates the tracker before this.
    const bool shift = (button_tracker.last_bits() & (1u << controller::Button(controller::Button::Shift).bit())) != 0;
    for (const auto& event : button_events) {
        // Mackie Control gets the first choice; the mapper sees the event just when that mode is
        // off or declines it, so one press does not act on both ports. The screen status below
        // changes either way.
        const bool taken = control != nullptr && control->mackie.button_event(event, shift, control_out);
        if (!taken) mapper.button_event(event, midi_out);
        std::visit(overloaded{
                       [&](const controller::Pressed& e) { ui::set_button_status(surface.ui, e.button); },
                       [](const controller::Released&) {},
                       [&](const controller::EncoderTurn& e) { ui::set_encoder_status(surface.ui, e.delta); },
                       [](const controller::UnknownBit& e) {
                           // A faulty controller can send these on every report.
                           diagnostics::run_log().line(Repeated::UnknownButtonBit,
                                                       "bit de botón desconocido: {} = {}\n", e.bit, e.pressed);
                       },
                   },
                   event);
    }
}

// Sends the buffers as they stand and does not empty them; that is the caller's task before the
// next pass. If the main port fails, the control port's bytes are not tried.
Result<> Session::send_all() {
    if (auto sent = ports::send(source, midi_out); !sent) return sent;
    if (control == nullptr) return {};
    // Printed before sending, so the bytes show even if the send fails: 0x90 0x5E 0x7F reads "90
    // 5e 7f".
    if (control->mackie.debug() && !control_out.empty()) {
        say("[debug] botón → DAW {:02x}\n", fmt::join(control_out, " "));
    }
    return ports::send(control->pair.source, control_out);
}

namespace {

// What the connections share. It owns nothing: the referred objects live in run() and must outlast
// it. `control` is null when Mackie Control is off.
struct Run {
    const config::Config& config;
    bool events_enabled;
    events::RunFlag& flag;
    mapping::Mapper& mapper;
    SurfaceState& surface;
    ports::PortPair& main_pair;
    ControlPort* control;

    void wait_and_connect();
    // One connection; `reader` and `writer` were just opened.
    void session(hid_device* reader, hid_device* writer);
};

// Opens the controller twice, one handle for reading on this thread and one for the output, and
// counts it as connected once both are open. If the second fails, the first is closed and the
// attempt starts over after the pause.
void Run::wait_and_connect() {
    std::string last_wait_message;
    std::vector<mapping::Feedback> wait_feedback;
    while (flag.running()) {
        std::string reason;
        hid_device* reader = hid_open(CONTROLLER_VENDOR_ID, CONTROLLER_PRODUCT_ID, nullptr);
        hid_device* writer = nullptr;
        if (reader == nullptr) {
            reason = hid_error_text(nullptr);
        } else {
            writer = hid_open(CONTROLLER_VENDOR_ID, CONTROLLER_PRODUCT_ID, nullptr);
            if (writer == nullptr) {
                // The text is fetched before hid_close, as a further hidapi call may replace it.
                reason = hid_error_text(nullptr);
                hid_close(reader);
                reader = nullptr;
            }
        }

        if (reader == nullptr) {
            // A reason is told when it differs from the last one: A, A, B, A gives three lines,
            // not one per second.
            if (reason != last_wait_message) {
                say("Esperando a la Maschine Mikro MK2: {}\n", reason);
                events::emit(events_enabled, "waiting");
                last_wait_message = std::move(reason);
            }
            // The DAW is still heard without a controller: handshakes get their answer, the queues
            // do not pile up, and the levels are ready for the next connection.
            drain_feedback(*main_pair.queue, mapper, control, surface, wait_feedback);
            diagnostics::run_log().poll();
            flag.sleep_for(WAIT_INTERVAL);
            // Some platforms only notice a newly plugged device after a fresh enumeration.
            hid_free_enumeration(hid_enumerate(0, 0));
            continue;
        }

        say("Maschine Mikro MK2 conectada.\n");
        events::emit(events_enabled, "connected");
        session(reader, writer);
        // Forgotten so that the next wait is announced even if its reason is the same as before.
        last_wait_message.clear();
    }
    // What was held back is told before the end, so no count is lost.
    diagnostics::run_log().finish();
    say("zembrad terminado.\n");
}

// Runs until a stop or a failure, and `failure` tells the two apart afterwards: it stays empty on
// a stop. Both ways release what is held; a stop then darkens the controller, a failure pauses
// before the next attempt. The reader is closed here, the writer is handed to the output.
void Run::session(hid_device* reader, hid_device* writer) {
    // Held pads of the previous connection are forgotten; the DAW's levels survive.
    surface.release_pads();
    // The new connection has been sent nothing yet, while the surface state is older than it. So
    // the LEDs are marked and the display replaced even if no value has changed.
    surface.leds.mark_dirty();
    surface.display = controller::Display{};

    Session session(mapper, control, surface, main_pair.source, output::Output::start(writer));
    controller::PadTracker pad_tracker(mapping::pad_settings(config.pads));
    std::array<std::uint8_t, controller::MAX_REPORT_SIZE> read_buffer{};

    std::optional<Error> failure;
    while (flag.running() && !failure) {
        // Gives the number of bytes read, 0 on a timeout and a negative value on failure. A
        // timeout passes an empty span to the parser, and the rest of the pass still runs.
        const int length =
            hid_read_timeout(reader, read_buffer.data(), read_buffer.size(), READ_TIMEOUT_MS);
        if (length < 0) {
            // Even when a stop came meanwhile: the stop signals never interrupt this
            // thread's reads, so the device itself failed, and it gets no dark state.
            failure = Error("error al leer de la controladora", {hid_error_text(reader)});
            break;
        }
        // send_all leaves its bytes in place, so without this the previous pass would be sent
        // again.
        session.midi_out.clear();
        session.control_out.clear();

        const auto report =
            controller::parse_input(std::span(read_buffer.data(), static_cast<std::size_t>(length)));
        if (const auto* buttons = std::get_if<controller::ButtonState>(&report)) {
            session.button_events.clear();
            session.button_tracker.update(buttons->bits, buttons->encoder, session.button_events);
            session.handle_button_events();
        } else if (const auto* pads = std::get_if<controller::PadFrames>(&report)) {
            // A report may hold several frames. Events are emptied between them so none is handled
            // twice, while `midi_out` gathers the bytes of all frames for one send.
            for (const auto& frame : pads->as_slice()) {
                session.pad_events.clear();
                pad_tracker.update(frame, session.pad_events);
                session.handle_pad_events();
            }
        }

        if (auto sent = session.send_all(); !sent) {
            failure = std::move(sent.error());
            break;
        }

        // Comes after the send, so played notes do not wait for feedback, and before the submit,
        // so new levels show in this same pass.
        drain_feedback(*main_pair.queue, mapper, control, surface, session.feedback);

        const auto now = Clock::now();
        // Checked once per pass: after a drawing at 0 ms, a pass at 30 ms skips it, one at 45 ms
        // draws, and the next is due from 85 ms.
        if (now - session.last_render >= RENDER_INTERVAL) {
            surface.ui.pad_pressure = pad_tracker.last_raw();
            surface.display.copy_from(ui::render(surface.ui));
            session.last_render = now;
        }

        // Submitted in each pass, also when the screen was not redrawn, so pad and button lights
        // do not wait for the drawing interval.
        session.output.submit(surface.leds, surface.display);
        if (session.output.failed()) failure = Error("error al escribir en la controladora");
        diagnostics::run_log().poll();
    }

    // Whatever ended the session, the DAW must not keep a note or a button held.
    session.midi_out.clear();
    // After a failed send the buffers still hold that pass's bytes, which would otherwise go out
    // ahead of the releases.
    session.control_out.clear();
    session.pad_events.clear();
    // The releases take the same path as real events, so the mapper and the surface, which live on
    // into the next connection, also learn that nothing is held.
    pad_tracker.release_all(session.pad_events);
    session.handle_pad_events();
    session.button_events.clear();
    session.button_tracker.release_all(session.button_events);
    session.handle_button_events();
    // Reported and no more: the session is ending, and the output and reader still have to be
    // closed.
    if (auto sent = session.send_all(); !sent) {
        say("No se pudieron soltar las notas activas: {}\n", sent.error().one_line());
    }

    if (!failure) {
        // Stopping: the controller goes dark, while the surface state keeps its values.
        controller::Leds dark_leds;
        controller::Display dark_display;
        session.output.submit(dark_leds, dark_display);
    }
    // Comes after the dark state is submitted and before the reader is closed; the output is used
    // up by this call.
    std::move(session.output).finish();

    if (failure) {
        say("Sesión interrumpida: {}\n", failure->one_line());
        events::emit(events_enabled, "waiting");
        // Without this pause, a controller that opens but fails at once would be reopened in a
        // tight loop.
        flag.sleep_for(WAIT_INTERVAL);
    }
    hid_close(reader);
}

}  // namespace

// Returns an error if setup fails, and success after a stop or when another instance already holds
// the lock. Once the waiting loop starts, device failures are handled inside it and do not reach
// the caller.
Result<> run(const std::optional<std::filesystem::path>& config_path) {
    // A reader that goes away (a closed terminal, a log pipe whose reader died) must
    // not end the driver with notes held: writes to it fail instead, and the
    // diagnostic or event line is lost. The one-shot commands keep the default.
    std::signal(SIGPIPE, SIG_IGN);

    const events::Switches switches = events::read_switches();
    const bool events_enabled = switches.events;

    auto loaded = config::Config::load(config_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Both names refer into `loaded`, which must therefore live until the function returns.
    const config::Config& config = loaded->first;
    const std::string& description = loaded->second;

    mapping::Mapper mapper(config);
    SurfaceState surface(config);

    // An error means the lock could not be tried; an empty value means another instance has it.
    // Being a local, it is held until run() returns. It is taken before the ports exist, so a
    // second instance does not create a duplicate pair.
    auto lock = control::InstanceLock::acquire();
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!lock->has_value()) {
        say("zembrad ya está corriendo; esta instancia no hace nada.\n");
        events::emit(events_enabled, "busy");
        return {};
    }

    say("Configuración: {}\n", description);

    // The hook and the watcher outlive this function: they run until the process ends,
    // so the flag they stop is never destroyed.
    static auto& flag = *new events::RunFlag;
    // Placed before the MIDI client because the hook blocks the stop signals in this thread, and
    // threads started later inherit that.
    if (auto hooked = events::install_stop_hook(flag); !hooked) return hooked;
    // Watched just when a parent asked for events. Otherwise a driver started with /dev/null as
    // its input would read end of input and stop at once.
    if (events_enabled) {
        if (auto watching = events::start_stdin_watcher(flag); !watching) return watching;
    }

    auto client = ports::create_client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto main_pair = ports::create_pair(*client, config.midi.port_name, ports::PairKind::Main);
    if (!main_pair) return std::unexpected(std::move(main_pair.error()));
    say("Puerto MIDI virtual creado: \"{}\"\n", config.midi.port_name);

    std::optional<ControlPort> control;
    if (config.logic.enabled) {
        auto control_pair = ports::create_pair(*client, config.logic.port_name, ports::PairKind::Control);
        if (!control_pair) return std::unexpected(std::move(control_pair.error()));
        say("Puerto Mackie Control creado: \"{}\"\n", config.logic.port_name);
        // The answered-query line is the one that a DAW can repeat at will.
        auto sink = [](mackie::Line kind, std::string_view line) {
            if (kind == mackie::Line::QueryAnswered) {
                diagnostics::run_log().line(Repeated::QueryAnswered, line);
            } else {
                diagnostics::write_stderr(line);
            }
        };
        control.emplace(ControlPort{std::move(*control_pair), mackie::Mackie(config.logic, switches.debug, sink)});
    }

    if (hid_init() != 0) {
        return std::unexpected(Error("no se pudo inicializar hidapi", {hid_error_text(nullptr)}));
    }
    platform::open_devices_shared();

    // The ports exist and hidapi is up, but no controller has been looked for yet; "waiting" or
    // "connected" tells that next.
    events::emit(events_enabled, "ready");

    Run driver{config, events_enabled, flag, mapper, surface, *main_pair, control ? &*control : nullptr};
    driver.wait_and_connect();
    // By now each session has finished its output and closed its reader, so no device is in use
    // when hidapi shuts down.
    hid_exit();
    return {};
}

}  // namespace zembrad
