"""Black-box tests of a `zembrad run` session: pads and buttons towards the
DAW, the DAW's feedback towards the lights, the Mackie Control handshake and
LEDs, the debug lines, and what survives unplugging the controller."""

import time

import pytest

from zembrad_harness import (
    JackPeer,
    LedState,
    config_with,
    expected_pressure,
    expected_velocity,
    led_report,
    pad_to_slot,
)
from zembrad_harness.connecting import joined_messages, start_connected, stop_cleanly, wait_connected

MAIN = "Mikro MK2 (zembrad)"
CONTROL = "Mikro MK2 (zembrad) Control"

IDLE = (10, 4, 0)
PRESSED = (127, 60, 0)
NOT_FOUND = "hidapi error: No HID devices with requested VID/PID found in the system."
WAIT_LINE = f"Esperando a la Maschine Mikro MK2: {NOT_FOUND}"
DISCONNECTED = "hidapi error: hid_read_timeout: unexpected poll error (device disconnected)"
SERVER_START_ERROR = -10839  # kMIDIServerStartErr: no MIDI server to send through
HANDSHAKE = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7])
QUERY_ANSWERED = "Mackie Control: el DAW envió la consulta 00 (modelo 14); respondida."
NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def note_name(note):
    return f"{NOTE_NAMES[note % 12]}{note // 12 - 2}"


def idle_pads(changes=None):
    """Every pad idle, apart from {pad number: colour}."""
    pads = {pad: IDLE for pad in range(1, 17)}
    pads.update(changes or {})
    return pads


def wait_for_status(controller, text):
    """The status line reads `text` and nothing after it (the reader of the
    whole line runs on into the pad map)."""

    def shows():
        return controller.framebuffer.read_text(3, 56, 1, max_chars=len(text) + 1).rstrip() == text

    controller.wait_for(shows, what=f"status {text!r}")


def control_bytes(peer):
    return joined_messages(peer, CONTROL)


# Pads ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "pad, pressure",
    [(1, 2500), (16, 1750), (6, 3300), (11, 4095), (9, 200)],
    ids=["pad1-2500", "pad16-1750", "pad6-3300", "pad11-top", "pad9-threshold"],
)
def test_pad_strike_sends_its_note_and_shows_on_the_controller(driver_factory, controller, peer, pad, pressure):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)
    note, velocity, aftertouch = 35 + pad, expected_velocity(pressure), expected_pressure(pressure)
    slot = pad_to_slot(pad)

    controller.hold_pad(pad, pressure)
    peer.wait_for_message(("note_on", 1, note, velocity), MAIN)
    controller.wait_for_leds(lambda leds: leds == LedState(led_report(pads=idle_pads({pad: PRESSED}))))
    wait_for_status(controller, f"VEL {velocity}")
    view = controller.wait_for_screen(lambda v: v["pads"][slot]["pressed"] and v["note"] == note_name(note))
    assert [cell["pressed"] for cell in view["pads"]].count(True) == 1

    controller.lift_pad(pad)
    peer.wait_for_message(("note_off", 1, note, 0), MAIN)
    controller.wait_for_leds(lambda leds: leds == LedState(led_report(pads=idle_pads())))
    controller.wait_for_screen(lambda v: not v["pads"][slot]["pressed"])

    # The tenth scan, one after the strike, reports the pressure, unless it
    # stays below the aftertouch step.
    expected = [("note_on", 1, note, velocity)]
    if aftertouch >= 2:
        expected.append(("poly_aftertouch", 1, note, aftertouch))
    expected.append(("note_off", 1, note, 0))
    assert peer.messages(MAIN) == expected
    assert peer.messages(CONTROL) == []
    assert controller.screen()["note"] == note_name(note)
    stop_cleanly(driver)
    peer.assert_nothing_hanging()


def test_two_pads_sound_together_and_each_keeps_its_own_colour(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)

    controller.hold_pad(1, 2500)
    controller.hold_pad(13, 1750)  # pad 1 stays pressed through these scans
    peer.wait_for_message(("note_on", 1, 48, expected_velocity(1750)), MAIN)
    controller.wait_for_leds(lambda leds: leds.pads == idle_pads({1: PRESSED, 13: PRESSED}))
    controller.set_pressure(1, 3000)  # harder on pad 1: aftertouch for it alone
    controller.scan(2)
    peer.wait_for_message(("poly_aftertouch", 1, 36, expected_pressure(3000)), MAIN)
    controller.lift_pad(13)
    peer.wait_for_message(("note_off", 1, 48, 0), MAIN)
    controller.wait_for_leds(lambda leds: leds.pads == idle_pads({1: PRESSED}))
    assert ("note_off", 1, 36, 0) not in peer.messages(MAIN)
    controller.lift_pad(1)
    peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
    stop_cleanly(driver)
    peer.assert_nothing_hanging()


