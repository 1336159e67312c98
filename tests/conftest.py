"""Fixtures for the black-box tests: a private JACK server, a virtual
controller, a JACK peer playing the DAW, and the real zembrad binary.

With ZEMBRAD_TEST_SERVER=pipewire the server is a private PipeWire daemon
instead of jackd, and only the tests named in ON_PIPEWIRE run; pytest itself
must then run under pw-jack, so that the peer and the driver both use
PipeWire's libjack.

With ZEMBRAD_TEST_STREAM=1 the virtual controller streams its pads as the
hardware does, and only the tests named in ON_STREAM run.
"""

import os
import pathlib
import shutil
import tempfile

import pytest

from zembrad_harness import JackPeer, JackServer, PipeWireServer, VirtualController, started_drivers

SOURCE_DIR = pathlib.Path(os.environ.get("ZEMBRAD_SOURCE_DIR") or pathlib.Path(__file__).resolve().parent.parent)

MAIN_PORT = "Mikro MK2 (zembrad)"
CONTROL_PORT = "Mikro MK2 (zembrad) Control"

ON_PIPEWIRE = os.environ.get("ZEMBRAD_TEST_SERVER") == "pipewire"

# What runs on PipeWire: the ports, strikes, feedback to the lights, the Mackie
# Control handshake, every way to stop, and the loss and return of the server.
PIPEWIRE_TESTS = (
    "test_run_lifecycle.py::test_without_events_standard_input_is_never_read",
    "test_run_lifecycle.py::test_second_run_says_busy_and_creates_no_port",
    "test_run_lifecycle.py::test_stop_while_connected_releases_everything_and_darkens_the_controller",
    "test_run_session.py::test_pad_strike_sends_its_note_and_shows_on_the_controller",
    "test_run_session.py::test_daw_feedback_colours_pads_and_lights_buttons",
    "test_run_session.py::test_jack_server_loss_ends_the_session_and_everything_comes_back_with_the_server",
    "test_smoke.py::test_strike_feedback_and_clean_stop",
)

ON_STREAM = os.environ.get("ZEMBRAD_TEST_STREAM") == "1"

# What runs with the pads streaming at the hardware's rhythm: strike and release,
# a hold with aftertouch, the DAW on the lights with the Mackie Control handshake,
# unplugging while held, and every way to stop.
STREAM_TESTS = (
    "test_smoke.py::test_strike_feedback_and_clean_stop",
    "test_run_session.py::test_pad_strike_sends_its_note_and_shows_on_the_controller",
    "test_run_session.py::test_two_pads_sound_together_and_each_keeps_its_own_colour",
    "test_run_session.py::test_daw_feedback_colours_pads_and_lights_buttons",
    "test_run_session.py::test_unplug_releases_held_notes_and_replug_restores_every_light",
    "test_run_lifecycle.py::test_plugged_start_and_ctrl_c_write_exactly_the_progress_lines",
    "test_run_lifecycle.py::test_stop_while_connected_releases_everything_and_darkens_the_controller",
)


def choose(config, items, names, what):
    chosen, found = [], set()
    for item in items:
        name = f"{item.path.name}::{item.originalname}"
        if name in names:
            chosen.append(item)
            found.add(name)
    collected_files = {item.path.name for item in items}
    missing = [name for name in names if name not in found and name.split("::")[0] in collected_files]
    if missing:
        raise pytest.UsageError(f"tests chosen for {what} no longer exist: {missing}")
    config.hook.pytest_deselected(items=[item for item in items if item not in chosen])
    items[:] = chosen


def pytest_collection_modifyitems(config, items):
    if ON_PIPEWIRE:
        choose(config, items, PIPEWIRE_TESTS, "PipeWire")
    if ON_STREAM:
        choose(config, items, STREAM_TESTS, "the streaming controller")


@pytest.fixture
def short_dir():
    """A directory with a short path: Unix socket paths are limited to 107 bytes."""
    path = tempfile.mkdtemp(prefix="zvc-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(params=["0.13", "0.15"])
def hidapi_release(request, monkeypatch):
    """The virtual controller acts as each hidapi release in turn: 0.15 moved a failed
    read's reason from hid_error to hid_read_error. For the tests that check how a
    failed read (an unplugged controller) is worded."""
    monkeypatch.setenv("ZEMBRAD_VIRTUAL_HIDAPI", request.param)
    return request.param


@pytest.fixture
def controller(short_dir):
    """The virtual controller, not yet plugged in (call plug()); streaming with
    ZEMBRAD_TEST_STREAM=1."""
    device = VirtualController(os.path.join(short_dir, "mikro.sock"), stream=ON_STREAM)
    yield device
    device.unplug()
    if ON_STREAM and device.counters["plugs"]:
        assert device.counters["stream_reports"] > 0, "the controller was plugged in but never streamed"


@pytest.fixture
def jack_server(tmp_path, monkeypatch):
    """jackd, or with ZEMBRAD_TEST_SERVER=pipewire a PipeWire daemon; either serves
    this test alone and can be stopped and started again."""
    if not ON_PIPEWIRE:
        server = JackServer(log_path=tmp_path / "jackd.log")
        server.start()
        yield server
        server.stop()
        return
    server = PipeWireServer(log_path=tmp_path / "pipewire.log")
    # The server points this process's JACK clients at itself; undone after the test.
    for name in ("PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "JACK_DEFAULT_SERVER"):
        monkeypatch.delenv(name, raising=False)
    for name, value in server.env.items():
        monkeypatch.setenv(name, value)
    try:
        server.start()
        yield server
    finally:
        server.remove()


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def peer(jack_server):
    """A JACK client playing the DAW; call listen()/talk() with the driver's port names."""
    daw = JackPeer(jack_server)
    yield daw
    daw.close()


@pytest.fixture
def driver_factory(home, controller, jack_server):
    """start(**options) runs zembrad (see zembrad_harness.Driver for the options);
    every driver still running at the end is stopped, and its output is shown
    when the test fails."""
    yield from started_drivers(home=home, controller=controller, jack_server=jack_server)


@pytest.fixture
def driver(driver_factory):
    """zembrad run with the built-in configuration and event lines on."""
    return driver_factory()
