"""The running pieces of scripts/play: a JACK server if needed, the virtual
controller, the real `zembrad run`, the JACK client that watches the driver's
ports, the thread that plays the controller, and the loop that draws the view
and reads keys."""

import contextlib
import curses
import locale
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import jack

from zembrad_harness import Driver, Framebuffer, JackServer, VirtualController

from . import colours, keys, layout, settings
from .jack_monitor import PortMonitor
from .performer import Performer
from .view import CursesView

STOP_TIMEOUT = 15.0  # seconds the driver gets to stop after SIGINT
CONNECT_RETRY, CONNECT_CHECK = 0.1, 1.0  # seconds between looks at the driver's ports
RECORDS_KEPT = 5.0  # seconds between clearing what the virtual controller records


class PlayError(Exception):
    """A reason why the session cannot start, worded for the user."""


class Interrupted(Exception):
    """SIGINT, SIGTERM or SIGHUP arrived."""


class _JackServerName:
    """A JACK server that was running already, by name (None: the default one)."""

    def __init__(self, name):
        self.name = name


class Hands(threading.Thread):
    """Plays the virtual controller: the only thread that sends it input."""

    def __init__(self, controller, performer):
        super().__init__(name="play-hands", daemon=True)
        self.controller = controller
        self.performer = performer
        self.commands = queue.Queue()
        self.lock = threading.Lock()
        self.shift_held = False
        self.error = None

    def send(self, *command):
        self.commands.put(command)

    def stop(self):
        self.send("stop")
        self.join(5)

    def state(self):
        with self.lock:
            return self.performer.pads_down(), self.performer.buttons_down(), self.shift_held

    def run(self):
        try:
            self._loop()
        except Exception as error:  # shown in the view; the driver keeps running
            self.error = f"the virtual controller stopped: {error!r}"

    def _loop(self):
        while True:
            deadline = self.performer.next_deadline(time.monotonic())
            timeout = None if deadline is None else max(deadline - time.monotonic(), 0)
            try:
                command = self.commands.get(timeout=timeout)
            except queue.Empty:
                command = None
            if command == ("stop",):
                return
            with self.lock:
                now = time.monotonic()
                if command is not None:
                    self._apply(command, now)
                ops = self.performer.tick(now)
            for op in ops:
                self._send(op)

    def _apply(self, command, now):
        kind = command[0]
        if kind == "strike":
            self.performer.strike(command[1], command[2], now)
        elif kind == "latch":
            self.performer.latch(command[1], command[2])
        elif kind == "release_latched":
            self.performer.release_latched()
        elif kind == "button":
            if self.performer.press_button(command[1], now):
                self.controller.press(command[1])
        elif kind == "shift":
            self.shift_held = not self.shift_held
            (self.controller.press if self.shift_held else self.controller.release)("shift")
        elif kind == "turn":
            self.controller.turn(command[1])
        elif kind == "plug":
            if self.controller.plugged:
                self.controller.unplug()
                self.performer.reset()
                self.shift_held = False
                self.controller.send_buttons(bits=0)  # reaches nobody: only forgets what was held
            else:
                self.controller.plug()

    def _send(self, op):
        if op[0] == "release":
            self.controller.release(op[1])
        elif op[0] == "pads":
            _, frame, reports = op
            if self.controller.stream:
                self.controller.set_frame(frame)  # the stream carries it from the next report on
                return
            for _ in range(reports):
                self.controller.send_pads(frame, frame)


def _jack_server_running(name):
    try:
        probe = jack.Client("zembrad-play-probe", servername=name, no_start_server=True)
    except jack.JackOpenError:
        return None
    try:
        return any(port.name.startswith("zembrad:") for port in probe.get_ports())
    finally:
        probe.close()


def passed_environment(environ, existing_server):
    """What the driver needs from our environment to reach the JACK server:
    LD_LIBRARY_PATH (pw-jack points it at PipeWire's libjack) and XDG_RUNTIME_DIR
    (where PipeWire's socket lives), and for a server that runs already its
    JACK_*, PIPEWIRE_* and D-Bus settings."""
    passed = {name: environ[name] for name in ("LD_LIBRARY_PATH", "XDG_RUNTIME_DIR") if name in environ}
    if existing_server:
        passed.update(
            {
                name: value
                for name, value in environ.items()
                if name.startswith(("JACK_", "PIPEWIRE_")) or name == "DBUS_SESSION_BUS_ADDRESS"
            }
        )
    return passed


