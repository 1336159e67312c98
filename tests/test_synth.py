"""A real instrument on the other end: FluidSynth plays what the driver sends,
with the controller streaming its pads as the hardware does, and a JACK client
of ours listens to it. Times are JACK frames, exact whatever the load."""

import os
import signal
import time

import pytest

from zembrad_harness import VirtualController, config_with, expected_velocity
from zembrad_harness.connecting import wait_connected
from zembrad_harness.synth import NOISE_FLOOR, SOUNDING, AudioRecorder, Synth, synth_available

MAIN = "Mikro MK2 (zembrad)"
MAIN_OUT = f"zembrad:{MAIN} out"
FINISHED = "zembrad terminado."
ORGAN = 16  # General MIDI's drawbar organ: it sounds for as long as a note is held
CHORD = (1, 5, 8)  # notes 36, 40, 43

@pytest.fixture
def controller(short_dir):
    """The virtual controller, streaming its pads as the hardware does."""
    device = VirtualController(os.path.join(short_dir, "mikro.sock"), stream=True)
    yield device
    device.unplug()


@pytest.fixture
def synth(jack_server, tmp_path):
    missing = synth_available()
    if missing:  # scripts/bootstrap installs both packages; a test that cannot hear is no pass
        pytest.fail(missing)
    with Synth(jack_server, tmp_path / "fluidsynth.log") as instrument:
        # Every channel but the drums plays the organ.
        for channel in range(16):
            if channel != 9:
                instrument.command(f"prog {channel} {ORGAN}")
        instrument.sync()
        yield instrument


@pytest.fixture
def ear(jack_server, synth):
    recorder = AudioRecorder(jack_server, synth.outputs)
    yield recorder
    recorder.close()
    assert not recorder.callback_errors


def start_playing(driver_factory, controller, synth, ear, peer, **options):
    """The driver connected to the streaming controller, its main output into the
    synthesizer and the DAW's peer."""
    controller.plug()
    driver = driver_factory(**options)
    wait_connected(driver, controller)
    ear.client.connect(MAIN_OUT, synth.midi_in)
    peer.listen(MAIN)
    return driver


def periods(jack_server, count):
    return count * jack_server.period


