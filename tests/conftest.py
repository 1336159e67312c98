"""Fixtures for the black-box tests: a private JACK server, a virtual
controller, a JACK peer playing the DAW, and the real zembrad binary."""

import os
import pathlib
import shutil
import sys
import tempfile

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("ZEMBRAD_SOURCE_DIR") or pathlib.Path(__file__).resolve().parent.parent)
sys.path.insert(0, str(SOURCE_DIR / "testing"))

from zembrad_harness import Driver, JackPeer, JackServer, VirtualController  # noqa: E402

MAIN_PORT = "Mikro MK2 (zembrad)"
CONTROL_PORT = "Mikro MK2 (zembrad) Control"


@pytest.fixture
def short_dir():
    """A directory with a short path: Unix socket paths are limited to 107 bytes."""
    path = tempfile.mkdtemp(prefix="zvc-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def controller(short_dir):
    """The virtual controller, not yet plugged in (call plug())."""
    device = VirtualController(os.path.join(short_dir, "mikro.sock"))
    yield device
    device.unplug()


@pytest.fixture
def jack_server(tmp_path):
    server = JackServer(log_path=tmp_path / "jackd.log")
    server.start()
    yield server
    server.stop()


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
    started = []

    def start(**options):
        options.setdefault("home", home)
        options.setdefault("controller", controller)
        options.setdefault("jack_server", jack_server)
        driver = Driver(**options)
        started.append(driver)
        return driver.start()

    yield start
    for driver in started:
        driver.stop()
        print(f"zembrad {driver.args} exit status {driver.process.returncode}\n{driver.transcript()}")


@pytest.fixture
def driver(driver_factory):
    """zembrad run with the built-in configuration and event lines on."""
    return driver_factory()