def user_config_path(environ):
    """The configuration that `zembrad run` would read for this user, if there is one:
    below XDG_CONFIG_HOME when that is an absolute path, else below HOME/.config."""
    folder = environ.get("XDG_CONFIG_HOME")
    if not folder or not os.path.isabs(folder):
        home = environ.get("HOME")
        if not home:
            return None
        folder = os.path.join(home, ".config")
    path = os.path.join(folder, "zembrad", "config.toml")
    return path if os.path.isfile(path) else None


class Play:
    def __init__(self, build_dir, binary, config=None, server=None, daw=False, say=print, stream=True):
        self.build_dir = build_dir
        self.binary = binary
        self.library = os.path.join(build_dir, "testing", "virtual-controller", "libzembrad_virtual_controller.so")
        self.config = config
        self.server_option = server
        self.daw = daw
        self.stream = stream
        self.say = say
        self.workdir = tempfile.mkdtemp(prefix="zembrad-play-", dir="/tmp")
        self.server = None  # our own JackServer, when we started one
        self.server_label = ""
        self.settings = None
        self.settings_note = None
        self.controller = None
        self.driver = None
        self.monitor = None
        self.hands = None
        self.listening = False
        self.stopping = False
        self.status = None
        self._screen = (None, "")  # the framebuffer last drawn as text, and that text

    # Start -------------------------------------------------------------------------------

    def start(self):
        if not (os.isatty(0) and os.isatty(1)):
            raise PlayError("the view needs a terminal on standard input and output")
        for path, what in ((self.binary, "the zembrad binary"), (self.library, "the virtual controller library")):
            if not os.path.exists(path):
                raise PlayError(f"{what} is missing ({path}); run scripts/play without --no-build to build it")
        self.settings = self._read_settings()
        jack_server, existing = self._jack_server()
        self.controller = VirtualController(os.path.join(self.workdir, "mikro.sock"), stream=self.stream)
        self.controller.plug()
        args = ["run"] + (["--config", self.config] if self.config else [])
        self.say(f"Starting {self.binary} {' '.join(args)}")
        self.driver = Driver(
            os.path.join(self.workdir, "home"),
            self.controller,
            jack_server if self.server is not None else None,
            args=args,
            events=True,
            env={**passed_environment(os.environ, existing), **self._server_env(jack_server)},
            binary=self.binary,
            library=self.library,
        ).start()
        self.monitor = PortMonitor(jack_server.name)
        self.monitor.watch(self.settings.port_name)
        if self.settings.mackie_port_name is not None:
            self.monitor.watch(self.settings.mackie_port_name)
        if self.daw:
            self.monitor.echo(self.settings.port_name)
        performer = Performer(settings.strike_pressures(self.settings), self.settings.attack_scans)
        self.hands = Hands(self.controller, performer)
        self.hands.start()

    def _server_env(self, server):
        if self.server is not None:
            return {}  # Driver adds our own server's settings
        return {"JACK_DEFAULT_SERVER": server.name} if server.name else {}

    def _read_settings(self):
        if self.config:
            source, text = self.config, None
            try:
                with open(self.config, encoding="utf-8") as f:
                    text = f.read()
            except (OSError, UnicodeDecodeError) as error:
                self.settings_note = f"cannot read it here ({error.strerror or error})"
            if text is not None:
                try:
                    return settings.parse(text, source)
                except settings.SettingsError as error:
                    self.settings_note = f"not understood here ({error})"
            # The driver reads the file itself and says what is wrong with it; the
            # view shows the built-in names and notes meanwhile.
            built_in = self._built_in_settings()
            built_in.source = f"{source} (shown with the built-in values: {self.settings_note})"
            return built_in
        return self._built_in_settings()

    def _built_in_settings(self):
        try:
            text = subprocess.run(
                [self.binary, "--print-default-config"], capture_output=True, check=True, text=True, timeout=10
            ).stdout
        except (OSError, subprocess.SubprocessError) as error:
            raise PlayError(f"{self.binary} --print-default-config failed: {error}") from None
        return settings.parse(text)

    def _jack_server(self):
        """The JACK server to use: --server NAME, else the one that runs (when no
        zembrad is on it yet), else a private one. Returns it and whether it was running."""
        if self.server_option is not None:
            found = _jack_server_running(self.server_option)
            if found is None:
                raise PlayError(f"no JACK server named {self.server_option!r} is running")
            if found:
                raise PlayError(f"a zembrad client already runs on the JACK server {self.server_option!r}")
            self.server_label = f"JACK server {self.server_option!r}"
            return _JackServerName(self.server_option), True
        found = _jack_server_running(None)
        if found is False:
            default = os.environ.get("JACK_DEFAULT_SERVER")
            self.server_label = f"JACK server {default!r}" if default else "the running JACK server"
            return _JackServerName(None), True
        if found:
            self.say("A zembrad client already runs on the JACK server: using a private one instead.")
        self.server = JackServer(name=f"zembrad-play-{os.getpid()}", log_path=os.path.join(self.workdir, "jackd.log"))
        self.say(f"Starting a private JACK server (dummy backend) named {self.server.name!r}")
        self.server.start()
        self.server_label = f"private JACK server {self.server.name!r}"
        return self.server, False

    # While it runs ---------------------------------------------------------------------------

    def driver_state(self):
        status = self.driver.process.poll()
        if status is not None:
            return f"ended, exit status {status}"
        if self.stopping:
            return "stopping (SIGINT)"
        events = self.driver.events()
        return events[-1] if events else "starting"

    def snapshot(self, help_shown, latch_mode, colour_mode):
        pads_down, buttons_down, shift_held = self.hands.state()
        stderr = self.driver.output()[1]
        notes = []
        if self.hands.error:
            notes.append(f"play: {self.hands.error}")
        if self.monitor.server_lost:
            notes.append("play: the JACK server went away; the MIDI logs have stopped")
        state = self.driver_state()
        if not self.listening and not state.startswith("ended"):
            state += "  ·  ports not connected yet"
        return layout.Snapshot(
            settings=self.settings,
            leds=self.controller.leds,
            screen_text=self._screen_text(),
            main_log=self.monitor.messages(self.settings.port_name),
            mackie_log=self.monitor.messages(self.settings.mackie_port_name),
            stderr_lines=stderr[-200:] + notes,
            driver_state=state + ("  ·  DAW echo on" if self.daw else ""),
            plugged=self.controller.plugged,
            shift_held=shift_held,
            latch_mode=latch_mode,
            pads_down=pads_down,
            buttons_down=buttons_down,
            server_label=self.server_label,
            colour_mode=colour_mode,
            help=help_shown,
        )

    def _screen_text(self):
        """The screen as half blocks, worked out again only when the driver has changed it."""
        pixels = bytes(self.controller.snapshot().data)
        if pixels != self._screen[0]:
            self._screen = (pixels, Framebuffer(pixels).to_ascii())
        return self._screen[1]

    # Stop ----------------------------------------------------------------------------------

    def stop_driver(self):
        """Stops the driver with SIGINT, as Ctrl-C would; returns its exit status."""
        if self.driver is None or self.driver.process is None:
            return None
        if self.driver.process.poll() is None:
            self.stopping = True
            self.driver.interrupt()
            try:
                self.status = self.driver.wait(STOP_TIMEOUT)
            except AssertionError:
                self.driver.process.kill()
                self.driver.process.wait()
                self.status = None
                self.say(f"zembrad did not stop within {STOP_TIMEOUT:.0f} s of SIGINT and was killed.")
                return None
        self.status = self.driver.process.returncode
        return self.status

    def close(self):
        """Ends everything that start() began, whatever state it is in."""
        if self.hands is not None:
            self.hands.stop()
        if self.driver is not None and self.driver.process is not None:
            self.stop_driver()
            self.driver.close_stdin()
        if self.monitor is not None:
            with contextlib.suppress(jack.JackError):
                self.monitor.close()
        if self.controller is not None:
            self.controller.unplug()
        if self.server is not None:
            self.server.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


