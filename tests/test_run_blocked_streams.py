"""Black-box tests of `zembrad run` whose standard streams block, and whose
threads the system refuses.

A terminal stopped with Ctrl-S (XOFF), or a pipe that nobody reads, blocks every
write to it for as long as it likes. The driver's run thread and MIDI thread never
write to a stream themselves, so the music goes on: a lifted pad still reaches the
DAW as a Note Off, and a stop still releases everything, darkens the controller and
ends the process, without waiting on the stream."""

import fcntl
import os
import resource
import signal
import termios
import time

import pytest

from zembrad_harness import Driver, expected_velocity, started_drivers
from zembrad_harness.connecting import ends_dark

MAIN = "Mikro MK2 (zembrad)"
CONTROL = "Mikro MK2 (zembrad) Control"
CONNECTED = "Maschine Mikro MK2 conectada."
FINISHED = "zembrad terminado."
XOFF = b"\x13"
F_SETPIPE_SZ = 1031


class StoppedTerminal:
    """A pseudo-terminal whose output was stopped with XOFF, as Ctrl-S does: every
    write to it blocks until XON, or until the terminal goes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        attributes = termios.tcgetattr(self.slave)
        attributes[0] |= termios.IXON
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        os.write(self.master, XOFF)
        # The line discipline takes the XOFF on a thread of its own: wait until a
        # write of our own (on a separate, non-blocking opening) is refused.
        probe = os.open(os.ttyname(self.slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        try:
            deadline = time.monotonic() + 5
            while True:
                try:
                    os.write(probe, b"x")
                except BlockingIOError:
                    break
                assert time.monotonic() < deadline, "the terminal never stopped"
                time.sleep(0.01)
        finally:
            os.close(probe)
        self.target = self.slave

    def close(self):
        # Hanging up ends whatever write still waits on it.
        os.close(self.slave)
        os.close(self.master)


class FullPipe:
    """A pipe filled to the brim whose reader never reads."""

    def __init__(self):
        self.reader, self.writer = os.pipe()
        fcntl.fcntl(self.writer, F_SETPIPE_SZ, 4096)
        # Filled through a non-blocking flag on the shared description, cleared again
        # before the driver gets it: its writes block as they would on a real pipe.
        flags = fcntl.fcntl(self.writer, fcntl.F_GETFL)
        fcntl.fcntl(self.writer, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            while True:
                os.write(self.writer, b"x" * 512)
        except BlockingIOError:
            pass
        fcntl.fcntl(self.writer, fcntl.F_SETFL, flags)
        self.target = self.writer

    def close(self):
        os.close(self.writer)
        os.close(self.reader)


BLOCKERS = {"xoff-terminal": StoppedTerminal, "unread-pipe": FullPipe}


@pytest.fixture
def drivers(home, controller, jack_server):
    """start(**options) runs a Driver whose stdout or stderr may be a blocked descriptor."""
    yield from started_drivers(Driver, home=home, controller=controller, jack_server=jack_server)


def wait_connected(controller, count=1):
    """The session runs: the first light report shows it has passed its first pass."""
    controller.wait_for_reader()
    controller.wait_for(lambda: controller.counters["led"] >= count, what="the LED report of the connection")


@pytest.mark.parametrize("blocker", sorted(BLOCKERS))
@pytest.mark.parametrize("stream", ["stderr", "stdout"])
def test_a_blocked_stream_never_holds_up_a_release_or_a_stop(drivers, controller, peer, stream, blocker):
    blocked = BLOCKERS[blocker]()
    try:
        controller.plug()
        # Standard output carries the event lines: they are on, so the driver writes there.
        driver = drivers(**{stream: blocked.target})
        wait_connected(controller)
        peer.listen(MAIN)

        controller.hold_pad(1, 2500)
        peer.wait_for_message(("note_on", 1, 36, expected_velocity(2500)), MAIN)
        if stream == "stderr":
            # One more diagnostic line, with the stream still blocked: an unknown button bit.
            controller.set_bit(9)
            controller.set_bit(9, held=False)
        # The lifted pad reaches the DAW however long the stream blocks.
        controller.lift_pad(1)
        peer.wait_for_message(("note_off", 1, 36, 0), MAIN, timeout=2.0)

        # The driver plays on.
        controller.strike(5, 3000)
        peer.wait_for_message(("note_off", 1, 40, 0), MAIN, timeout=2.0)
        controller.hold_pad(2, 2600)
        peer.wait_for_message(("note_on", 1, 37, expected_velocity(2600)), MAIN)
        assert driver.running

        # A stop gives the stream about a second, then ends all the same.
        started = time.monotonic()
        driver.terminate()
        assert driver.wait(timeout=10) == 0
        took = time.monotonic() - started
        assert took < 5, f"the stop took {took:.1f} s"
        peer.wait_for(lambda events: events[-1].message == ("note_off", 1, 37, 0), what="the held pad's Note Off")
        peer.assert_nothing_hanging(MAIN)
        assert ends_dark(controller), controller.led_history[-1:]

        # What the other stream got is whole, in order: it waits behind the blocked
        # one, never mixed with it.
        stdout, stderr = driver.output()
        if stream == "stdout":
            expected = [
                "Configuración: configuración incluida",
                f'Puerto MIDI virtual creado: "{MAIN}"',
                f'Puerto Mackie Control creado: "{CONTROL}"',
            ]
            assert stderr == expected[: len(stderr)], stderr
        else:
            assert stdout == [], stdout
    finally:
        blocked.close()


def test_lines_held_back_by_a_stopped_terminal_come_out_in_order_once_it_goes_on(drivers, controller, peer):
    terminal = StoppedTerminal()
    received = bytearray()
    try:
        controller.plug()
        driver = drivers(stderr=terminal.target)
        wait_connected(controller)
        peer.listen(MAIN)
        controller.strike(3, 2800)
        peer.wait_for_message(("note_off", 1, 38, 0), MAIN, timeout=2.0)
        assert driver.events() == []  # the event lines wait behind the blocked ones

        os.write(terminal.master, b"\x11")  # XON, as Ctrl-Q
        driver.wait_for_event("connected")
        assert driver.events() == ["ready", "connected"]
        driver.terminate()
        assert driver.wait() == 0

        os.set_blocking(terminal.master, False)
        try:
            while chunk := os.read(terminal.master, 4096):
                received += chunk
        except (BlockingIOError, OSError):
            pass
    finally:
        terminal.close()
    # Any "x" first is the probe's, written before the XOFF took effect.
    lines = received.decode("utf-8").lstrip("x").replace("\r\n", "\n").splitlines()
    assert lines == [
        "Configuración: configuración incluida",
        f'Puerto MIDI virtual creado: "{MAIN}"',
        f'Puerto Mackie Control creado: "{CONTROL}"',
        CONNECTED,
        FINISHED,
    ], lines


def vm_size_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


def sanitized(pid):
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
        return any(runtime in maps.read() for runtime in ("libasan", "libtsan", "libubsan"))


def test_a_refused_writer_thread_ends_the_session_and_the_next_attempt_plays(drivers, controller, peer):
    """The controller's writer thread needs a stack of its own: with the driver's
    address space limited to what it already has, the system refuses the thread.
    The session ends with that error, nothing is held, and a second later the wait
    loop tries again; with the limit lifted, the controller plays."""
    driver = drivers()
    driver.wait_for_event("ready")
    if sanitized(driver.pid):
        pytest.skip("a sanitizer's runtime needs address space of its own")
    soft, hard = resource.prlimit(driver.pid, resource.RLIMIT_AS)
    # Room for small allocations, none for a thread's stack (8 MiB by default).
    resource.prlimit(driver.pid, resource.RLIMIT_AS, (vm_size_bytes(driver.pid) + (2 << 20), hard))
    try:
        peer.listen(MAIN)
        controller.plug()
        refused = (
            "Sesión interrumpida: no se pudo arrancar el hilo de escritura de la controladora: "
            "Resource temporarily unavailable (os error 11)"
        )
        driver.wait_for_line(refused, exact=True)
        driver.wait_for_event("waiting")
        # Tried again a second later, and refused again while the limit holds.
        driver.wait_for_line(refused, exact=True, count=2, timeout=5)
        assert driver.running
    finally:
        resource.prlimit(driver.pid, resource.RLIMIT_AS, (soft, hard))
    wait_connected(controller)
    controller.strike(4, 2700)
    peer.wait_for_message(("note_off", 1, 39, 0), MAIN)
    assert peer.messages(MAIN)[0] == ("note_on", 1, 39, expected_velocity(2700))
    driver.terminate()
    assert driver.wait() == 0
    peer.assert_nothing_hanging(MAIN)
    assert driver.output()[1][-1] == FINISHED
