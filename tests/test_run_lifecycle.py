"""Black-box tests of `zembrad run` from start to end: the start-up lines and
event lines, waiting for the controller, a second instance, a broken
configuration, and every way a run is stopped, with what the DAW and the
controller are left with."""

import os
import signal
import time

import jack
import pytest

from zembrad_harness import Driver, config_path, config_with, expected_velocity

MAIN = "Mikro MK2 (zembrad)"
CONTROL = "Mikro MK2 (zembrad) Control"

NOT_FOUND = "hidapi error: No HID devices with requested VID/PID found in the system."
CONNECTED = "Maschine Mikro MK2 conectada."
FINISHED = "zembrad terminado."


def wait_connected(driver, controller):
    """Until the session runs: the first light report shows it has passed its first pass."""
    driver.wait_for_line(CONNECTED, exact=True)
    controller.wait_for_reader()
    controller.wait_for(lambda: controller.counters["led"] >= 1, what="the first LED report")


class JackWatcher:
    """Records every JACK client and port that registers on the server while it lives."""

    def __init__(self, server):
        self.clients = []
        self.ports = []
        self.client = jack.Client("watcher", servername=server.name, no_start_server=True)
        self.client.set_client_registration_callback(self._on_client)
        self.client.set_port_registration_callback(self._on_port)
        self.client.activate()

    def _on_client(self, name, registered):
        if registered:
            self.clients.append(name)

    def _on_port(self, port, registered):
        if registered:
            self.ports.append(port.name)

    def driver_ports(self):
        return sorted(p.name for p in self.client.get_ports() if p.name.startswith("zembrad"))

    def close(self):
        self.client.deactivate()
        self.client.close()


@pytest.fixture
def watcher(jack_server):
    watching = JackWatcher(jack_server)
    yield watching
    watching.close()


# Start and Ctrl-C -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "logic, events",
    [(True, ""), (True, "1"), (False, ""), (True, None), (False, None)],
    ids=["logic-events-empty", "logic-events-1", "no-logic-events", "logic-quiet", "no-logic-quiet"],
)
def test_plugged_start_and_ctrl_c_write_exactly_the_progress_lines(driver_factory, controller, home, logic, events):
    controller.plug()
    env = {} if events is None else {"ZEMBRAD_EVENTS": events}
    config = None if logic else config_with(("enabled = true", "enabled = false"))
    driver = driver_factory(events=False, env=env, config=config)
    wait_connected(driver, controller)

    driver.interrupt()
    assert driver.wait() == 0
    stdout, stderr = driver.output()
    description = "configuración incluida" if logic else config_path(home)
    expected = [f"Configuración: {description}", f'Puerto MIDI virtual creado: "{MAIN}"']
    if logic:
        expected.append(f'Puerto Mackie Control creado: "{CONTROL}"')
    expected += [CONNECTED, FINISHED]
    assert stderr == expected
    assert stdout == ([] if events is None else ["event:ready", "event:connected"])


def test_without_events_standard_input_is_never_read(driver_factory, controller, peer, watcher):
    controller.plug()
    driver = driver_factory(events=False)
    wait_connected(driver, controller)
    peer.listen(MAIN)

    driver.close_stdin()
    time.sleep(0.3)  # an events-mode driver stops within one 20 ms pass of this
    controller.strike(1, 2500)
    peer.wait_for_message(("note_off", 1, 36, 0), MAIN)

    assert driver.running
    assert controller.connected
    assert watcher.driver_ports() == sorted(
        f"zembrad:{name} {direction}" for name in (MAIN, CONTROL) for direction in ("in", "out")
    )
    assert FINISHED not in driver.output()[1]
    driver.interrupt()
    assert driver.wait() == 0
    assert driver.output()[0] == []
    peer.assert_nothing_hanging()


# Stopping while connected ------------------------------------------------------------------------