# Buttons and encoder ---------------------------------------------------------------------------------


def play(controller, action):
    if action.startswith("turn"):
        controller.turn(int(action.split()[1]))
    else:
        controller.click(action)


JOG_RIGHT = bytes([0xB0, 0x3C, 0x01])
JOG_LEFT = bytes([0xB0, 0x3C, 0x41])

# action, status line, main port messages, Mackie Control bytes
WITH_LOGIC = [
    ("browse", "BROWSE", [("cc", 1, 29, 127), ("cc", 1, 29, 0)], b""),
    ("note_repeat", "NOTE REPEAT", [("cc", 1, 31, 127), ("cc", 1, 31, 0)], b""),
    ("play", "PLAY", [], bytes([0x90, 0x5E, 0x7F, 0x90, 0x5E, 0x00])),
    ("turn 2", "ENC +2", [], JOG_RIGHT * 2),
    ("turn -1", "ENC -1", [], JOG_LEFT),
    ("encoder_push", "ENCODER PUSH", [("cc", 1, 102, 127), ("cc", 1, 102, 0)], b""),
]
WITHOUT_LOGIC = [
    ("play", "PLAY", [("cc", 10, 24, 127), ("cc", 10, 24, 0)]),
    ("turn 2", "ENC +2", [("cc", 10, 14, 1), ("cc", 10, 14, 1)]),
    ("turn -3", "ENC -3", [("cc", 10, 14, 127)] * 3),
    ("browse", "BROWSE", [("cc", 10, 29, 127), ("cc", 10, 29, 0)]),
]


@pytest.mark.parametrize("action, status, main, control", WITH_LOGIC, ids=[row[0] for row in WITH_LOGIC])
def test_button_or_encoder_with_mackie_control(driver_factory, controller, peer, action, status, main, control):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)

    play(controller, action)
    wait_for_status(controller, status)
    if main:
        peer.wait_for_events(len(main), MAIN)
    if control:
        peer.wait_for(lambda _: len(control_bytes(peer)) >= len(control), what=control.hex(" "))
    stop_cleanly(driver)  # anything sent by mistake has gone out by the end
    assert peer.messages(MAIN) == main
    assert control_bytes(peer) == control
    assert not [line for line in driver.output()[1] if "[debug]" in line]


@pytest.mark.parametrize("action, status, main", WITHOUT_LOGIC, ids=[row[0] for row in WITHOUT_LOGIC])
def test_button_or_encoder_without_mackie_control_on_channel_10(driver_factory, controller, peer, action, status, main):
    controller.plug()
    config = config_with(("enabled = true", "enabled = false"), ("channel = 1", "channel = 10"))
    driver = driver_factory(config=config)
    wait_connected(driver, controller)
    peer.listen(MAIN)
    assert not peer.has_port(peer.source_name(CONTROL))
    assert controller.wait_for_screen(lambda v: v["channel"] == "CH 10")

    play(controller, action)
    wait_for_status(controller, status)
    peer.wait_for_events(len(main), MAIN)
    stop_cleanly(driver)
    assert peer.messages(MAIN) == main


def test_unknown_button_bit_is_reported_and_sends_nothing(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)

    controller.set_bit(9)
    controller.set_bit(9, held=False)
    driver.wait_for_line("bit de botón desconocido: 9 = true", exact=True)
    controller.click("browse")  # the release of bit 9 has been read by now
    wait_for_status(controller, "BROWSE")
    stop_cleanly(driver)
    stderr = driver.output()[1]
    # A faulty controller could send these on every report: the first is written,
    # the next ones within 10 s only counted, and the count told at the end.
    assert [line for line in stderr if line.startswith("bit")] == [
        "bit de botón desconocido: 9 = true",
        "bit de botón desconocido: se omitió 1 aviso más.",
    ]
    assert [m for m in peer.messages(MAIN) if m[2] != 29] == []
    assert peer.messages(CONTROL) == []


# Feedback from the DAW -----------------------------------------------------------------------------------


