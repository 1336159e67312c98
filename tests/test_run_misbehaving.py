"""Black-box tests of `zembrad run` when the machine misbehaves: standard streams
that cannot be written, a stop that races an unplug, a port name longer than
JACK carries, and floods from the DAW's side. In every case the driver plays on,
or stops cleanly: notes released, lights dark, memory and log bounded."""

import os
import random
import resource
import socket
import statistics
import threading
import time

import jack
import pytest

from zembrad_harness import Driver, JackPeer, config_with, expected_velocity, started_drivers
from zembrad_harness.connecting import ends_dark

MAIN = "Mikro MK2 (zembrad)"
CONTROL = "Mikro MK2 (zembrad) Control"
CONNECTED = "Maschine Mikro MK2 conectada."
FINISHED = "zembrad terminado."
DISCONNECTED = "hidapi error: hid_read_timeout: unexpected poll error (device disconnected)"
DEVICE_QUERY = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7])
QUERY_ANSWERED = "Mackie Control: el DAW envió la consulta 00 (modelo 14); respondida."
HOST_QUERY_REPLY_START = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x01])
IDLE = (10, 4, 0)
PRESSED = (127, 60, 0)


def wait_connected(driver, controller, count=1):
    """The session runs: the first light report shows it has passed its first pass."""
    controller.wait_for_reader()
    controller.wait_for(lambda: controller.counters["led"] >= count, what="the LED report of the connection")


