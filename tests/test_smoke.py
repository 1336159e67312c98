"""A short end-to-end run of the real binary: connect, play, take feedback, stop.
It is also the black-box run of the sanitizer build."""

from conftest import MAIN_PORT
from zembrad_harness import reports


def test_strike_feedback_and_clean_stop(controller, peer, driver_factory):
    controller.plug()
    driver = driver_factory()
    driver.wait_for_event("connected")
    peer.listen(MAIN_PORT)
    peer.talk(MAIN_PORT)
    controller.wait_for_reader()

    controller.strike(1, 2500)
    peer.wait_for_message(("note_on", 1, 36, reports.expected_velocity(2500)))
    peer.wait_for_message(("note_off", 1, 36, 0))

    peer.note_on(MAIN_PORT, 1, 37, 127)  # DAW feedback colours pad 2 at full level
    controller.wait_for_leds(lambda leds: leds.pad(2) == (127, 60, 0))

    controller.hold_pad(3, 3000)
    peer.wait_for_message(("note_on", 1, 38, reports.expected_velocity(3000)))
    driver.terminate()
    assert driver.wait() == 0
    # The held pad is released on the way out and the controller goes dark.
    peer.wait_for_message(("note_off", 1, 38, 0))
    peer.assert_nothing_hanging()
    controller.wait_for_leds(lambda leds: leds.is_dark())
    assert "zembrad terminado." in driver.output()[1]
