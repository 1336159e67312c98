"""A private JACK server per test, and a JACK client that plays the DAW.

The server runs the dummy backend under a unique name; everything that talks
to it gets JACK_DEFAULT_SERVER=<that name>, so a user's own server is never
touched. PipeWireServer stands in for it when the tests run on PipeWire's JACK
layer: a private pipewire daemon in a runtime directory of its own.
"""

import collections
import ctypes
import itertools
import mmap
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import jack

from . import midi
from .waiting import wait_until

_server_numbers = itertools.count(1)

# libjack reports failed connection attempts on standard error; while probing
# for a server that is still starting they are expected, so they are kept here.
jack_messages = collections.deque(maxlen=200)
jack.set_error_function(lambda message: jack_messages.append(("error", message)))
jack.set_info_function(lambda message: jack_messages.append(("info", message)))

DRIVER_CLIENT = "zembrad"

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_parent():
    """Runs in the child before exec: jackd gets SIGTERM when the test process dies,
    so a killed test run leaves no server behind (and jackd frees its registry slot)."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class _NoServerSlot(Exception):
    pass


# jackd2 records each running server in a shared registry of 8 slots. A server
# that ends normally frees its slot, but one that was killed leaves it taken for
# good (jackd reclaims a dead server's slot only for a server of the same name,
# and every test server has a name of its own), until no server can start on the
# machine. Slots whose server process no longer exists are freed here, as jackd
# itself would free them. Layout of jackd2 1.9: a 24-byte header starting with
# the magic "JACK", then 8 slots of a pid and a 257-byte name, 264 bytes each.
_REGISTRY = "/dev/shm/jack-shm-registry"
_REGISTRY_MAGIC = 0x4A41434B
_SLOTS, _FIRST_SLOT, _SLOT_SIZE = 8, 24, 264


def _process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def reclaim_server_slots(pids=None):
    """Frees registry slots of JACK servers that no longer run (only those of
    `pids` when given); returns how many were freed."""
    freed = 0
    try:
        with open(_REGISTRY, "r+b") as f:
            registry = mmap.mmap(f.fileno(), 0)
            try:
                if len(registry) < _FIRST_SLOT + _SLOTS * _SLOT_SIZE:
                    return 0
                if struct.unpack_from("<I", registry, 0)[0] != _REGISTRY_MAGIC:
                    return 0
                for slot in range(_SLOTS):
                    base = _FIRST_SLOT + slot * _SLOT_SIZE
                    (pid,) = struct.unpack_from("<i", registry, base)
                    if pid <= 0 or (pids is not None and pid not in pids) or _process_exists(pid):
                        continue
                    if not bytes(registry[base + 4 : base + 9]) == b"jack-":
                        continue  # not the layout this code knows: leave it alone
                    if struct.unpack_from("<i", registry, base)[0] == pid:  # still the same dead server
                        registry[base : base + _SLOT_SIZE] = bytes(_SLOT_SIZE)
                        freed += 1
            finally:
                registry.close()
    except (OSError, ValueError):
        return 0
    return freed


class _ServerProcess:
    """What jackd and pipewire share here: one child process with its output in a
    log file, ended by SIGTERM and brought back by start()."""

    process = None
    _log = None
    log_path = None

    def _spawn(self, env):
        self._log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            self.command(),
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            env=env,
            start_new_session=True,
            preexec_fn=_end_with_parent,
        )

    def _ended_at_start(self):
        """The exit status when the process has ended (and is forgotten), else None."""
        if self.process.poll() is None:
            return None
        status = self.process.returncode
        self.process = None
        self._cleanup()
        return status

    def _accepts_clients(self):
        try:
            probe = jack.Client("probe", servername=self.name, no_start_server=True)
            probe.close()
            return True
        except jack.JackOpenError:
            return False

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, timeout=15.0):
        """Ends the server with SIGTERM; only after `timeout` is it killed."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self._after_kill(self.process.pid)
        self.process = None  # start() may bring the same server back
        self._cleanup()

    def _after_kill(self, pid):
        pass

    def _cleanup(self):
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class JackServer(_ServerProcess):
    """jackd with the dummy backend under a unique server name."""

    def __init__(self, name=None, log_path=None, rate=48000, period=256):
        self.name = name or f"zembrad-test-{os.getpid()}-{next(_server_numbers)}-{os.urandom(3).hex()}"
        self.log_path = str(log_path) if log_path else None
        self.rate = rate
        self.period = period
        self.process = None
        self._log = None

    @property
    def env(self):
        """Environment for a process that must use this server and never start one."""
        return {"JACK_DEFAULT_SERVER": self.name, "JACK_NO_START_SERVER": "1"}

    def command(self):
        # Synchronous mode: each cycle waits for every client, so a Python client
        # that is late on a loaded machine delays the cycle instead of having its
        # MIDI dropped or its last buffer repeated, as happens in the default
        # asynchronous mode.
        return [
            "jackd", "--no-realtime", "--sync", "--name", self.name,
            "-d", "dummy", "-r", str(self.rate), "-p", str(self.period), "-C", "0", "-P", "0",
        ]  # fmt: skip

    def start(self, timeout=15.0, slot_timeout=120.0):
        """Starts jackd and waits until a client can connect.

        jackd2 serves at most 8 servers per machine; while all are taken (by
        tests running in parallel), the start is retried for up to slot_timeout.
        """
        if self.process is not None:
            return self
        if self.log_path is None:
            handle, self.log_path = tempfile.mkstemp(prefix="jackd-", suffix=".log")
            os.close(handle)
        slot_deadline = time.monotonic() + slot_timeout
        while True:
            self._launch()
            try:
                self._wait_until_ready(timeout)
                return self
            except _NoServerSlot:
                if reclaim_server_slots():
                    continue
                if time.monotonic() >= slot_deadline:
                    raise RuntimeError(f"no JACK server slot became free within {slot_timeout} s:\n{self.log()}")
                time.sleep(0.5 + random.random())

    def _launch(self):
        env = dict(os.environ)
        env.pop("JACK_DEFAULT_SERVER", None)
        env["JACK_NO_AUDIO_RESERVATION"] = "1"
        self._spawn(env)

    def _wait_until_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            status = self._ended_at_start()
            if status is not None:
                log = self.log()
                if "Too many servers already active" in log:
                    raise _NoServerSlot()
                raise RuntimeError(f"jackd ended at start-up ({status}):\n{log}")
            if self._accepts_clients():
                return
            if time.monotonic() >= deadline:
                self.stop()
                raise RuntimeError(f"jackd did not accept clients within {timeout} s:\n{self.log()}")
            time.sleep(0.05)

    def _after_kill(self, pid):
        # In synchronous mode a client that was killed keeps jackd busy for a few
        # seconds; a jackd killed in turn cannot free its registry slot itself.
        reclaim_server_slots(pids={pid})