def scale(color, level):
    return tuple(component * level // 127 for component in color)


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    """A sanitizer's runtime keeps freed memory for a while: memory figures mean nothing then."""
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
        return any(runtime in maps.read() for runtime in ("libasan", "libtsan"))


class MemorySampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.sanitized = sanitized(pid)
        self.before = rss_kib(pid)
        self.peak = self.before
        self.running = True

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.join()
        return self.peak - self.before


class StackLimitDriver(Driver):
    """A Driver whose stack limit may be set: the system then refuses its threads."""

    def __init__(self, *args, stack_limit=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.stack_limit = stack_limit

    def _limit(self):
        resource.setrlimit(resource.RLIMIT_STACK, (self.stack_limit, resource.RLIM_INFINITY))

    def preexec_fn(self):
        return self._limit if self.stack_limit is not None else None


class Flooder:
    """A JACK client that fills its output buffers to the brim every cycle with
    messages taken in turn from a list per port, and knows how many went out."""

    def __init__(self, server, messages):
        self.client = jack.Client("flood", servername=server.name, no_start_server=True)
        self.outputs = []
        for number, (port_name, cycle) in enumerate(messages.items()):
            port = self.client.midi_outports.register(f"flood{number}")
            self.outputs.append([port_name, port, cycle, 0])
        self.flooding = False
        self.client.set_process_callback(self._process)
        self.client.activate()
        for port_name, port, _, _ in self.outputs:
            self.client.connect(port, f"zembrad:{port_name} in")

    def _process(self, frames):
        for output in self.outputs:
            port = output[1]
            port.clear_buffer()
            if not self.flooding:
                continue
            cycle, sent = output[2], output[3]
            try:
                while True:
                    port.write_midi_event(0, cycle[sent % len(cycle)])
                    sent += 1
            except jack.JackError:
                pass  # the cycle's buffer is full
            output[3] = sent

    def start(self):
        self.flooding = True

    def stop(self):
        """Stops flooding once the current cycle is over; returns {port: messages sent}."""
        self.flooding = False
        time.sleep(0.05)
        return {port_name: sent for port_name, _, _, sent in self.outputs}

    def last_values(self, port_name, kind, keys):
        """The last value of each key ((kind, number) -> value) among the messages sent on a port."""
        output = next(o for o in self.outputs if o[0] == port_name)
        cycle, sent = output[2], output[3]
        last = {}
        for index in range(sent - 1, max(-1, sent - 1 - len(cycle)), -1):
            message = cycle[index % len(cycle)]
            key = message[1]
            if message[0] & 0xF0 == kind and key in keys and key not in last:
                last[key] = message[2]
            if len(last) == len(keys):
                break
        return last

    def close(self):
        self.client.deactivate()
        self.client.close()


@pytest.fixture
def drivers(home, controller, jack_server):
    """start(**options) runs a StackLimitDriver; every one still running at the end is stopped."""
    yield from started_drivers(StackLimitDriver, home=home, controller=controller, jack_server=jack_server)


# Standard streams ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stream, target",
    [("stderr", "closed pipe"), ("stderr", "/dev/full"), ("stdout", "closed pipe"), ("stdout", "/dev/full")],
    ids=["stderr-closed-pipe", "stderr-dev-full", "stdout-closed-pipe", "stdout-dev-full"],
)
def test_an_unwritable_stream_leaves_the_driver_playing_and_a_stop_still_releases_and_darkens(
    drivers, controller, peer, stream, target
):
    if target == "closed pipe":
        reader, writer = os.pipe()
    else:
        reader, writer = None, os.open("/dev/full", os.O_WRONLY)
    controller.plug()
    try:
        driver = drivers(**{stream: writer})
    finally:
        os.close(writer)
    # What is still readable tells how far the driver is.
    if stream == "stderr":
        driver.wait_for_event("connected")
    else:
        driver.wait_for_line(CONNECTED, exact=True)
    wait_connected(driver, controller)
    peer.listen(MAIN)

    controller.hold_pad(1, 2500)
    peer.wait_for_message(("note_on", 1, 36, expected_velocity(2500)), MAIN)
    if reader is not None:
        os.close(reader)  # the reader goes away while the pad is held

    if stream == "stderr":
        # Diagnostic lines, now with nowhere to go.
        controller.set_bit(9)
        controller.set_bit(9, held=False)
    else:
        # Event lines come with a new session: the pad is released with the old one.
        controller.unplug()
        driver.wait_for_line(f"Sesión interrumpida: error al leer de la controladora: {DISCONNECTED}", exact=True)
        peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
        controller.plug()
        driver.wait_for_line(CONNECTED, exact=True, count=2)
        wait_connected(driver, controller)
        controller.hold_pad(1, 2500)
        peer.wait_for(lambda events: [e for e in events if e.message[:3] == ("note_on", 1, 36)][1:], what="the pad again")

    # The driver plays on.
    controller.strike(5, 3000)
    peer.wait_for_message(("note_off", 1, 40, 0), MAIN)
    assert ("note_on", 1, 40, expected_velocity(3000)) in peer.messages(MAIN)
    assert driver.running

    driver.terminate()
    assert driver.wait() == 0
    peer.wait_for(lambda events: events[-1].message == ("note_off", 1, 36, 0), what="the held pad's Note Off")
    peer.assert_nothing_hanging(MAIN)
    assert ends_dark(controller), controller.led_history[-1:]
    if stream == "stdout":
        assert driver.output()[1][-1] == FINISHED


# Threads the system refuses ---------------------------------------------------------------------------


def test_a_run_whose_first_thread_cannot_start_is_an_error(drivers, controller):
    """glibc gives a new thread a stack as large as the stack limit: with a limit of
    a tebibyte, the first thread of the run (the one that writes its lines) cannot
    be made. The stop hook's refusal is a unit test of events."""
    controller.plug()
    driver = drivers(stack_limit=1 << 40)
    assert driver.wait() == 1
    assert driver.output()[1] == [
        "Error: no se pudo arrancar el hilo de los mensajes",
        "",
        "Caused by:",
        "    Resource temporarily unavailable (os error 11)",
    ]
    assert driver.events() == []
    assert controller.counters["connections"] == 0


# A stop racing an unplug ---------------------------------------------------------------------------


@pytest.mark.usefixtures("hidapi_release")
def test_a_read_that_fails_as_a_stop_arrives_ends_the_session_with_its_error(driver_factory, controller, jack_server):
    """The stop signals never interrupt the run thread's reads, so a read that fails
    just as a stop arrives failed because the device went: the session reports it,
    the notes are released, and the run ends."""
    outcomes = []
    for attempt in range(3):
        controller.plug()
        driver = driver_factory()
        driver.wait_for_event("connected")
        wait_connected(driver, controller)
        daw = JackPeer(jack_server)
        try:
            daw.listen(MAIN)
            controller.hold_pad(3, 2800)
            daw.wait_for_message(("note_on", 1, 38, expected_velocity(2800)), MAIN)
            time.sleep(0.01)  # the driver now waits in its 20 ms read
            driver.terminate()
            # Breaking the reading handle takes one call; a whole unplug first waits for
            # the harness's own threads, by which time the read has timed out.
            controller.reader.sock.shutdown(socket.SHUT_RDWR)
            controller.unplug()
            assert driver.wait() == 0
            daw.wait_for_message(("note_off", 1, 38, 0), MAIN)
            daw.assert_nothing_hanging(MAIN)
        finally:
            daw.close()
        stderr = driver.output()[1]
        assert stderr[-1] == FINISHED, stderr
        failed_read = f"Sesión interrumpida: error al leer de la controladora: {DISCONNECTED}"
        if failed_read in stderr:
            assert stderr[-2:] == [failed_read, FINISHED]
            assert driver.events() == ["ready", "connected", "waiting"]
        else:
            assert driver.events() == ["ready", "connected"]  # the stop came before the read
        outcomes.append(failed_read in stderr)
        if any(outcomes):
            break
    # The read is nearly always under way when both arrive.
    assert any(outcomes), "no attempt reported the failed read"


# A port name longer than JACK carries ------------------------------------------------------------------


@pytest.mark.parametrize(
    "section, old, message",
    [
        ("midi", f'port_name = "{MAIN}"', "no se pudo crear el puerto MIDI de salida (OSStatus -50)"),
        ("logic", f'port_name = "{CONTROL}"', "no se pudo crear el puerto de control de salida (OSStatus -50)"),
    ],
)
def test_a_port_name_too_long_for_jack_is_refused_before_any_port_is_cut(
    driver_factory, jack_server, section, old, message
):
    name = "Mikro " + "x" * 294  # 300 bytes
    watcher = jack.Client("watcher", servername=jack_server.name, no_start_server=True)
    registered = []
    watcher.set_port_registration_callback(lambda port, new: new and registered.append(port.name))
    watcher.activate()
    try:
        driver = driver_factory(config=config_with((old, f'port_name = "{name}"')))
        assert driver.wait() == 1
        stderr = "\n".join(driver.output()[1])
        assert stderr.endswith(
            f"Error: {message}\n\nCaused by:\n    el nombre de puerto \"{name}\" ocupa 300 bytes y JACK admite como mucho 244"
        ), stderr
        time.sleep(0.1)  # registrations are reported on the watcher's own thread
        # Neither pair was made: the names are checked before the first port.
        assert not [port for port in registered if port.startswith("zembrad:")], registered
        assert "Puerto MIDI virtual creado" not in stderr
    finally:
        watcher.deactivate()
        watcher.close()


# Floods from the DAW's side ----------------------------------------------------------------------------


def test_a_flood_of_device_queries_keeps_the_log_bounded_and_the_pads_playing(driver_factory, controller, jack_server):
    controller.plug()
    driver = driver_factory()
    driver.wait_for_event("connected")
    wait_connected(driver, controller)
    daw = JackPeer(jack_server)
    flood = Flooder(jack_server, {CONTROL: [DEVICE_QUERY]})
    try:
        daw.listen(MAIN)
        daw.listen(CONTROL)
        before = len(driver.output()[1])
        memory = MemorySampler(driver.pid)
        memory.start()
        flood.start()
        started = time.monotonic()
        latencies = []
        # Eleven seconds: long enough for the first summary, ten seconds after the first line.
        while time.monotonic() - started < 11:
            pad = random.randint(1, 16)
            struck = time.monotonic()
            controller.hold_pad(pad, 3000)
            event = daw.wait_for_message(("note_on", 1, 35 + pad, expected_velocity(3000)), MAIN)
            latencies.append(event.wall - struck)
            controller.lift_pad(pad)
            daw.wait_for_message(("note_off", 1, 35 + pad, 0), MAIN)
            daw.clear()
            time.sleep(0.2)
        sent = flood.stop()[CONTROL]
        seconds = time.monotonic() - started
        growth = memory.stop()
        assert daw.wait_for(lambda events: [e for e in events if e.data.startswith(HOST_QUERY_REPLY_START)] or None)

        flood_lines = driver.output()[1][before:]
        log_bytes = sum(len(line.encode()) + 1 for line in flood_lines)
        driver.terminate()
        assert driver.wait() == 0
        daw.assert_nothing_hanging(MAIN)
    finally:
        flood.close()
        daw.close()

    print(f"device queries: {sent} in {seconds:.1f} s ({sent / seconds:.0f}/s)")
    print(f"log during the flood: {len(flood_lines)} lines, {log_bytes} bytes: {flood_lines}")
    print(f"strike to DAW: median {1000 * statistics.median(latencies):.1f} ms,"
          f" worst {1000 * max(latencies):.1f} ms over {len(latencies)} strikes")
    print(f"resident memory growth: {growth} KiB")
    assert sent > 100_000, "the flood was too weak to show anything"
    # The first answered query is written as it always is; the rest only counted.
    assert [line for line in flood_lines if line.startswith("Mackie Control: el DAW")] == [QUERY_ANSWERED]
    assert [line for line in flood_lines if line.startswith("Mackie Control: se omitieron ")]
    # About 10 KB a minute at most: here far less.
    assert log_bytes <= 10_000 * seconds / 60
    assert growth < 16 * 1024 or memory.sanitized
    stderr = driver.output()[1]
    assert stderr[-1] == FINISHED
    assert stderr[-2].startswith("Mackie Control: se omitieron ") or stderr[-2].startswith("MIDI: ")


BUTTON_CCS = {29: "browse", 31: "note_repeat", 111: "scene", 112: "pattern"}


def notes_of(events, count):
    """The Note On and Note Off events on the main port, once there are `count` of them."""
    notes = [e for e in events if e.port == MAIN and e.message[0] in ("note_on", "note_off")]
    return notes if len(notes) >= count else None


def test_under_a_feedback_flood_strikes_reach_the_daw_and_the_lights_end_on_the_last_values(
    driver_factory, controller, jack_server
):
    rng = random.Random(20240611)
    main_cycle = []
    for _ in range(50_000):
        if rng.random() < 0.7:
            main_cycle.append(bytes([0x90 | rng.randrange(16), rng.randint(36, 51), rng.randrange(128)]))
        else:
            main_cycle.append(bytes([0xB0, rng.choice(list(BUTTON_CCS)), rng.randrange(128)]))
    controller.plug()
    driver = driver_factory()
    driver.wait_for_event("connected")
    wait_connected(driver, controller)
    daw = JackPeer(jack_server)
    flood = Flooder(jack_server, {MAIN: main_cycle, CONTROL: [DEVICE_QUERY]})
    try:
        daw.listen(MAIN)
        memory = MemorySampler(driver.pid)
        memory.start()
        flood.start()
        started = time.monotonic()
        played = []
        latencies = []
        while time.monotonic() - started < 6:
            pad = rng.randint(1, 16)
            pressure = rng.randint(400, 4000)
            struck = time.monotonic()
            controller.strike(pad, pressure)
            played += [("note_on", 1, 35 + pad, expected_velocity(pressure)), ("note_off", 1, 35 + pad, 0)]
            notes = daw.wait_for(lambda events: notes_of(events, len(played)), what=f"{len(played)} notes")
            latencies.append(notes[-2].wall - struck)
            time.sleep(rng.uniform(0, 0.05))
        sent = flood.stop()
        seconds = time.monotonic() - started
        growth = memory.stop()

        levels = flood.last_values(MAIN, 0x90, set(range(36, 52)))
        brightness = flood.last_values(MAIN, 0xB0, set(BUTTON_CCS))
        wanted_pads = {note - 35: scale(PRESSED, v) if v else IDLE for note, v in levels.items()}
        wanted_buttons = {BUTTON_CCS[cc]: value for cc, value in brightness.items()}

        def lights_final(leds):
            return all(leds.pad(pad) == colour for pad, colour in wanted_pads.items()) and all(
                leds.button(name) == value for name, value in wanted_buttons.items()
            )

        controller.wait_for_leds(lights_final, timeout=10, what=f"pads {wanted_pads}, buttons {wanted_buttons}")
        received = [m for m in daw.messages(MAIN) if m[0] in ("note_on", "note_off")]
        assert received == played
        driver.terminate()
        assert driver.wait() == 0
    finally:
        flood.close()
        daw.close()

    stderr = driver.output()[1]
    print(f"flood: {sent[MAIN]} notes and controllers, {sent[CONTROL]} device queries in {seconds:.1f} s")
    print(f"strike to DAW: median {1000 * statistics.median(latencies):.1f} ms,"
          f" worst {1000 * max(latencies):.1f} ms over {len(latencies)} strikes")
    print(f"resident memory growth: {growth} KiB; standard error: {stderr}")
    assert len(levels) == 16 and len(brightness) == len(BUTTON_CCS)
    # The queue was full and kept the latest state: what it dropped is told.
    assert [line for line in stderr if line.startswith("MIDI: se descartaron ") and f'"{MAIN}"' in line]
    assert growth < 16 * 1024 or memory.sanitized
    assert not [line for line in stderr if line.startswith(("Sesión interrumpida", "No se pudo responder"))]
    assert stderr[-1] == FINISHED