@pytest.mark.parametrize("stop", ["SIGTERM", "SIGINT", "SIGHUP", "end of standard input"])
def test_stop_while_connected_releases_everything_and_darkens_the_controller(driver_factory, controller, peer, stop):
    controller.plug()
    driver = driver_factory()
    wait_connected(driver, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)

    controller.hold_pad(1, 2500)
    controller.hold_pad(7, 3300)
    controller.press("browse", "play")
    peer.wait_for_message(("note_on", 1, 36, expected_velocity(2500)), MAIN)
    peer.wait_for_message(("note_on", 1, 42, 127), MAIN)
    peer.wait_for_message(("cc", 1, 29, 127), MAIN)
    peer.wait_for_message(("note_on", 1, 0x5E, 0x7F), CONTROL)
    controller.wait_for_leds(lambda leds: leds.pad(1) == (127, 60, 0) and leds.pad(7) == (127, 60, 0))
    controller.wait_for_screen(lambda view: view["note"] == "F#1")
    led_reports, display_reports = len(controller.led_history), len(controller.display_history)

    if stop == "end of standard input":
        driver.close_stdin()
    else:
        driver.send_signal(getattr(signal, stop))
    assert driver.wait() == 0

    assert driver.output()[1][-1] == FINISHED
    assert driver.events() == ["ready", "connected"]
    peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
    peer.wait_for_message(("note_off", 1, 42, 0), MAIN)
    peer.wait_for_message(("cc", 1, 29, 0), MAIN)
    peer.wait_for_message(("note_on", 1, 0x5E, 0x00), CONTROL)
    peer.assert_nothing_hanging(MAIN)
    peer.assert_nothing_hanging(CONTROL)
    assert ("cc", 1, 24, 127) not in peer.messages(MAIN)  # play belongs to the Mackie Control port

    controller.wait_for_no_connection()
    with controller._cond:
        new_leds = [state for _, state in controller.led_history[led_reports:]]
        new_bands = [band for _, band in controller.display_history[display_reports:]]
        assert new_leds and new_leds[-1].is_dark(), new_leds
        assert new_bands[-4:] == [0, 1, 2, 3]
        assert controller.framebuffer.is_blank()
    assert not controller.malformed


def test_ctrl_c_while_waiting_ends_the_run_without_touching_a_device(driver, controller):
    driver.wait_for_event("waiting")
    driver.interrupt()
    assert driver.wait(5) == 0
    stdout, stderr = driver.output()
    assert stdout == ["event:ready", "event:waiting"]
    assert stderr[-2:] == [f"Esperando a la Maschine Mikro MK2: {NOT_FOUND}", FINISHED]
    assert controller.counters["connections"] == 0


# Waiting for the controller -----------------------------------------------------------------------


def test_waiting_line_is_written_once_per_distinct_reason(driver, controller):
    wait_line = f"Esperando a la Maschine Mikro MK2: {NOT_FOUND}"
    driver.wait_for_line(wait_line, exact=True)
    time.sleep(3)  # three more attempts to open, all failing for the same reason
    assert driver.output()[1].count(wait_line) == 1
    assert driver.events() == ["ready", "waiting"]

    # A symbolic link to itself makes connecting fail with ELOOP, which the
    # stand-in reports as hidraw reports an open that fails for a reason other
    # than absence.
    os.symlink(os.path.basename(controller.socket_path), controller.socket_path)
    loop_line = (
        "Esperando a la Maschine Mikro MK2: hidapi error: Failed to open a device with path"
        f" '{controller.socket_path}': Too many levels of symbolic links"
    )
    driver.wait_for_line(loop_line, exact=True, timeout=5)
    driver.wait_for_event("waiting", count=2)

    os.unlink(controller.socket_path)
    driver.wait_for_line(wait_line, exact=True, count=2, timeout=5)  # changed back: written again
    driver.wait_for_event("waiting", count=3)

    controller.plug()
    driver.wait_for_event("connected")
    controller.wait_for_reader()
    driver.interrupt()
    assert driver.wait() == 0
    stderr = driver.output()[1]
    assert stderr[3:] == [wait_line, loop_line, wait_line, CONNECTED, FINISHED]
    assert driver.events() == ["ready", "waiting", "waiting", "waiting", "connected"]


# A second instance, a broken configuration ---------------------------------------------------------


def test_second_run_says_busy_and_creates_no_port(driver_factory, controller, home, jack_server, watcher):
    controller.plug()
    driver = driver_factory()
    wait_connected(driver, controller)
    ports_before = watcher.driver_ports()
    clients_before = list(watcher.clients)

    second = Driver(home, controller, jack_server).start()
    try:
        status = second.wait()
    finally:
        second.stop()
    assert status == 0
    assert second.output() == (["event:busy"], ["zembrad ya está corriendo; esta instancia no hace nada."])
    assert watcher.clients == clients_before
    assert watcher.driver_ports() == ports_before
    assert len(ports_before) == 4

    assert driver.running  # the first one goes on undisturbed
    assert driver.events() == ["ready", "connected"]
    assert controller.connected


@pytest.mark.parametrize("via_argument", [False, True], ids=["home", "--config"])
def test_configuration_error_ends_run_before_any_port(driver_factory, home, watcher, via_argument):
    driver = driver_factory(config=config_with(("channel = 1", "channel = 0")), config_via_argument=via_argument)
    assert driver.wait() == 1
    path = os.path.join(home, "zembrad-test-config.toml") if via_argument else config_path(home)
    stdout, stderr = driver.output()
    assert stderr == [f"Error: error en {path}", "", "Caused by:", "    midi.channel debe estar entre 1 y 16"]
    assert stdout == []
    assert watcher.clients == []
    assert watcher.driver_ports() == []
