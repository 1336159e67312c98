"""Driver: the real zembrad binary, run against the virtual controller.

The binary comes from ZEMBRAD_BIN and the hidapi stand-in from
ZEMBRAD_BUILD_DIR/testing/virtual-controller/libzembrad_virtual_controller.so;
both are set by ctest.
"""

import os
import signal
import subprocess
import threading

from .waiting import wait_until

# Sanitizer settings of a sanitized build carry over. So do the library path and
# the runtime directory: under pw-jack they lead the driver to PipeWire's libjack
# and to the PipeWire daemon, where without them it would load jackd's libjack
# and find no server.
# ZEMBRAD_VIRTUAL_HIDAPI: which hidapi release the virtual controller acts as (0.13, 0.15).
PASSED_THROUGH = (
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "TSAN_OPTIONS",
    "LSAN_OPTIONS",
    "LD_LIBRARY_PATH",
    "XDG_RUNTIME_DIR",
    "ZEMBRAD_VIRTUAL_HIDAPI",
)

LIBRARY_RELATIVE_PATH = os.path.join("testing", "virtual-controller", "libzembrad_virtual_controller.so")


def binary_path():
    path = os.environ.get("ZEMBRAD_BIN")
    if not path:
        build = os.environ.get("ZEMBRAD_BUILD_DIR")
        if build:
            path = os.path.join(build, "zembrad", "zembrad")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"zembrad binary not found (ZEMBRAD_BIN={os.environ.get('ZEMBRAD_BIN')!r}); build it first")
    return path


def library_path():
    build = os.environ.get("ZEMBRAD_BUILD_DIR")
    if not build:
        raise RuntimeError("ZEMBRAD_BUILD_DIR is not set; run the tests through ctest or set it to the build directory")
    path = os.path.join(build, LIBRARY_RELATIVE_PATH)
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is missing; build the target zembrad_virtual_controller")
    return path


def config_path(home):
    return os.path.join(home, ".config", "zembrad", "config.toml")


def own_config_home(env, home):
    """On Linux the driver reads its configuration from XDG_CONFIG_HOME when that is
    set, and a PipeWire server's environment (ours, or a desktop's passed on by the
    demo) sets it for the client settings of its libjack (pipewire/). Keep
    HOME/.config the driver's folder: point the variable there and link the
    server's client settings in."""
    server_config = env.get("XDG_CONFIG_HOME")
    if not server_config:
        return
    own = os.path.join(home, ".config")
    os.makedirs(own, exist_ok=True)
    link = os.path.join(own, "pipewire")
    if not os.path.lexists(link) and os.path.isdir(os.path.join(server_config, "pipewire")):
        os.symlink(os.path.join(server_config, "pipewire"), link)
    env["XDG_CONFIG_HOME"] = own


def default_config():
    """The configuration the binary prints as its default."""
    return subprocess.run(
        [binary_path(), "--print-default-config"], check=True, capture_output=True, text=True, timeout=10
    ).stdout


def config_with(*changes):
    """The default configuration with each (old, new) text replaced; each old text
    must stand exactly once, so a change in the default cannot pass unnoticed."""
    text = default_config()
    for old, new in changes:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


