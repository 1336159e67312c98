"""Black-box details of a `zembrad run` that a DAW or a controller notices only
now and then: Shift combined with another button, the order in which the two
ports' feedback reaches one light, how often the driver tries the controller
again, and the lights it leaves on after a failed session."""

import os
import socket
import threading
import time

import pytest

from zembrad_harness.connecting import joined_messages, start_connected, stop_cleanly

MAIN = "Mikro MK2 (zembrad)"
CONTROL = "Mikro MK2 (zembrad) Control"

DEVICE_QUERY = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7])
DISCONNECTED = "hidapi error: hid_read_timeout: unexpected poll error (device disconnected)"


def control_bytes(peer):
    return joined_messages(peer, CONTROL)


def note(number, velocity):
    return bytes([0x90, number, velocity])


def tap(number):
    return note(number, 0x7F) + note(number, 0x00)


# Shift ------------------------------------------------------------------------------------------

CYCLE = note(0x56, 0x7F) + note(0x56, 0x00)
REDO = note(0x46, 0x7F) + tap(0x51) + note(0x46, 0x00)


def hold_shift_then_click(controller, name):
    controller.press("shift")
    controller.press(name)
    controller.release(name)
    controller.release("shift")


def shift_and_button_in_one_report(controller, name):
    controller.press("shift", name)
    controller.release("shift", name)


@pytest.mark.parametrize(
    "button, play, control",
    [
        ("restart", hold_shift_then_click, CYCLE),
        ("restart", shift_and_button_in_one_report, CYCLE),
        ("erase", hold_shift_then_click, REDO),
    ],
    ids=["shift-then-restart", "shift-and-restart-at-once", "shift-then-erase"],
)
def test_shift_with_another_button_sends_its_shift_layer_function(
    driver_factory, controller, peer, button, play, control
):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)

    play(controller, button)
    peer.wait_for(lambda _: len(control_bytes(peer)) >= len(control), what=control.hex(" "))
    peer.wait_for_message(("cc", 1, 27, 0), MAIN)
    stop_cleanly(driver)  # anything sent by mistake has gone out by the end
    assert control_bytes(peer) == control
    assert peer.messages(MAIN) == [("cc", 1, 27, 127), ("cc", 1, 27, 0)]  # shift's own CC only


def test_without_shift_the_same_buttons_send_their_main_layer_function(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)

    controller.click("restart")
    controller.click("erase")
    expected = tap(0x5D) + note(0x51, 0x7F) + note(0x51, 0x00)
    peer.wait_for(lambda _: len(control_bytes(peer)) >= len(expected), what=expected.hex(" "))
    stop_cleanly(driver)
    assert control_bytes(peer) == expected
    assert peer.messages(MAIN) == []


# Feedback order ---------------------------------------------------------------------------------


def test_mackie_control_feedback_wins_a_light_set_by_both_ports_at_once(driver_factory, controller, peer):
    """The play button's light is set by its CC on the main port and by the Play
    LED on the Mackie Control port. Both arrive in one JACK cycle, so one pass
    takes them in together: the main port's value is applied first and the
    Mackie Control value is the one that stays."""
    driver = start_connected(driver_factory, controller)
    peer.talk(MAIN)
    peer.talk(CONTROL)

    for main_value, play_led, shown in [(100, 0x7F, 127), (50, 0x00, 0), (90, 0x7F, 127)]:
        peer.cc(MAIN, 1, 24, main_value, wait=False)
        peer.send(CONTROL, note(0x5E, play_led), wait=False)
        peer.flush()
        controller.wait_for_leds(lambda leds: leds.button("play") == shown, what=f"play light at {shown}")
    stop_cleanly(driver)


# Retrying the controller ------------------------------------------------------------------------