def assert_silent_a_second_after(ear, jack_server, frame):
    """Nothing sounds from one second after `frame` on (half a second is listened to)."""
    second = jack_server.rate
    ear.wait_for_frame(frame + second + second // 2)
    loudest = ear.peak(frame + second, frame + second + second // 2)
    assert loudest <= NOISE_FLOOR, f"still sounding a second after the end: peak {loudest:g}"


def test_a_strike_sounds_within_a_few_periods_and_a_release_lets_it_fade(
    driver_factory, controller, synth, ear, peer, jack_server
):
    driver = start_playing(driver_factory, controller, synth, ear, peer)
    assert ear.peak(ear.next_frame() - jack_server.rate // 4) <= NOISE_FLOOR  # silence before any strike

    controller.hold_pad(1, 2500)
    note_on = peer.wait_for_message(("note_on", 1, 36, expected_velocity(2500)), MAIN)
    sound = ear.first_sound(note_on.frame - periods(jack_server, 1))
    assert note_on.frame - jack_server.period <= sound.first_loud < note_on.frame + periods(jack_server, 3), (note_on, sound)

    time.sleep(0.3)  # the organ keeps sounding while the pad is held
    held = ear.next_frame()
    ear.wait_for_frame(held)
    assert ear.peak(held - jack_server.rate // 10, held) > SOUNDING

    controller.lift_pad(1)
    note_off = peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
    assert ear.peak(note_off.frame - periods(jack_server, 2), note_off.frame) > SOUNDING  # sounding up to the release
    assert_silent_a_second_after(ear, jack_server, note_off.frame)
    faded = ear.silent_from(note_off.frame)
    assert faded is not None and faded > note_off.frame, "the release cut no sound short: nothing was sounding"
    driver.interrupt()
    assert driver.wait() == 0


@pytest.mark.parametrize("end", ["unplug", "SIGTERM", "SIGINT"])
def test_no_note_sounds_a_second_after_the_driver_ends_with_a_chord_held(
    driver_factory, controller, synth, ear, peer, jack_server, end
):
    driver = start_playing(driver_factory, controller, synth, ear, peer)
    for pad in CHORD:
        controller.hold_pad(pad, 3000)
    for pad in CHORD:
        peer.wait_for_message(("note_on", 1, 35 + pad, expected_velocity(3000)), MAIN)
    sounding = ear.next_frame()
    ear.wait_for_frame(sounding + jack_server.period)
    assert ear.peak(sounding - jack_server.rate // 10) > SOUNDING

    ended = ear.next_frame()
    if end == "unplug":
        controller.unplug()  # the pads are still held as the cable goes
        driver.wait_for_line("Sesión interrumpida: error al leer de la controladora", timeout=10)
    else:
        driver.send_signal(getattr(signal, end))
        assert driver.wait() == 0
        assert driver.output()[1][-1] == FINISHED
    assert_silent_a_second_after(ear, jack_server, ended)
    peer.assert_nothing_hanging()
    if end == "unplug":
        driver.interrupt()
        assert driver.wait() == 0


def test_no_note_sounds_a_second_after_a_stalled_jack_server_comes_back(
    driver_factory, controller, synth, ear, peer, jack_server
):
    driver = start_playing(driver_factory, controller, synth, ear, peer)
    for pad in CHORD:
        controller.hold_pad(pad, 3000)
    for pad in CHORD:
        peer.wait_for_message(("note_on", 1, 35 + pad, expected_velocity(3000)), MAIN)

    os.kill(jack_server.process.pid, signal.SIGSTOP)
    try:
        # Pressure that changes on every scan fills the driver's ring with aftertouch
        # while nobody takes it out; then the pads are let go, still in the stall.
        deadline = time.monotonic() + 20
        step = 0
        while time.monotonic() < deadline:
            step += 1
            for pad in CHORD:
                controller.set_pressure(pad, 2000 + 400 * (step % 3))
            controller.scan(2)
        for pad in CHORD:
            controller.set_pressure(pad, 0)
        controller.scan(4)
        time.sleep(0.5)
    finally:
        os.kill(jack_server.process.pid, signal.SIGCONT)
    resumed = ear.next_frame()
    assert_silent_a_second_after(ear, jack_server, resumed)
    peer.assert_nothing_hanging()
    driver.interrupt()
    assert driver.wait() == 0


@pytest.mark.parametrize(
    "muted, sounds",
    [(0, True), (4, False)],
    ids=["old-channel-muted-plays", "configured-channel-muted-stays-silent"],
)
def test_a_moved_channel_and_note_arrive_where_the_configuration_says(
    driver_factory, controller, synth, ear, peer, jack_server, muted, sounds
):
    config = config_with(("channel = 1\n", "channel = 5\n"), ("base_note = 36\n", "base_note = 60\n"))
    driver = start_playing(driver_factory, controller, synth, ear, peer, config=config)
    synth.command(f"cc {muted} 7 0")  # the synthesizer mutes a channel (volume 0)
    synth.sync()

    controller.hold_pad(2, 2500)
    note_on = peer.wait_for_message(("note_on", 5, 61, expected_velocity(2500)), MAIN)
    if sounds:
        sound = ear.first_sound(note_on.frame - periods(jack_server, 1))
        assert sound.first_loud < note_on.frame + periods(jack_server, 3)
    else:
        ear.wait_for_frame(note_on.frame + jack_server.rate // 2)
        assert ear.peak(note_on.frame - periods(jack_server, 1)) <= NOISE_FLOOR
    controller.lift_pad(2)
    peer.wait_for_message(("note_off", 5, 61, 0), MAIN)
    driver.interrupt()
    assert driver.wait() == 0
    assert [m for m in peer.messages(MAIN) if m[0] in ("note_on", "note_off")] == [
        ("note_on", 5, 61, expected_velocity(2500)),
        ("note_off", 5, 61, 0),
    ]