class Driver:
    """One zembrad process with a private HOME, the virtual controller and a private JACK server.

    config: text written to HOME/.config/zembrad/config.toml; with
    config_via_argument it goes to a file of its own passed with --config.
    events / debug set ZEMBRAD_EVENTS (empty value) / ZEMBRAD_DEBUG.
    stdout / stderr: a descriptor (or file) of the test's to hand the process as
    that stream instead of a pipe the driver reads; that stream is then not read.
    """

    def __init__(
        self,
        home,
        controller=None,
        jack_server=None,
        args=("run",),
        config=None,
        config_via_argument=False,
        events=True,
        debug=False,
        env=None,
        binary=None,
        library=None,
        preload=True,
        stdout=None,
        stderr=None,
    ):
        self.home = str(home)
        self.controller = controller
        self.jack_server = jack_server
        self.args = list(args)
        self.config = config
        self.config_via_argument = config_via_argument
        self.events_enabled = events
        self.debug = debug
        self.extra_env = dict(env or {})
        self.binary = binary
        self.library = library
        self.preload = preload
        self.targets = {"stdout": stdout, "stderr": stderr}
        self.process = None
        self.stdout_lines = []
        self.stderr_lines = []
        self._cond = threading.Condition()
        self._readers = []

    # Start ----------------------------------------------------------------------------

    def environment(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "JACK_NO_START_SERVER": "1",
        }
        for name in PASSED_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        if self.preload:
            env["LD_PRELOAD"] = self.library or library_path()
            # The stand-in is preloaded ahead of a sanitizer runtime the binary may link.
            asan = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        if self.controller is not None:
            env["ZEMBRAD_VIRTUAL_CONTROLLER"] = self.controller.socket_path
        if self.jack_server is not None:
            env.update(self.jack_server.env)
        if self.events_enabled:
            env["ZEMBRAD_EVENTS"] = ""
        if self.debug:
            env["ZEMBRAD_DEBUG"] = "1"
        env.update(self.extra_env)
        own_config_home(env, self.home)
        return env

    def command(self):
        args = list(self.args)
        if self.config is not None and self.config_via_argument:
            path = os.path.join(self.home, "zembrad-test-config.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.config)
            args += ["--config", path]
        return [self.binary or binary_path()] + args

    def preexec_fn(self):
        """What the child runs before exec, or None: a subclass's limits go here."""
        return None

    def start(self):
        os.makedirs(self.home, exist_ok=True)
        if self.config is not None and not self.config_via_argument:
            path = config_path(self.home)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.config)
        command = self.command()
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE if self.targets["stdout"] is None else self.targets["stdout"],
            stderr=subprocess.PIPE if self.targets["stderr"] is None else self.targets["stderr"],
            env=self.environment(),
            cwd=self.home,
            preexec_fn=self.preexec_fn(),
        )
        for stream, lines, name in (
            (self.process.stdout, self.stdout_lines, "stdout"),
            (self.process.stderr, self.stderr_lines, "stderr"),
        ):
            if stream is None:
                continue
            thread = threading.Thread(target=self._pump, args=(stream, lines), name=f"zembrad-{name}", daemon=True)
            thread.start()
            self._readers.append(thread)
        return self

    def _pump(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._cond:
                lines.append(raw.decode("utf-8", errors="replace").rstrip("\n"))
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self._cond.notify_all()

    # Output -----------------------------------------------------------------------------

    def output(self):
        """(stdout lines, stderr lines) so far."""
        with self._cond:
            return list(self.stdout_lines), list(self.stderr_lines)

    def events(self):
        """Event names written so far ("ready", "connected", …), in order."""
        with self._cond:
            return [line[len("event:") :] for line in self.stdout_lines if line.startswith("event:")]

    def wait_for_line(self, text, stream="stderr", timeout=10.0, count=1, exact=False):
        """Waits until `count` lines of the stream ("stderr", "stdout" or "any") contain
        `text` (or equal it, with exact); returns the last of them."""

        def lines():
            if stream == "stdout":
                return self.stdout_lines
            if stream == "stderr":
                return self.stderr_lines
            return self.stdout_lines + self.stderr_lines

        def matches(line):
            return line == text if exact else text in line

        def nth():
            found = [line for line in lines() if matches(line)]
            return (found[count - 1],) if len(found) >= count else None  # a tuple: "" is a line too

        def ended():
            return self.process.poll() is not None and not self._streams_open()

        with self._cond:
            found = wait_until(self._cond, nth, timeout, give_up=ended)
        if found is not None:
            return found[0]
        raise AssertionError(
            f"no {count} line(s) with {text!r} on {stream} within {timeout} s"
            f" (exit status {self.process.poll()})\n{self.transcript()}"
        )

    def wait_for_event(self, name, timeout=10.0, count=1):
        return self.wait_for_line(f"event:{name}", "stdout", timeout, count, exact=True)

    def _streams_open(self):
        return any(thread.is_alive() for thread in self._readers)

    def transcript(self):
        stdout, stderr = self.output()
        return "stdout:\n" + "".join(f"  {l}\n" for l in stdout) + "stderr:\n" + "".join(f"  {l}\n" for l in stderr)

    # Control -----------------------------------------------------------------------------

    @property
    def pid(self):
        return self.process.pid

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def send_signal(self, sig=signal.SIGINT):
        self.process.send_signal(sig)

    def interrupt(self):
        self.send_signal(signal.SIGINT)

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def close_stdin(self):
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()

    def wait(self, timeout=10.0):
        """Waits for the process to end and for its output to be read; returns the exit status."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"zembrad still running after {timeout} s\n{self.transcript()}") from None
        for thread in self._readers:
            thread.join(5)
        return status

    def stop(self, timeout=10.0):
        """Ends the process however it can: SIGINT, then SIGKILL. Returns the exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            try:
                self.interrupt()
                return self.wait(timeout)
            except AssertionError:
                self.process.kill()
        status = self.process.wait()
        for thread in self._readers:
            thread.join(5)
        self.close_stdin()
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def started_drivers(driver_class=None, **defaults):
    """A fixture's body: yields start(**options), which runs a driver_class (Driver
    by default) with `defaults` under the options; afterwards every one still
    running is stopped and its output shown, for a test that failed."""
    started = []

    def start(**options):
        for name, value in defaults.items():
            options.setdefault(name, value)
        driver = (driver_class or Driver)(**options)
        started.append(driver)
        return driver.start()

    yield start
    for driver in started:
        driver.stop()
        print(f"zembrad {driver.args} exit status {driver.process.returncode}\n{driver.transcript()}")