def run_view(play, screen, interrupted):
    """Draws the view and handles keys until q, Ctrl-C or a signal."""
    view = CursesView(screen)
    help_shown = False
    latch_mode = False
    shown = None
    next_connect = 0.0
    next_trim = time.monotonic() + RECORDS_KEPT
    while not interrupted.is_set():
        key = view.read_key()
        if key == curses.KEY_RESIZE:
            shown = None
        action = keys.action_for(key) if key is not None else None
        if action is not None:
            if action.kind == "quit":
                break
            if action.kind == "help":
                help_shown = not help_shown
            elif action.kind == "close_help":
                help_shown = False
            elif action.kind == "latch":
                latch_mode = not latch_mode
                if not latch_mode:
                    play.hands.send("release_latched")
            elif action.kind == "pad":
                play.hands.send("latch" if latch_mode else "strike", action.arg, action.level)
            elif action.kind == "encoder":
                play.hands.send("turn", action.arg)
            else:
                play.hands.send(action.kind, *((action.arg,) if action.arg else ()))
        now = time.monotonic()
        if now >= next_connect:
            play.listening = play.monitor.connect()
            next_connect = now + (CONNECT_CHECK if play.listening else CONNECT_RETRY)
        if now >= next_trim:
            play.controller.reset_records()  # keeps the current lights and screen, drops the history
            next_trim = now + RECORDS_KEPT
        cols, rows = view.size()
        if not layout.fits(cols, rows):
            frame = ("small", cols, rows)
            if frame != shown:
                view.draw_message(layout.too_small_message(cols, rows))
                shown = frame
            continue
        snap = play.snapshot(help_shown, latch_mode, view.colour_mode)
        frame = (cols, rows, snap)
        if frame != shown:
            view.draw(layout.compose(snap, cols, rows))
            shown = frame
    view.draw_message(["Stopping zembrad (SIGINT)…"])


