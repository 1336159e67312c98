// The driver itself: the run, and its loop that waits for the controller and serves
// one session per connection.
#include <hidapi.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "config.hpp"
#include "control.hpp"
#include "controller/controller.hpp"
#include "diagnostics.hpp"
#include "events.hpp"
#include "hid_text.hpp"
#include "mackie.hpp"
#include "mapping.hpp"
#include "platform.hpp"
#include "ports.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "surface.hpp"

namespace zembrad {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto READ_TIMEOUT_MS = 20;
constexpr auto WAIT_INTERVAL = 1s;
// The longest a stop waits for a blocked stream to take the run's last lines: with
// the ports' own closing, a stop then ends within a second whatever the streams do.
constexpr auto LINES_GRACE = std::chrono::milliseconds(500);

// Diagnostics go out whole, each with one write by the run's line writer (standard
// error may be a log file that somebody is reading while the driver runs), and a
// failed write loses only its line.
using diagnostics::Repeated;
using diagnostics::say;

struct Run {
    const config::Config& config;
    bool events_enabled;
    events::RunFlag& flag;
    mapping::Mapper& mapper;
    SurfaceState& surface;
    ports::PortPair& main_pair;
    ControlPort* mackie_port;  // present when [logic] is enabled

    void wait_and_connect();
    // Sends the releases that a session could not send, as soon as the ports take them.
    void release_owed(SendScratch& scratch);
    // One connection; `reader` and `writer` were just opened.
    void session(hid_device* reader, hid_device* writer);
};

void Run::wait_and_connect() {
    std::string last_wait_message;
    std::vector<mapping::Feedback> wait_feedback;
    SendScratch scratch;
    while (flag.running()) {
        std::string reason;
        hid_device* reader = hid_open(controller::VENDOR_ID, controller::PRODUCT_ID, nullptr);
        hid_device* writer = nullptr;
        if (reader == nullptr) {
            reason = hid_error_text(nullptr);
        } else {
            writer = hid_open(controller::VENDOR_ID, controller::PRODUCT_ID, nullptr);
            if (writer == nullptr) {
                reason = hid_error_text(nullptr);
                hid_close(reader);
                reader = nullptr;
            }
        }

        if (reader == nullptr) {
            if (reason != last_wait_message) {
                say("Esperando a la Maschine Mikro MK2: {}\n", reason);
                events::emit(events_enabled, "waiting");
                last_wait_message = std::move(reason);
            }
            drain_feedback(*main_pair.queue, mapper, mackie_port, surface, wait_feedback);
            release_owed(scratch);
            diagnostics::run_log().poll();
            flag.sleep_for(WAIT_INTERVAL);
            // Some platforms only notice a newly plugged device after a fresh enumeration.
            hid_free_enumeration(hid_enumerate(0, 0));
            continue;
        }

        say("Maschine Mikro MK2 conectada.\n");
        events::emit(events_enabled, "connected");
        session(reader, writer);
        last_wait_message.clear();
    }
    // What was held back is told before the end, so no count is lost.
    diagnostics::run_log().finish();
    say("zembrad terminado.\n");
}

void Run::release_owed(SendScratch& scratch) {
    // A refusal is tried again on the next cycle; the session said why already.
    (void)send_held(main_pair, {}, scratch);
    if (mackie_port != nullptr) (void)send_held(mackie_port->pair, {}, scratch);
}

void Run::session(hid_device* reader, hid_device* writer) {
    auto output = output::Output::start(writer);
    if (!output) {
        // A refused writer thread ends the session like a failed read; the wait loop
        // tries again a second later. Nothing was sent, so nothing is held.
        say("Sesión interrumpida: {}\n", output.error().one_line());
        events::emit(events_enabled, "waiting");
        flag.sleep_for(WAIT_INTERVAL);
        hid_close(reader);
        return;
    }
    Session session(config.pads, mapper, mackie_port, surface, main_pair, std::move(*output));
    std::array<std::uint8_t, controller::MAX_REPORT_SIZE> read_buffer{};

    std::optional<Error> failure;
    while (flag.running()) {
        const int length = hid_read_timeout(reader, read_buffer.data(), read_buffer.size(), READ_TIMEOUT_MS);
        if (length < 0) {
            // Even when a stop came meanwhile: the stop signals never interrupt this
            // thread's reads, so the device itself failed, and it gets no dark state.
            failure = Error("error al leer de la controladora", {hid_read_error_text(reader)});
            break;
        }
        const std::span<const std::uint8_t> report(read_buffer.data(), static_cast<std::size_t>(length));
        if (auto passed = session.pass(report, Clock::now()); !passed) {
            failure = std::move(passed.error());
            break;
        }
        diagnostics::run_log().poll();
    }

    session.release_all();
    // Stopping: the controller goes dark, while the surface state keeps its values.
    std::move(session).finish(!failure);

    if (failure) {
        say("Sesión interrumpida: {}\n", failure->one_line());
        events::emit(events_enabled, "waiting");
        flag.sleep_for(WAIT_INTERVAL);
    }
    hid_close(reader);
}

}  // namespace