def test_daw_feedback_colours_pads_and_lights_buttons(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller)
    peer.talk(MAIN)
    peer.talk(CONTROL)
    peer.listen(CONTROL)

    peer.note_on(MAIN, 1, 36, 64)
    controller.wait_for_leds(lambda leds: leds.pads == idle_pads({1: (64, 30, 0)}))
    controller.wait_for_screen(lambda v: v["pads"][pad_to_slot(1)]["dot"])
    peer.note_on(MAIN, 6, 37, 127)  # any channel is taken
    peer.note_on(MAIN, 1, 51, 1)
    controller.wait_for_leds(lambda leds: leds.pads == idle_pads({1: (64, 30, 0), 2: PRESSED, 16: (1, 0, 0)}))
    peer.note_off(MAIN, 1, 36, 64)
    peer.note_on(MAIN, 1, 37, 0)
    controller.wait_for_leds(lambda leds: leds.pads == idle_pads({16: (1, 0, 0)}))
    controller.wait_for_screen(lambda v: not v["pads"][pad_to_slot(1)]["dot"])

    peer.cc(MAIN, 1, 24, 100)  # play is a Mackie Control button, still its CC sets its light
    peer.cc(MAIN, 1, 29, 127)
    controller.wait_for_leds(lambda leds: leds.lit_buttons() == {"play": 100, "browse": 127})

    peer.send(CONTROL, [0x90, 0x5E, 0x7F])  # Play LED on
    controller.wait_for_leds(lambda leds: leds.lit_buttons() == {"play": 127, "browse": 127})
    peer.send(CONTROL, [0x90, 0x5E, 0x00])
    controller.wait_for_leds(lambda leds: leds.lit_buttons() == {"browse": 127})

    peer.send(CONTROL, HANDSHAKE)
    reply = peer.wait_for_message(lambda m: m[0] == "sysex", CONTROL).data
    assert len(reply) == 18
    assert reply[:6] == bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x01])
    assert reply[6:13] == b"ZEMBRAD"
    assert all(b < 0x80 for b in reply[13:17]) and reply[17] == 0xF7
    driver.wait_for_line(QUERY_ANSWERED, exact=True)

    peer.send(CONTROL, HANDSHAKE)  # a DAW that asks again gets the same answer
    second = peer.wait_for(lambda events: [e for e in events if e.message[0] == "sysex"][1:])[0].data
    assert second == reply

    stop_cleanly(driver)
    # Within 10 s of the first, an answered query is only counted; the count is told at the end.
    assert [line for line in driver.output()[1] if "Mackie" in line] == [
        f'Puerto Mackie Control creado: "{CONTROL}"',
        QUERY_ANSWERED,
        "Mackie Control: se omitió 1 aviso más de consultas respondidas.",
    ]


def test_play_press_follows_the_play_led_sent_by_the_daw(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller)
    peer.talk(CONTROL)
    peer.listen(CONTROL)

    peer.send(CONTROL, [0x90, 0x5E, 0x7F])  # the DAW is playing
    controller.wait_for_leds(lambda leds: leds.button("play") == 127)
    controller.click("play")  # so play means Stop
    peer.wait_for(lambda _: len(control_bytes(peer)) >= 6)
    stop_cleanly(driver)
    assert control_bytes(peer) == bytes([0x90, 0x5D, 0x7F, 0x90, 0x5D, 0x00])


def test_feedback_sent_while_unplugged_shows_once_connected(driver_factory, controller, peer):
    driver = driver_factory()
    driver.wait_for_event("waiting")
    peer.talk(MAIN)
    peer.talk(CONTROL)
    peer.listen(CONTROL)

    peer.note_on(MAIN, 1, 37, 127)
    peer.cc(MAIN, 1, 29, 50)
    peer.send(CONTROL, [0x90, 0x5E, 0x7F])
    peer.send(CONTROL, HANDSHAKE)  # answered while waiting, too
    peer.wait_for_message(lambda m: m[0] == "sysex", CONTROL, timeout=5)
    driver.wait_for_line(QUERY_ANSWERED, exact=True)
    assert controller.counters["connections"] == 0

    controller.plug()
    wait_connected(driver, controller)
    first = controller.led_history[0][1]
    assert first == LedState(led_report(buttons={"browse": 50, "play": 127}, pads=idle_pads({2: PRESSED})))
    stop_cleanly(driver)


# Unplugging ------------------------------------------------------------------------------------------------