def libjack_is_pipewire():
    """True when this process runs on PipeWire's libjack (started under pw-jack),
    not on jackd's."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return any("/pipewire-0.3/jack/libjack" in line for line in maps)
    except OSError:
        return False


# pw-jack puts PipeWire's libjack first on LD_LIBRARY_PATH; the loader expands ${LIB}.
PW_JACK_LIBRARY_PATH = "/usr/${LIB}/pipewire-0.3/jack"

_PIPEWIRE_CONF = """\
# Only the dummy driver runs the graph; a fixed quantum keeps the cycle as steady
# as jackd's dummy backend.
context.properties = {{
    default.clock.rate        = {rate}
    default.clock.quantum     = {quantum}
    default.clock.min-quantum = {quantum}
    default.clock.max-quantum = {quantum}
}}
"""

# Otherwise PipeWire hands a Note On of velocity 0 to the receiver as a Note Off of
# velocity 64, and the tests compare bytes exactly as sent.
_JACK_CONF = """\
jack.properties = {
    jack.fix-midi-events = false
}
"""

# For Python's own clients only. PipeWire's libjack stops a client's process thread
# with pthread_cancel when it deactivates; a thread cancelled inside Python (waiting
# for the interpreter lock, say) leaves that lock taken for good, and every thread of
# the process hangs. Stopped the plain way, the thread finishes its callback first.
# The driver keeps PipeWire's default: its callback never waits on anything.
_NO_CANCEL_CONF = """\
context.properties = {
    loop.cancel = false
}
"""


def _write_jack_conf(config_home, text):
    folder = os.path.join(config_home, "pipewire", "jack.conf.d")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "zembrad-test.conf"), "w", encoding="utf-8") as f:
        f.write(text)


def use_safe_pipewire_clients(config_home):
    """Makes the JACK clients that this process opens from now on safe to close on
    PipeWire's libjack, with a JACK configuration of their own in `config_home`
    (XDG_CONFIG_HOME of this process, not of the driver)."""
    _write_jack_conf(config_home, _NO_CANCEL_CONF)
    os.environ["XDG_CONFIG_HOME"] = config_home


class PipeWireServer(_ServerProcess):
    """A private PipeWire daemon whose JACK layer stands in for jackd.

    It gets its own XDG_RUNTIME_DIR (mode 700) and XDG_CONFIG_HOME, so it never
    meets a desktop's PipeWire. JACK clients reach it only through PipeWire's
    libjack: run this process under pw-jack, and pass `env` (and LD_LIBRARY_PATH)
    to the driver. start() points this process's own clients at it, with a JACK
    configuration of their own (see use_safe_pipewire_clients). The same
    interface as JackServer: stop() and start() again brings the server back
    under the same name.
    """

    name = "pipewire-0"  # the socket's name in XDG_RUNTIME_DIR; also the JACK server name

    def __init__(self, log_path=None, rate=48000, quantum=1024):
        # Unix socket paths are limited to 107 bytes: a short directory under /tmp.
        self.root = tempfile.mkdtemp(prefix="zpw-", dir="/tmp")
        self.runtime_dir = os.path.join(self.root, "run")
        self.config_home = os.path.join(self.root, "config")  # the daemon's and the driver's
        self.peer_config_home = os.path.join(self.root, "peer-config")  # this process's
        self.log_path = str(log_path) if log_path else os.path.join(self.root, "pipewire.log")
        self.rate = rate
        self.quantum = quantum
        self.process = None
        self._log = None
        os.mkdir(self.runtime_dir, 0o700)
        os.chmod(self.runtime_dir, 0o700)  # whatever the umask
        folder = os.path.join(self.config_home, "pipewire", "pipewire.conf.d")
        os.makedirs(folder)
        with open(os.path.join(folder, "zembrad-test.conf"), "w", encoding="utf-8") as f:
            f.write(_PIPEWIRE_CONF.format(rate=rate, quantum=quantum))
        _write_jack_conf(self.config_home, _JACK_CONF)
        _write_jack_conf(self.peer_config_home, _JACK_CONF + _NO_CANCEL_CONF)

    @property
    def socket_path(self):
        return os.path.join(self.runtime_dir, self.name)

    @property
    def env(self):
        """Environment for a JACK client on PipeWire's libjack that must use this daemon.
        (PipeWire's libjack reads its own jack.conf from XDG_CONFIG_HOME.)"""
        return {
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": self.config_home,
            "JACK_NO_START_SERVER": "1",
        }

    def command(self):
        return ["pipewire"]

    def start(self, timeout=15.0):
        """Starts pipewire and waits until a JACK client can connect. This process's
        own JACK clients find it through XDG_RUNTIME_DIR, which is set here."""
        if self.process is not None:
            return self
        if not libjack_is_pipewire():
            raise RuntimeError("PipeWire tests need PipeWire's libjack: run them under pw-jack")
        for name in ("PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "JACK_DEFAULT_SERVER"):
            os.environ.pop(name, None)  # each would lead a client elsewhere
        os.environ.update(self.env, XDG_CONFIG_HOME=self.peer_config_home)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.root,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": self.config_home,
        }
        self._spawn(env)
        deadline = time.monotonic() + timeout
        while True:
            status = self._ended_at_start()
            if status is not None:
                raise RuntimeError(f"pipewire ended at start-up ({status}):\n{self.log()}")
            if os.path.exists(self.socket_path) and self._accepts_clients():
                return self
            if time.monotonic() >= deadline:
                self.stop()
                raise RuntimeError(f"pipewire did not accept JACK clients within {timeout} s:\n{self.log()}")
            time.sleep(0.05)

    def remove(self):
        """Stops the daemon and removes its directories."""
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __exit__(self, *exc):
        self.remove()


def close_client(client):
    """Deactivates and closes a JACK client; one whose server is gone only closes."""
    try:
        client.deactivate()
    except jack.JackError:
        pass
    client.close()


class MidiEvent(collections.namedtuple("MidiEvent", "port frame wall data")):
    """One received JACK MIDI event: the driver port it came from, its frame time,
    the monotonic wall-clock time of its process cycle, and its bytes."""

    @property
    def message(self):
        return midi.decode(self.data)


class JackPeer:
    """The DAW's side of zembrad's virtual ports.

    listen("Mikro MK2 (zembrad)") connects to the driver's source
    "zembrad:Mikro MK2 (zembrad) out" and records what arrives; talk(...)
    connects to its destination "zembrad:Mikro MK2 (zembrad) in", and send()
    and the helpers deliver MIDI there.
    """

    def __init__(self, server, name="daw", driver_client=DRIVER_CLIENT):
        self.server = server
        self.driver_client = driver_client
        self.client = jack.Client(name, servername=server.name, no_start_server=True)
        self._cond = threading.Condition()
        self._received = []
        self._sent = []
        self._inputs = ()  # (driver port name, own port)
        self._outputs = ()  # (driver port name, own port, queue)
        self._queues = {}
        self._numbers = itertools.count(1)
        self.callback_errors = []
        self.cycles = 0
        self.client.set_process_callback(self._process)
        self.client.activate()

    # The process callback runs on JACK's thread.
    def _process(self, frames):
        self.cycles += 1
        try:
            base = self.client.last_frame_time
            now = time.monotonic()
            arrived = []
            for name, port in self._inputs:
                for offset, data in port.incoming_midi_events():
                    arrived.append(MidiEvent(name, base + offset, now, bytes(data)))
            if arrived:
                with self._cond:
                    self._received.extend(arrived)
                    self._cond.notify_all()
            for name, port, queue in self._outputs:
                port.clear_buffer()
                written = []
                while queue:
                    try:
                        port.write_midi_event(0, queue[0])
                    except Exception:
                        break  # the cycle's buffer is full; the rest goes next cycle
                    written.append(MidiEvent(name, base, now, queue.popleft()))
                if written:
                    with self._cond:
                        self._sent.extend(written)
                        self._cond.notify_all()
        except Exception as error:  # never let an exception escape into JACK
            self.callback_errors.append(repr(error))

    # Ports ---------------------------------------------------------------------------

    def source_name(self, port_name):
        return f"{self.driver_client}:{port_name} out"

    def destination_name(self, port_name):
        return f"{self.driver_client}:{port_name} in"

    def has_port(self, full_name):
        return bool(self.client.get_ports(name_pattern="^" + re.escape(full_name) + "$"))

    def wait_for_port(self, full_name, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not self.has_port(full_name):
            if time.monotonic() >= deadline:
                ports = [p.name for p in self.client.get_ports(is_midi=True)]
                raise AssertionError(f"JACK port {full_name!r} did not appear within {timeout} s; MIDI ports: {ports}")
            time.sleep(0.02)

    def listen(self, port_name, timeout=10.0):
        """Records what the driver sends on its virtual source `port_name`."""
        source = self.source_name(port_name)
        self.wait_for_port(source, timeout)
        own = self.client.midi_inports.register(f"from{next(self._numbers)}")
        self._inputs = self._inputs + ((port_name, own),)
        self.client.connect(source, own)
        self._wait_cycles(2)
        return own

    def talk(self, port_name, timeout=10.0):
        """Opens a way to send MIDI to the driver's virtual destination `port_name`."""
        destination = self.destination_name(port_name)
        self.wait_for_port(destination, timeout)
        own = self.client.midi_outports.register(f"to{next(self._numbers)}")
        queue = collections.deque()
        self._queues[port_name] = queue
        self._outputs = self._outputs + ((port_name, own, queue),)
        self.client.connect(own, destination)
        self._wait_cycles(2)
        return own

    def _wait_cycles(self, count, timeout=5.0):
        """A new connection takes effect at a cycle boundary; wait until it surely has."""
        target = self.cycles + count
        deadline = time.monotonic() + timeout
        while self.cycles < target:
            if time.monotonic() >= deadline:
                raise AssertionError(f"JACK ran no process cycle within {timeout} s")
            time.sleep(0.002)

    # Sending ---------------------------------------------------------------------------

    def send(self, port_name, data, wait=True, timeout=5.0):
        """Sends one MIDI event (any bytes) to the driver's destination `port_name`."""
        queue = self._queues.get(port_name)
        if queue is None:
            raise ValueError(f"not talking to {port_name!r}; call talk() first")
        queue.append(bytes(data))
        if wait:
            self.flush(port_name, timeout)

    def flush(self, port_name=None, timeout=5.0):
        """Waits until every queued event has been handed to JACK."""
        queues = [self._queues[port_name]] if port_name else list(self._queues.values())
        deadline = time.monotonic() + timeout
        while any(queues):
            if time.monotonic() >= deadline:
                raise AssertionError(f"JACK did not take the queued MIDI within {timeout} s")
            time.sleep(0.005)

    def note_on(self, port_name, channel, note, velocity, **kw):
        self.send(port_name, midi.note_on(channel, note, velocity), **kw)

    def note_off(self, port_name, channel, note, velocity=0, **kw):
        self.send(port_name, midi.note_off(channel, note, velocity), **kw)

    def cc(self, port_name, channel, number, value, **kw):
        self.send(port_name, midi.control_change(channel, number, value), **kw)

    def sysex(self, port_name, payload, **kw):
        """Sends F0 payload F7 (payload without the framing bytes)."""
        self.send(port_name, bytes([0xF0]) + bytes(payload) + bytes([0xF7]), **kw)

    @property
    def sent(self):
        with self._cond:
            return list(self._sent)

    # Receiving -----------------------------------------------------------------------

    def events(self, port_name=None):
        with self._cond:
            return [e for e in self._received if port_name is None or e.port == port_name]

    def messages(self, port_name=None):
        """Received events decoded: ("note_on", channel 1..16, note, velocity), ("cc", …), …"""
        return [e.message for e in self.events(port_name)]

    def clear(self):
        with self._cond:
            self._received.clear()
            self._sent.clear()

    def wait_for(self, predicate, timeout=5.0, what=None):
        """Waits until predicate(list of received events) is truthy; returns its value."""
        with self._cond:
            value = wait_until(self._cond, lambda: predicate(list(self._received)), timeout)
            if value:
                return value
            received = [e.message for e in self._received]
        errors = f"; process callback errors: {self.callback_errors}" if self.callback_errors else ""
        raise AssertionError(f"timed out after {timeout} s waiting for {what or 'MIDI'}; received: {received}{errors}")

    def wait_for_events(self, count, port_name=None, timeout=5.0):
        """Waits until at least `count` events arrived (on one port, or on any); returns them."""

        def enough(events):
            mine = [e for e in events if port_name is None or e.port == port_name]
            return mine if len(mine) >= count else None

        return self.wait_for(enough, timeout, f"{count} events")

    def wait_for_message(self, message, port_name=None, timeout=5.0):
        """Waits for a decoded message (a tuple, or a predicate on tuples); returns the event."""
        matches = message if callable(message) else (lambda m: m == message)

        def found(events):
            for e in events:
                if (port_name is None or e.port == port_name) and matches(e.message):
                    return e
            return None

        return self.wait_for(found, timeout, f"message {message!r}")

    def hanging(self, port_name=None, button_ccs=None, ignore_ccs=(14,)):
        return midi.hanging(self.messages(port_name), button_ccs, ignore_ccs)

    def assert_nothing_hanging(self, port_name=None, button_ccs=None, ignore_ccs=(14,)):
        """Every Note On was ended and every button CC 127 was followed by a CC 0.

        The encoder's relative CC (14 in the built-in configuration) is ignored,
        since its 127 means one step to the left.
        """
        notes, ccs = self.hanging(port_name, button_ccs, ignore_ccs)
        assert not notes and not ccs, f"hanging notes {notes}, held CCs {ccs}; received {self.messages(port_name)}"

    # Life ----------------------------------------------------------------------------

    def close(self):
        close_client(self.client)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