@contextlib.contextmanager
def stderr_to(path):
    """While curses owns the terminal, stray writes to standard error (a thread's
    traceback, a library's warning) go to a file instead of over the picture."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(path, "ab") as log:
        os.dup2(log.fileno(), 2)
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)


def _terminfo_installed(name):
    try:
        return subprocess.run(["infocmp", name], capture_output=True, timeout=5).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def main(build_dir, binary, config=None, server=None, daw=False, stream=True):
    """Runs a session; returns the exit status for the shell."""
    interrupted = threading.Event()

    def on_signal(signum, frame):
        # The first signal ends the view; later ones must not cut the clean-up short.
        if not interrupted.is_set():
            interrupted.set()
            raise Interrupted(signal.Signals(signum).name)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)

    play = Play(build_dir, binary, config=config, server=server, daw=daw, stream=stream)
    stray = os.path.join(play.workdir, "stderr.log")
    failure = None
    try:
        play.start()
        locale.setlocale(locale.LC_ALL, "")
        os.environ["TERM"] = colours.direct_colour_term(
            os.environ.get("TERM", ""), os.environ.get("COLORTERM"), _terminfo_installed
        )
        with stderr_to(stray):
            try:
                curses.wrapper(lambda screen: run_view(play, screen, interrupted))
            except Interrupted:
                pass
    except PlayError as error:
        failure = str(error)
    except Interrupted as error:
        failure = f"interrupted by {error}"
    except Exception as error:  # the terminal is restored by now; say what went wrong
        failure = "".join(traceback.format_exception(error)).rstrip()
    finally:
        interrupted.set()
        try:
            status = play.stop_driver()
            lines = play.driver.output()[1] if play.driver is not None else []
            _report(play, status, lines, stray)
        finally:
            play.close()
    if failure:
        print(f"zembrad play: {failure}", file=sys.stderr)
        return 1
    if play.driver is None or play.status is None:
        return 1
    return play.status


def _report(play, status, stderr_lines, stray):
    with contextlib.suppress(OSError):
        if play.driver is not None:
            for line in stderr_lines[-20:]:
                print(f"zembrad: {line}")
            shown = "unknown (killed)" if status is None else status
            print(f"zembrad run ended with exit status {shown}.")
        if os.path.exists(stray) and os.path.getsize(stray):
            with open(stray, encoding="utf-8", errors="replace") as f:
                text = f.read()[-4000:]
            print(f"Also written to standard error meanwhile:\n{text}", file=sys.stderr)
