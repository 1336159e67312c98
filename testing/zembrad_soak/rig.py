"""One private set-up for a soak scenario: a JACK server, the virtual controller,
a temporary HOME, the real driver and a JACK peer playing the DAW."""

import collections
import fcntl
import os
import shutil
import signal
import tempfile
import time

from zembrad_harness import Driver, JackPeer, JackServer, VirtualController, binary_path

MAIN = "Mikro MK2 (zembrad)"
CONTROL = "Mikro MK2 (zembrad) Control"
CONNECTED_LINE = "Maschine Mikro MK2 conectada."
FINISHED_LINE = "zembrad terminado."
PORTS_LINE = "Puerto MIDI virtual creado"
CONFIG_LINE = "Configuración:"
# The encoder's relative CC (built-in configuration): its 127 means one step left.
ENCODER_CC = 14


def give_children_default_stop_signals():
    """A process started in the background by a shell (or by nohup) ignores SIGINT
    (and SIGHUP), and every process it starts inherits that: the driver would then
    drop a stop signal that comes before its hook exists, instead of dying of it as
    it does when started from a terminal. A handler of our own (which does nothing
    here) is reset to the default action in each child. Returns the signals changed."""
    changed = []
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, lambda *_: None)
            changed.append(signal.Signals(number).name)
    return changed


class Outcome:
    """What one scenario measured (figures, in order) and every rule it found broken."""

    def __init__(self, name):
        self.name = name
        self.figures = []
        self.violations = []
        self.notes = []

    def figure(self, label, value):
        self.figures.append((label, value))

    def check(self, condition, message):
        if not condition:
            self.violations.append(message)
        return condition

    def violation(self, message):
        self.violations.append(message)

    def note(self, message):
        self.notes.append(message)

    def same_messages(self, received, expected, message, success_label, success_text):
        """Checks that the DAW got exactly `expected`; shows the first difference if not."""
        if self.check(received == expected, message):
            self.figure(success_label, success_text)
            return True
        first = next((i for i, (a, b) in enumerate(zip(received, expected)) if a != b), min(len(received), len(expected)))
        self.figure("first difference", f"#{first}: got {received[first:first + 3]}, expected {expected[first:first + 3]}")
        return False

    def stopped_cleanly(self, driver, peer):
        """SIGTERM ends the run with status 0 and nothing held at the DAW's main port."""
        driver.terminate()
        status = driver.wait(15)
        self.check(status == 0, f"exit status {status} after SIGTERM")
        watch = HangWatch(peer, MAIN)
        self.check(watch.wait_until_clear(), f"held at the DAW after the stop: {watch.hanging}")

    @property
    def ok(self):
        return not self.violations

    def render(self):
        lines = [f"== {self.name}: {'ok' if self.ok else 'VIOLATIONS'}"]
        width = max((len(label) for label, _ in self.figures), default=0)
        lines += [f"  {label:<{width}}  {value}" for label, value in self.figures]
        lines += [f"  note: {text}" for text in self.notes]
        lines += [f"  VIOLATION: {text}" for text in self.violations]
        return "\n".join(lines)


class Rig:
    """Everything one scenario needs; close() stops all of it."""

    def __init__(self, log=None):
        self.dir = tempfile.mkdtemp(prefix="zsoak-", dir="/tmp")  # short: socket paths are limited
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        self.log = log or (lambda text: None)
        self.server = None
        self.controller = VirtualController(os.path.join(self.dir, "mikro.sock"))
        self.drivers = []
        self.peers = []

    def start_server(self):
        self.server = JackServer(log_path=os.path.join(self.dir, f"jackd-{len(self.drivers)}.log"))
        self.server.start()
        return self.server

    def start_connected(self, outcome, **options):
        """A server, the controller plugged in and the driver connected to it; None
        (and a violation) when the driver does not connect."""
        self.start_server()
        self.controller.plug()
        driver = self.start_driver(**options)
        if not wait_for_event_count(driver, "connected", 1, 15):
            outcome.violation(f"the driver did not connect\n{driver.transcript()}")
            return None
        return driver

    def start_driver(self, stderr_path=None, **options):
        """The driver with the rig's HOME, controller and server. With stderr_path its
        standard error is appended to that file, as the background instance's is to
        its log, instead of being read line by line (which a flood of lines would
        slow down); the shell that opens the file makes way for the driver itself."""
        if stderr_path is not None:
            options["args"] = ("-c", 'exec "$0" run 2>>"$1"', options.get("binary") or binary_path(), stderr_path)
            options["binary"] = "/bin/sh"
        options.setdefault("home", self.home)
        options.setdefault("controller", self.controller)
        options.setdefault("jack_server", self.server)
        driver = Driver(**options)
        self.drivers.append(driver)
        return driver.start()

    def peer(self, listen=(MAIN, CONTROL), talk=(), name="daw"):
        daw = JackPeer(self.server, name=name)
        self.peers.append(daw)
        for port in listen:
            daw.listen(port)
        for port in talk:
            daw.talk(port)
        return daw

    def close_peer(self, daw):
        if daw in self.peers:
            self.peers.remove(daw)
            daw.close()

    def pid_file(self):
        return os.path.join(self.home, ".local", "state", "zembrad", "zembrad.pid")

    def lock_is_free(self):
        """True when nobody holds the instance lock (or the pid file was never made)."""
        try:
            fd = os.open(self.pid_file(), os.O_RDWR)
        except FileNotFoundError:
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def close(self):
        for driver in self.drivers:
            try:
                driver.stop()
            except Exception:  # a soak run reports its own findings; never hide them behind clean-up
                pass
        for daw in list(self.peers):
            try:
                daw.close()
            except Exception:
                pass
        self.peers.clear()
        self.controller.unplug()
        if self.server is not None:
            self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class HangWatch:
    """Follows what the peer received on one port and knows what is left held:
    notes whose last Note On was not ended, and CCs whose last value was 127."""

    def __init__(self, peer, port, ignore_ccs=(ENCODER_CC,)):
        self.peer = peer
        self.port = port
        self.ignore_ccs = set(ignore_ccs)
        self.notes = set()
        self.ccs = set()
        self.seen = 0
        self.counts = collections.Counter()

    def update(self):
        events = self.peer.events(self.port)
        for event in events[self.seen :]:
            message = event.message
            kind = message[0]
            self.counts[kind] += 1
            if kind == "note_on" and message[3] > 0:
                self.notes.add(message[1:3])
            elif kind in ("note_on", "note_off"):
                self.notes.discard(message[1:3])
            elif kind == "cc" and message[2] not in self.ignore_ccs:
                if message[3] == 127:
                    self.ccs.add(message[1:3])
                elif message[3] == 0:
                    self.ccs.discard(message[1:3])
        self.seen = len(events)
        return self

    @property
    def hanging(self):
        return sorted(self.notes) + [("cc",) + cc for cc in sorted(self.ccs)]

    def wait_until_clear(self, timeout=3.0):
        """True once nothing is held (MIDI of a session's end may still be on its way)."""
        deadline = time.monotonic() + timeout
        while True:
            if not self.update().hanging:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)


def wait_for_event_count(driver, name, count, timeout):
    """Waits for the count-th event line `name`; False on time-out (instead of raising)."""
    try:
        driver.wait_for_event(name, timeout=timeout, count=count)
        return True
    except AssertionError:
        return False