Result<> run(const std::optional<std::filesystem::path>& config_path) {
    // A reader that goes away (a closed terminal, a log pipe whose reader died) must
    // not end the driver with notes held: writes to it fail instead, and the
    // diagnostic or event line is lost. The one-shot commands keep the default.
    std::signal(SIGPIPE, SIG_IGN);

    const events::Switches switches = events::read_switches();
    const bool events_enabled = switches.events;

    auto loaded = config::Config::load(config_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const config::Config& config = loaded->first;
    const std::string& description = loaded->second;

    mapping::Mapper mapper(config);
    SurfaceState surface(config);

    // From here on one thread writes the run's lines, so that a stream that blocks
    // (a terminal stopped with Ctrl-S, a pipe nobody reads) never holds up the run
    // thread or the MIDI thread. Whichever way the run ends, what is queued is
    // written before the entry's own report, or given up after LINES_GRACE when the
    // stream still blocks.
    auto& lines = streams::run_lines();
    if (auto started = lines.start(); !started)
        return std::unexpected(
            std::move(started.error()).context("no se pudo arrancar el hilo de los mensajes"));
    struct LinesFinisher {
        streams::LineQueue& lines;
        ~LinesFinisher() { lines.finish(LINES_GRACE); }
    } lines_finisher{lines};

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
    if (auto hooked = events::install_stop_hook(flag); !hooked) return hooked;
    if (events_enabled) {
        if (auto watching = events::start_stdin_watcher(flag); !watching) return watching;
    }

    auto client = ports::create_client();
    if (!client) return std::unexpected(std::move(client.error()));
    // Every name is checked before the first port is made: a refused name leaves no port behind.
    auto checked = ports::check_port_name(*client, config.midi.port_name, ports::PairKind::Main);
    if (checked && config.logic.enabled)
        checked = ports::check_port_name(*client, config.logic.port_name, ports::PairKind::Mackie);
    if (!checked) return checked;
    auto main_pair = ports::create_pair(*client, config.midi.port_name, ports::PairKind::Main);
    if (!main_pair) return std::unexpected(std::move(main_pair.error()));
    main_pair->releases = Releases::main_port(config.encoder.cc);
    say("Puerto MIDI virtual creado: \"{}\"\n", config.midi.port_name);

    std::optional<ControlPort> mackie_port;
    if (config.logic.enabled) {
        auto mackie_pair = ports::create_pair(*client, config.logic.port_name, ports::PairKind::Mackie);
        if (!mackie_pair) return std::unexpected(std::move(mackie_pair.error()));
        say("Puerto Mackie Control creado: \"{}\"\n", config.logic.port_name);
        // The answered-query line is the one that a DAW can repeat at will.
        auto sink = [](mackie::Line kind, std::string_view line) {
            if (kind == mackie::Line::QueryAnswered) {
                diagnostics::run_log().line(Repeated::QueryAnswered, line);
            } else {
                diagnostics::write_stderr(line);
            }
        };
        mackie_port.emplace(
            ControlPort{std::move(*mackie_pair), mackie::Mackie(config.logic, sink, switches.debug)});
    }

    if (hid_init() != 0) {
        return std::unexpected(Error("no se pudo inicializar hidapi", {hid_error_text(nullptr)}));
    }
    platform::open_devices_shared();

    events::emit(events_enabled, "ready");

    Run driver{
        config, events_enabled, flag, mapper, surface, *main_pair, mackie_port ? &*mackie_port : nullptr};
    driver.wait_and_connect();
    hid_exit();

    // The end, in this order, so that whoever watches the lock (`off`) finds the
    // ports gone and the log complete once it is free: the ports close, the last
    // lines go out (or are given up), the pid file is emptied, the lock let go.
    mackie_port.reset();
    {
        const ports::PortPair closing = std::move(*main_pair);
    }
    lines.finish(LINES_GRACE);
    lock->reset();
    return {};
}

}  // namespace zembrad