@pytest.mark.usefixtures("hidapi_release")
def test_unplug_releases_held_notes_and_replug_restores_every_light(driver_factory, controller, peer):
    driver = driver_factory()
    driver.wait_for_line(WAIT_LINE, exact=True)
    controller.plug()
    wait_connected(driver, controller)
    peer.listen(MAIN)
    peer.listen(CONTROL)
    peer.talk(MAIN)
    peer.talk(CONTROL)

    peer.note_on(MAIN, 1, 38, 64)
    peer.cc(MAIN, 1, 29, 100)
    peer.send(CONTROL, [0x90, 0x5E, 0x7F])
    lit = LedState(led_report(buttons={"browse": 100, "play": 127}, pads=idle_pads({3: (64, 30, 0)})))
    controller.wait_for_leds(lambda leds: leds == lit)
    controller.hold_pad(1, 2500)
    controller.press("rec")
    controller.press("browse")
    peer.wait_for_message(("note_on", 1, 36, expected_velocity(2500)), MAIN)
    peer.wait_for_message(("cc", 1, 29, 127), MAIN)
    peer.wait_for_message(("note_on", 1, 0x5F, 0x7F), CONTROL)  # Record, held
    wait_for_status(controller, "BROWSE")
    controller.wait_for_leds(lambda leds: leds.pad(1) == PRESSED)
    bands_before = {band: controller.counters[f"display_band_{band}"] for band in range(4)}
    leds_before = controller.counters["led"]

    controller.unplug()
    driver.wait_for_line(f"Sesión interrumpida: error al leer de la controladora: {DISCONNECTED}", exact=True)
    peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
    peer.wait_for_message(("cc", 1, 29, 0), MAIN)
    peer.wait_for_message(("note_on", 1, 0x5F, 0x00), CONTROL)
    driver.wait_for_event("waiting", count=2)
    driver.wait_for_line(WAIT_LINE, exact=True, count=2, timeout=5)  # the same reason, written again
    driver.wait_for_event("waiting", count=3)
    peer.assert_nothing_hanging(MAIN)
    peer.assert_nothing_hanging(CONTROL)

    controller.plug()
    wait_connected(driver, controller, count=2)
    controller.wait_for(lambda: controller.counters["led"] > leds_before)
    # The held pad is forgotten; the DAW's pad level and both lights come back.
    controller.wait_for_leds(lambda leds: leds == lit)
    assert controller.led_history[-1][1] == lit
    controller.wait_for(lambda: all(controller.counters[f"display_band_{b}"] > bands_before[b] for b in range(4)))
    view = controller.wait_for_screen(lambda v: v["note"] == "C1")
    assert not any(cell["pressed"] for cell in view["pads"])
    wait_for_status(controller, "BROWSE")  # the status survives the reconnection

    stop_cleanly(driver)
    assert driver.output()[1][3:] == [
        WAIT_LINE,
        "Maschine Mikro MK2 conectada.",
        f"Sesión interrumpida: error al leer de la controladora: {DISCONNECTED}",
        WAIT_LINE,
        "Maschine Mikro MK2 conectada.",
        "zembrad terminado.",
    ]
    assert driver.events() == ["ready", "waiting", "connected", "waiting", "waiting", "connected"]
    peer.assert_nothing_hanging(MAIN)


# Failures on the way out -----------------------------------------------------------------------------------


def test_failed_write_to_the_lights_ends_the_session_and_the_driver_reconnects(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller)
    peer.listen(MAIN)
    peer.talk(MAIN)
    controller.hold_pad(1, 2500)
    peer.wait_for_message(("note_on", 1, 36, expected_velocity(2500)), MAIN)

    assert controller.break_writer() == 1
    peer.note_on(MAIN, 1, 38, 64)  # a pad level: the next LED report has nowhere to go
    driver.wait_for_line("Sesión interrumpida: error al escribir en la controladora", exact=True)
    peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
    peer.assert_nothing_hanging(MAIN)

    # The controller is still there: the next wait cycle opens it again, with the DAW's level.
    wait_connected(driver, controller, count=2)
    controller.wait_for_leds(lambda leds: leds == LedState(led_report(pads=idle_pads({3: (64, 30, 0)}))))
    controller.strike(5, 3000)
    peer.wait_for_message(("note_off", 1, 40, 0), MAIN)
    assert ("note_on", 1, 40, expected_velocity(3000)) in peer.messages(MAIN)

    stop_cleanly(driver)
    assert driver.output()[1][3:] == [
        "Maschine Mikro MK2 conectada.",
        "Sesión interrumpida: error al escribir en la controladora",
        "Maschine Mikro MK2 conectada.",
        "zembrad terminado.",
    ]
    assert driver.events() == ["ready", "connected", "waiting", "connected"]


