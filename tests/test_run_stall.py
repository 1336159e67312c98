"""Black-box tests of a JACK server that stops running its cycles while the
driver plays (SIGSTOP, as a machine under load or a debugger does it): the
driver's source buffer fills, and still every held note is released at the DAW
and the session plays on."""

import contextlib
import os
import signal
import time

from zembrad_harness import expected_velocity
from zembrad_harness.connecting import start_connected, stop_cleanly

MAIN = "Mikro MK2 (zembrad)"
CHORD = (1, 2, 3, 4)
NOTES = [36 + pad - 1 for pad in CHORD]
# Two raw pressures far enough apart that every frame changes the aftertouch of each
# held pad (full_scale 3300 in the built-in configuration).
LOW, HIGH = 1700, 3300
DROPPED = "hacia el DAW en el puerto \"Mikro MK2 (zembrad)\" (búfer de salida lleno)"


@contextlib.contextmanager
def stalled(server):
    """The JACK server stopped (no process cycle runs) until the block ends."""
    pid = server.process.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def hold_chord(controller, daw):
    for pad in CHORD:
        controller.set_pressure(pad, HIGH)
    controller.scan(10)
    daw.wait_for(lambda events: sum(e.message[0] == "note_on" for e in events) >= len(CHORD), what="the chord")


def stream(controller, reports):
    """Reports as the controller streams them while the chord is held, each of two
    frames that move every pad's pressure."""
    frames = []
    for level in (LOW, HIGH):
        for pad in CHORD:
            controller.set_pressure(pad, level)
        frames.append(controller.pressures)
    for _ in range(reports):
        controller.send_pads(frames)


def stream_until_full(driver, controller):
    """Streams until the driver says it dropped what the full source refused (or,
    wrongly, that the session ended)."""
    deadline = time.monotonic() + 60.0
    while True:
        stderr = driver.output()[1]
        if any(DROPPED in line or "Sesión interrumpida" in line for line in stderr):
            break
        assert time.monotonic() < deadline, f"the source never filled; standard error: {stderr}"
        stream(controller, 50)
    assert any(DROPPED in line for line in stderr), f"a full source ended the session: {stderr}"


def lift_chord(controller):
    for pad in CHORD:
        controller.set_pressure(pad, 0)
    controller.scan(2)


def assert_chord_released(daw):
    def released(events):
        offs = {e.message[2] for e in events if e.message[0] == "note_off"}
        return offs >= set(NOTES)

    daw.wait_for(released, timeout=15.0, what="the chord's Note Offs")


def assert_plays_on(controller, daw, driver):
    """A new strike still goes out whole, and the session never ended."""
    controller.strike(9, 3000)
    daw.wait_for_message(("note_off", 1, 44, 0), MAIN, timeout=10.0)
    assert ("note_on", 1, 44, expected_velocity(3000)) in daw.messages(MAIN)
    assert driver.events() == ["ready", "connected"]


def test_a_stall_that_fills_the_source_still_releases_the_chord(driver_factory, controller, jack_server, peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    hold_chord(controller, peer)

    with stalled(jack_server):
        stream_until_full(driver, controller)
        # Full, and some more: what does not fit is dropped, the session goes on.
        stream(controller, 200)
        lift_chord(controller)
        stream(controller, 20)
        time.sleep(0.2)

    assert_chord_released(peer)
    assert_plays_on(controller, peer, driver)
    stop_cleanly(driver)
    peer.assert_nothing_hanging(MAIN)
    stderr = driver.output()[1]
    assert not any("Sesión interrumpida" in line or "No se pudieron soltar" in line for line in stderr), stderr
    # The dropped pressure is told, rate-limited: a line, perhaps a summary at the end.
    assert 1 <= sum(DROPPED in line for line in stderr) <= 3, stderr


def test_a_short_stall_loses_nothing(driver_factory, controller, jack_server, peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    hold_chord(controller, peer)

    with stalled(jack_server):
        stream(controller, 20)
        lift_chord(controller)
        time.sleep(0.3)

    assert_chord_released(peer)
    assert_plays_on(controller, peer, driver)
    stop_cleanly(driver)
    peer.assert_nothing_hanging(MAIN)
    # Everything sent during the stall arrived, in order: the last pressure of each
    # pad before its Note Off.
    messages = peer.messages(MAIN)
    for note in NOTES:
        off = messages.index(("note_off", 1, note, 0))
        pressures = [m for m in messages[:off] if m[0] == "poly_aftertouch" and m[2] == note]
        assert len(pressures) >= 30, messages
    assert not any(DROPPED in line for line in driver.output()[1])


def test_a_session_that_ends_during_a_full_stall_still_releases_the_chord(driver_factory, controller, jack_server,
                                                                          peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    hold_chord(controller, peer)

    with stalled(jack_server):
        stream_until_full(driver, controller)
        controller.unplug()  # the session ends with the chord held and the source full
        driver.wait_for_line("Sesión interrumpida: error al leer de la controladora", timeout=10.0)

    assert_chord_released(peer)
    controller.plug()
    driver.wait_for_event("connected", count=2)
    controller.wait_for_reader()
    controller.strike(9, 3000)
    peer.wait_for_message(("note_off", 1, 44, 0), MAIN, timeout=10.0)
    stop_cleanly(driver)
    peer.assert_nothing_hanging(MAIN)
    assert not any("No se pudieron soltar" in line for line in driver.output()[1])