class ShortLivedController:
    """A listener in place of the controller that accepts every connection and
    closes it at once: each open succeeds, and the session it starts fails on
    its first read or write. Records when each connection came."""

    def __init__(self, socket_path):
        self.socket_path = socket_path
        self.accepted = []
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._listener.bind(socket_path)
        self._listener.listen(16)
        self._listener.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, name="short-lived-controller", daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted.append(time.monotonic())
            connection.close()

    def close(self):
        self._stop.set()
        self._thread.join()
        self._listener.close()
        os.unlink(self.socket_path)


WINDOW = 3.5  # seconds; a retry once a second fits at most 3 retries after the first attempt


def test_a_failing_controller_is_opened_again_about_once_a_second(driver_factory, short_dir):
    device = ShortLivedController(os.path.join(short_dir, "short.sock"))
    try:
        driver = driver_factory(controller=device)
        driver.wait_for_line("Sesión interrumpida: error al", count=2)
        first = device.accepted[0]
        time.sleep(max(0.0, first + WINDOW + 0.5 - time.monotonic()))
        opens = [t for t in device.accepted if t <= first + WINDOW]
        stop_cleanly(driver)
    finally:
        device.close()
    # Two opens per attempt (a reading and a writing handle), then a second of rest:
    # within the window, the first attempt and two or three more.
    attempts = (len(opens) + 1) // 2
    assert 3 <= attempts <= 4, [round(t - first, 3) for t in opens]


def test_without_a_controller_the_wait_cycle_runs_about_once_a_second(driver, peer):
    """Each wait cycle serves the DAW once, so a device query sent right after
    an answer is answered in the next cycle: the answers count the cycles."""
    driver.wait_for_event("waiting")
    peer.listen(CONTROL)
    peer.talk(CONTROL)

    def answers():
        return [e for e in peer.events(CONTROL) if e.message[0] == "sysex"]

    peer.send(CONTROL, DEVICE_QUERY)
    first = peer.wait_for(lambda _: answers(), timeout=5, what="the first answer")[0].wall
    while True:
        count = len(answers())
        peer.send(CONTROL, DEVICE_QUERY)
        latest = peer.wait_for(lambda _: answers()[count:], timeout=5, what="the next answer")[0].wall
        if latest > first + WINDOW:
            break
    cycles = [e.wall for e in answers() if first < e.wall <= first + WINDOW]
    assert 2 <= len(cycles) <= 3, [round(t - first, 3) for t in cycles]
    stop_cleanly(driver)


# After a failed session ---------------------------------------------------------------------------


@pytest.mark.usefixtures("hidapi_release")
def test_a_failed_session_leaves_the_lights_as_they_were(driver_factory, controller, peer):
    """Only a stop darkens the controller. A session that fails on its reading
    handle while the writing one still works sends no dark state: the
    controller keeps its lights until the next connection repaints them."""
    driver = start_connected(driver_factory, controller)
    peer.talk(MAIN)
    peer.note_on(MAIN, 1, 38, 64)
    peer.cc(MAIN, 1, 29, 100)
    controller.wait_for_leds(lambda leds: leds.pad(3) == (64, 30, 0) and leds.button("browse") == 100)
    lit = controller.leds
    first_writer = next(c for c in controller.connections() if not c.is_reader)

    controller.reader.sock.shutdown(socket.SHUT_RDWR)  # the reading handle fails, the writing one works
    driver.wait_for_line(f"Sesión interrumpida: error al leer de la controladora: {DISCONNECTED}", exact=True)
    controller.wait_for(lambda: not first_writer.open, what="the driver to close the writing handle")
    reports_of_first_session = len(controller.led_history)
    driver.wait_for_event("connected", count=2)
    controller.wait_for(
        lambda: len(controller.led_history) > reports_of_first_session, what="the LED report of the new connection"
    )

    states = [state for _, state in list(controller.led_history)]
    assert not any(state.is_dark() for state in states)
    assert states[-1] == lit  # repainted as it was
    stop_cleanly(driver)
    controller.wait_for_leds(lambda leds: leds.is_dark(), what="the dark state of the stop")
    assert driver.events() == ["ready", "connected", "waiting", "connected"]