def test_jack_server_loss_ends_the_session_and_everything_comes_back_with_the_server(
    driver_factory, controller, jack_server
):
    driver = start_connected(driver_factory, controller)
    daw = JackPeer(jack_server)
    try:
        daw.listen(MAIN)
        controller.strike(1, 2500)
        daw.wait_for_message(("note_off", 1, 36, 0), MAIN)
    finally:
        daw.close()

    jack_server.stop()
    driver.wait_for_line("Se perdió la conexión con el servidor JACK; se reintentará cada segundo.", exact=True)
    controller.strike(2, 2500)  # its Note On cannot go out: the session ends
    driver.wait_for_line(f"Sesión interrumpida: CoreMIDI rechazó el envío (OSStatus {SERVER_START_ERROR})",
                         exact=True)
    driver.wait_for_event("waiting", count=1)

    # libjack lets go of the dead client half a second after the loss; start after that.
    time.sleep(1.0)
    jack_server.start()
    driver.wait_for_line("Conexión con el servidor JACK recuperada; puertos MIDI restablecidos.", exact=True)
    wait_connected(driver, controller, count=2)
    daw = JackPeer(jack_server)
    try:
        daw.listen(MAIN)
        daw.talk(MAIN)
        daw.note_on(MAIN, 1, 38, 64)
        controller.wait_for_leds(lambda leds: leds.pad(3) == (64, 30, 0))
        controller.strike(4, 3000)
        daw.wait_for_message(("note_off", 1, 39, 0), MAIN)
        notes = [m for m in daw.messages(MAIN) if m[0] in ("note_on", "note_off")]
        assert notes == [("note_on", 1, 39, expected_velocity(3000)), ("note_off", 1, 39, 0)]
        stop_cleanly(driver)
        daw.assert_nothing_hanging(MAIN)
    finally:
        daw.close()
    # The controller may be opened again before or after the server is back: the two are independent.
    stderr = [line for line in driver.output()[1][3:] if line != "Maschine Mikro MK2 conectada."]
    # Pad 2's strike never reached the DAW, so its release is not sent either: nothing
    # was held there to let go of.
    assert stderr == [
        "Se perdió la conexión con el servidor JACK; se reintentará cada segundo.",
        f"Sesión interrumpida: CoreMIDI rechazó el envío (OSStatus {SERVER_START_ERROR})",
        "Conexión con el servidor JACK recuperada; puertos MIDI restablecidos.",
        "zembrad terminado.",
    ]
    assert driver.output()[1].count("Maschine Mikro MK2 conectada.") == 2
    assert driver.events() == ["ready", "connected", "waiting", "connected"]


# Debug lines -------------------------------------------------------------------------------------------------


def test_debug_lines_show_mackie_control_traffic_only(driver_factory, controller, peer):
    driver = start_connected(driver_factory, controller, debug=True)
    peer.talk(CONTROL)
    peer.talk(MAIN)

    controller.click("play")
    driver.wait_for_line("[debug] botón → DAW 90 5e 00", exact=True)
    controller.turn(2)
    driver.wait_for_line("[debug] botón → DAW b0 3c 01 b0 3c 01", exact=True)
    controller.click("browse")  # main port: no debug line
    wait_for_status(controller, "BROWSE")
    peer.note_on(MAIN, 1, 36, 100)  # main port feedback: none either
    controller.wait_for_leds(lambda leds: leds.pad(1) == (100, 47, 0))
    peer.send(CONTROL, [0x90, 0x5E, 0x7F])
    driver.wait_for_line("[debug] DAW → LED  90 5e 7f", exact=True)
    controller.wait_for_leds(lambda leds: leds.button("play") == 127)

    stop_cleanly(driver)
    assert [line for line in driver.output()[1] if line.startswith("[debug]")] == [
        "[debug] botón → DAW 90 5e 7f",
        "[debug] botón → DAW 90 5e 00",
        "[debug] botón → DAW b0 3c 01 b0 3c 01",
        "[debug] DAW → LED  90 5e 7f",
    ]
