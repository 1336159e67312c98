"""A storm from the DAW's side: for a fixed time another JACK client sends MIDI into
one of the driver's ports as fast as JACK carries it (Mackie Control device
queries into the control port, or Note Ons into the main or the control port),
while pads are struck and the DAW lights a pad now and then. The storm ends with
one last Note On for every note, whose values the lights must show.

Measured: the growth of the driver's resident memory over the storm, the delay
from a strike to the DAW and from the DAW's Note On to the light, the growth of
standard error (written to a file, as the background instance's log is), the
time from SIGTERM to exit right after the storm, and the lights at the end."""

import dataclasses
import os
import random
import statistics
import subprocess
import threading
import time

from zembrad_harness import expected_velocity, led_report, procfs
from zembrad_harness.figures import percentile

from .rig import CONTROL, MAIN, HangWatch, Outcome, Rig

KINDS = {
    "queries": "Mackie Control device queries into the control port",
    "notes-main": "Note Ons into the main port",
    "notes-control": "Note Ons into the control port",
}

DEVICE_QUERY = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7])
FIRST_QUERY_LINE = "Mackie Control: el DAW envió la consulta 00 (modelo 14); respondida."
FINISHED_LINE = "zembrad terminado."

# The built-in configuration.
BASE_NOTE = 36
IDLE = (10, 4, 0)
PRESSED = (127, 60, 0)
# [logic.buttons] and [logic.shift_buttons]: the button that shows the DAW's LED for
# a Mackie Control note. restart shows Cycle, its Shift function, since its own
# function has no light; erase shows Undo, its main function.
LED_NOTE_BUTTONS = {
    0x5E: "play",  # play_stop
    0x5F: "rec",  # record_toggle
    0x5B: "step_left",  # rewind
    0x5C: "step_right",  # forward
    0x51: "erase",  # undo
    0x59: "grid",  # click
    0x36: "f1",
    0x37: "f2",
    0x38: "f3",
    0x56: "restart",  # cycle, on the Shift layer
}
# Buttons that follow the selected track's strip: the first note of their row of 8.
STRIP_BUTTONS = {"mute": 0x10, "solo": 0x08, "sampling": 0x00}
SELECT_FIRST = 0x18

# The DAW lights this pad now and then to time its lights; the storm leaves its note alone.
PROBE_PAD = 16
PROBE_NOTE = BASE_NOTE + PROBE_PAD - 1
STRUCK_PADS = list(range(1, PROBE_PAD))

# The bounds.
RSS_GROWTH_LIMIT_KIB = 16 * 1024
LOG_BYTES_PER_MINUTE = 10 * 1024
STOP_LIMIT_S = 1.0


def note_on(channel, note, velocity):
    return bytes([0x90 | (channel - 1), note, velocity])


def scale(colour, level):
    return tuple(component * level // 127 for component in colour)


def pad_colour(level):
    return scale(PRESSED, level) if level else IDLE


def expected_lights(pad_levels, mackie_lit):
    """The LED report the controller should get: pads by the DAW's levels on the
    main port, buttons by the Mackie Control LED states (lit: note -> bool)."""
    buttons = {name: 127 if mackie_lit[note] else 0 for note, name in LED_NOTE_BUTTONS.items()}
    selected = next((strip for strip in range(8) if mackie_lit[SELECT_FIRST + strip]), None)
    for name, first in STRIP_BUTTONS.items():
        buttons[name] = 127 if selected is not None and mackie_lit[first + selected] else 0
    return led_report(buttons, {pad: pad_colour(level) for pad, level in pad_levels.items()})


def storm_events(kind, rng):
    """(port, pattern, final): the storm's events, sent over and over, and the last
    Note On for every note, sent once right behind them. On the main port the
    storm's velocities are odd and the last ones even, so a light left at a storm
    value never passes for the last one."""
    if kind == "queries":
        return CONTROL, [DEVICE_QUERY], [note_on(1, note, rng.choice([0, 127])) for note in range(128)]
    if kind == "notes-main":
        notes = [note for note in range(128) if note != PROBE_NOTE]
        pattern = [note_on(1 + rng.randrange(16), rng.choice(notes), rng.randrange(1, 128, 2)) for _ in range(4096)]
        final = [note_on(1, note, rng.randrange(0, 127, 2)) for note in range(128) if note != PROBE_NOTE]
        return MAIN, pattern, final
    pattern = [note_on(1 + rng.randrange(16), rng.randrange(128), rng.choice([0, 1, 127, rng.randrange(128)]))
               for _ in range(4096)]
    return CONTROL, pattern, [note_on(1, note, rng.choice([0, 127])) for note in range(128)]


class LogWatch:
    """Follows a log file that the driver appends to: counts every byte written,
    keeps the first and the last ones, and counts lines that start with given
    texts. When the file grows beyond `cap` it is emptied (the driver appends, so
    it goes on at the new end) and the count carries on; bytes written between the
    last read and the emptying are missed, so a count that large is a lower bound.
    keep_all() stops the emptying, so that the last lines are kept whole."""

    def __init__(self, path, markers=(), cap=64 << 20, keep=256 << 10, interval=0.1):
        self.path = path
        self.markers = {text: 0 for text in markers}
        self.cap = cap
        self.keep = keep
        self.interval = interval
        self.head = bytearray()
        self.tail = b""
        self.truncated = False
        self._keep_all = False
        self._gone = 0  # bytes counted before the file was last emptied
        self._offset = 0
        self._partial = b""
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="log-watch", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.poll()

    def _run(self):
        while not self._stop.wait(self.interval):
            self.poll()

    def poll(self):
        with self._lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self._offset)
                    data = f.read()
            except FileNotFoundError:
                return self._gone + self._offset
            self._take(data)
            if self._offset > self.cap and not self._keep_all:
                os.truncate(self.path, 0)
                self._gone += self._offset
                self._offset = 0
                self.truncated = True
            return self._gone + self._offset

    def _take(self, data):
        self._offset += len(data)
        if len(self.head) < self.keep:
            self.head += data[: self.keep - len(self.head)]
        self.tail = (self.tail + data)[-4096:]
        joined = self._partial + data
        end = joined.rfind(b"\n") + 1  # complete lines only; the rest waits for its end
        complete, self._partial = b"\n" + joined[:end], joined[end:][-4096:]
        for text in self.markers:
            self.markers[text] += complete.count(b"\n" + text.encode())

    def keep_all(self):
        self._keep_all = True

    @property
    def written(self):
        return self.poll()

    def lines_after(self, offset, count):
        """The first `count` lines written from `offset` on (while they are among the kept bytes)."""
        text = bytes(self.head[offset:]).decode("utf-8", errors="replace")
        return text.split("\n")[:count]

    def last_lines(self, count):
        return self.tail.decode("utf-8", errors="replace").rstrip("\n").split("\n")[-count:]


class StormClient:
    """The storm tool (soak/midi_storm.c) as a child process, flooding one port of the driver."""

    def __init__(self, server, directory, port, pattern, final, listen=None):
        build = os.environ.get("ZEMBRAD_BUILD_DIR", "")
        binary = os.path.join(build, "soak", "zembrad_midi_storm")
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"{binary} is missing; build the target zembrad_midi_storm")
        files = []
        for name, events in (("pattern", pattern), ("final", final)):
            path = os.path.join(directory, f"storm-{name}.txt")
            with open(path, "w", encoding="ascii") as f:
                f.writelines(event.hex(" ") + "\n" for event in events)
            files.append(path)
        command = [binary, f"zembrad:{port} in", *files] + ([f"zembrad:{listen} out"] if listen else [])
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **server.env))
        ready = self.process.stdout.readline().strip()
        if ready != "ready":
            self.process.kill()
            raise RuntimeError(f"the storm client did not start: {ready!r} (exit status {self.process.wait()})")

    def start(self):
        self.process.stdin.write("start\n")
        self.process.stdin.flush()

    def finish(self, timeout=30):
        """Ends the storm and sends the last events; {"events": …, "ended": …, …}."""
        self.process.stdin.write("end\n")
        self.process.stdin.close()
        line = self.process.stdout.readline().split()
        self.process.wait(timeout)
        if not line or line[0] != "done":
            raise RuntimeError(f"the storm client ended without its figures: {line}")
        return {key: (float(value) if "." in value else int(value))
                for key, value in (item.split("=", 1) for item in line[1:])}

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@dataclasses.dataclass
class Figures:
    """What one storm measured; latencies in milliseconds, None where nothing came."""

    kind: str
    seconds: float
    period_ms: float
    storm_s: float = 0.0  # from the storm's first cycle to its last event
    cycle_ms: float = 0.0  # the JACK period as it ran during the storm
    events: int = 0
    answers: int = 0
    rss_before_kib: int = 0
    rss_max_kib: int = 0
    rss_growth_kib: int = 0
    strikes: list = dataclasses.field(default_factory=list)  # ms, or None when the Note On never came
    idle_strikes: list = dataclasses.field(default_factory=list)
    probes: list = dataclasses.field(default_factory=list)  # ms, or None when the light never showed
    idle_probes: list = dataclasses.field(default_factory=list)
    wait_timeout: float = 10.0  # how long a strike or a probe was waited for
    lights_bound: float = 1.0  # how soon after the storm the last values must show
    cut_short: float = None  # when the storm was ended early, for the driver's memory
    lights_ms: float = None
    lights_wrong: str = ""
    stop_s: float = None
    exit_status: int = None
    log_growth: int = 0
    log_lower_bound: bool = False
    first_line: str = ""
    log_lines: list = dataclasses.field(default_factory=list)  # the storm's first distinct lines
    interrupted: int = 0
    held: list = dataclasses.field(default_factory=list)
    last_line: str = ""

    @property
    def rate(self):
        return self.events / max(self.storm_s, 1e-9)

    @property
    def memory_ok(self):
        return self.rss_growth_kib < RSS_GROWTH_LIMIT_KIB

    @property
    def strike_p99(self):
        return percentile(self.strikes, 0.99)

    @property
    def strike_p99_text(self):
        p99 = self.strike_p99
        return f"over {self.wait_timeout:g} s" if p99 is None else f"{p99:.1f} ms"

    @property
    def latency_bound_ms(self):
        """Two JACK periods and 2 ms; a period is taken as long as the server really ran it."""
        return 2 * max(self.period_ms, self.cycle_ms) + 2.0

    @property
    def strikes_ok(self):
        p99 = self.strike_p99
        return bool(self.strikes) and p99 is not None and p99 <= self.latency_bound_ms

    @property
    def lights_ok(self):
        return self.lights_ms is not None

    @property
    def lights_text(self):
        return "never" if self.lights_ms is None else f"{self.lights_ms:.0f} ms"

    @property
    def log_bound(self):
        """About 10 KiB a minute: that much for every started minute of the storm."""
        return LOG_BYTES_PER_MINUTE * max(1.0, max(self.seconds, self.storm_s) / 60.0)

    @property
    def log_per_minute(self):
        return self.log_growth * 60 / max(self.storm_s, 1e-9)

    @property
    def log_text(self):
        return f"{'at least ' if self.log_lower_bound else ''}{self.log_growth:,} bytes"

    @property
    def log_ok(self):
        first = self.kind != "queries" or self.first_line == FIRST_QUERY_LINE
        return self.log_growth <= self.log_bound and first

    @property
    def stop_ok(self):
        return self.stop_s is not None and self.stop_s < STOP_LIMIT_S and self.exit_status == 0

    @property
    def stop_text(self):
        return "never" if self.stop_s is None else f"{1000 * self.stop_s:.0f} ms"


def describe(values, timeout, period_ms=None):
    """"median 5.1 ms, 99th percentile 9.8 ms, max 11.2 ms over 300 (2 not within 10 s)",
    with the 99th percentile in JACK periods too when period_ms is given."""
    came = [v for v in values if v is not None]
    if not came:
        return f"none within {timeout:g} s ({len(values)} tried)"
    late = len(values) - len(came)
    p99 = percentile(values, 0.99)
    p99_text = f"over {timeout:g} s" if p99 is None else f"{p99:.1f} ms"
    if period_ms and p99 is not None:
        p99_text += f" = {p99 / period_ms:.2f} periods"
    text = f"median {statistics.median(came):.1f} ms, 99th percentile {p99_text}, max {max(came):.1f} ms over {len(values)}"
    return text + (f" ({late} not within {timeout:g} s)" if late else "")


class Player:
    """Strikes pads and lights the probe pad from the DAW, timing both."""

    def __init__(self, controller, peer, rng, timeout):
        self.controller = controller
        self.peer = peer
        self.rng = rng
        self.timeout = timeout
        self.seen = 0  # events on MAIN already matched
        self.pad = 0
        self.level = 0
        self.pending = None  # the probe under way: (bytes, colour, when it was asked for)

    def _next_on_main(self, wanted, timeout):
        """The first event on MAIN after the last one matched that decodes to `wanted`."""

        def find(events):
            mine = [e for e in events if e.port == MAIN]
            for index in range(self.seen, len(mine)):
                if mine[index].message == wanted:
                    return index + 1, mine[index]
            return None

        try:
            self.seen, event = self.peer.wait_for(find, timeout, f"{wanted}")
            return event
        except AssertionError:
            return None

    def strike(self):
        """One strike on the next pad: ms from the deciding scan to the Note On at the DAW, or None."""
        self.pad = self.pad % len(STRUCK_PADS) + 1
        pressure = self.rng.randint(400, 4000)
        note = BASE_NOTE + self.pad - 1
        self.controller.set_pressure(self.pad, pressure)
        self.controller.scan(8)  # the crossing scan and seven more: the strike is still being weighed
        start = time.monotonic()
        self.controller.scan(1)  # this one decides it
        event = self._next_on_main(("note_on", 1, note, expected_velocity(pressure)), self.timeout)
        self.controller.lift_pad(self.pad)
        if event is None:
            return None
        self._next_on_main(("note_off", 1, note, 0), self.timeout)
        return 1000 * (event.wall - start)

    def send_probe(self):
        """The DAW sets the probe pad to a new level (1..126, never the same twice in a row)."""
        self.level = self.level % 126 + 1
        data = note_on(1, PROBE_NOTE, self.level)
        self.peer.send(MAIN, data, wait=False)
        self.pending = (data, pad_colour(self.level), time.monotonic())

    def probe_delay(self, wait=0.0):
        """For the probe under way: ms from JACK taking its Note On to the first LED
        report that shows it; None when it did not show within the time-out; "pending"
        while neither is known after `wait` seconds."""
        data, colour, asked = self.pending
        controller = self.controller
        sent = None

        def shown():
            nonlocal sent
            if sent is None:
                sent = next((e.wall for e in reversed(self.peer.sent) if e.data == data), None)
                if sent is None:
                    return None
            for moment, leds in reversed(controller.led_history):
                if moment < sent:
                    return None
                if leds.pad(PROBE_PAD) == colour:
                    return moment
            return None

        try:
            moment = controller.wait_for(shown, wait, "the probe pad's light") if wait > 0 else shown()
        except AssertionError:
            moment = None
        if moment is not None:
            self.pending = None
            return 1000 * (moment - sent)
        if time.monotonic() - asked >= self.timeout:
            self.pending = None
            return None
        return "pending"

    def probe(self):
        """One probe, waited for. It comes at a random moment of the driver's pass: right
        after the last light it would always find the pass at the start of its wait."""
        time.sleep(self.rng.uniform(0, 0.025))
        self.send_probe()
        return self.probe_delay(wait=self.timeout)


def measure(kind, seconds=60.0, seed=None, log=print, lights_bound=1.0, wait_timeout=10.0, probe_interval=0.05,
            idle_probes=20, rss_abort_kib=2 << 20):
    """Runs one storm against a fresh driver; returns (Figures, Outcome) with every
    bound checked on the Outcome. A driver whose memory grows by more than
    `rss_abort_kib` has its storm cut short, to spare the machine."""
    seed = random.randrange(1 << 32) if seed is None else seed
    rng = random.Random(seed)
    outcome = Outcome(f"storm of {KINDS[kind]} ({seconds:g} s)")
    outcome.figure("seed", seed)
    with Rig(log) as rig:
        log_path = os.path.join(rig.dir, "zembrad.log")
        driver = rig.start_connected(outcome, stderr_path=log_path)
        figures = Figures(kind, seconds, period_ms=1000 * rig.server.period / rig.server.rate, wait_timeout=wait_timeout,
                          lights_bound=lights_bound)
        if driver is None:
            return figures, outcome
        watch = LogWatch(log_path, markers=("Sesión interrumpida",)).start()
        storm = None
        try:
            peer = rig.peer(listen=(MAIN,), talk=(MAIN,))
            controller = rig.controller
            controller.wait_for_reader()
            controller.wait_for(lambda: controller.counters["led"] >= 1, what="the first LED report")
            player = Player(controller, peer, rng, wait_timeout)

            # Before the storm: a few strikes and probes, which also bring every path to its working size.
            for _ in range(idle_probes):
                figures.idle_strikes.append(player.strike())
                figures.idle_probes.append(player.probe())

            port, pattern, final = storm_events(kind, rng)
            storm = StormClient(rig.server, rig.dir, port, pattern, final, listen=CONTROL if kind == "queries" else None)
            pid = driver.pid
            time.sleep(0.2)
            figures.rss_before_kib = procfs.memory_kib(pid)["VmRSS"]
            sampler = procfs.MemorySampler(pid, interval=0.1).start()
            log_before = watch.written
            storm.start()
            started = time.monotonic()
            next_probe = started
            while time.monotonic() - started < seconds:
                if sampler.samples[-1][1] - figures.rss_before_kib > rss_abort_kib:
                    figures.cut_short = time.monotonic() - started
                    break
                figures.strikes.append(player.strike())
                # Probes go on beside the strikes, one at a time.
                if player.pending is not None:
                    delay = player.probe_delay()
                    if delay != "pending":
                        figures.probes.append(delay)
                        next_probe = time.monotonic() + probe_interval
                elif time.monotonic() >= next_probe:
                    player.send_probe()
            peer.flush(MAIN)
            result = storm.finish()
            storm = None
            figures.events = result["events"]
            figures.answers = result["received"]
            figures.storm_s = result["ended"] - result["started"]
            if result["cycles"]:
                figures.cycle_ms = 1000 * figures.storm_s / result["cycles"]

            # The lights: the DAW's last level for each pad, the last Mackie Control LED state for each note.
            pad_levels = {pad: 0 for pad in range(1, 17)}
            pad_levels[PROBE_PAD] = player.level
            mackie_lit = [False] * 128
            for data in final:
                if port == MAIN and BASE_NOTE <= data[1] < BASE_NOTE + 16:
                    pad_levels[data[1] - BASE_NOTE + 1] = data[2]
                elif port == CONTROL:
                    mackie_lit[data[1]] = data[2] != 0
            wanted = expected_lights(pad_levels, mackie_lit)
            deadline = result["ended"] + lights_bound
            while controller.leds.raw != wanted and time.monotonic() < deadline:
                time.sleep(0.002)
            if controller.leds.raw == wanted:
                # Since when the lights have shown it: the report after the last one that differed.
                history = controller.led_history
                since = next((history[i + 1][0] for i in range(len(history) - 2, -1, -1) if history[i][1].raw != wanted),
                             result["ended"])
                figures.lights_ms = max(0.0, 1000 * (since - result["ended"]))
            else:
                figures.lights_wrong = f"shown {controller.leds!r}, wanted {type(controller.leds)(wanted)!r}"
            if player.pending is not None:
                # One still under way at the end counts if it is overdue by then.
                delay = player.probe_delay()
                if delay != "pending" or time.monotonic() - player.pending[2] > lights_bound:
                    figures.probes.append(None if delay == "pending" else delay)
            sampler.stop()
            summary = sampler.summary()
            figures.rss_max_kib = summary["rss_max"]
            figures.rss_growth_kib = summary["rss_max"] - figures.rss_before_kib
            figures.log_growth = watch.written - log_before
            figures.log_lower_bound = watch.truncated
            written = [line for line in watch.lines_after(log_before, 64) if line]
            figures.first_line = next((line for line in written if "consulta" in line), "")
            figures.log_lines = list(dict.fromkeys(written))[:4]

            # Stop right after the storm.
            watch.keep_all()
            stop_at = time.monotonic()
            driver.terminate()
            try:
                figures.exit_status = driver.process.wait(60)
                figures.stop_s = time.monotonic() - stop_at
                driver.wait(15)
            except subprocess.TimeoutExpired:
                pass  # the rig kills it
            hang = HangWatch(peer, MAIN)
            hang.wait_until_clear()
            figures.held = hang.hanging
        finally:
            if storm is not None:
                storm.kill()
            watch.stop()
        figures.interrupted = watch.markers["Sesión interrumpida"]
        figures.last_line = (watch.last_lines(1) or [""])[0]
        judge(figures, outcome)
    return figures, outcome


def judge(f, outcome):
    """Prints every figure of the storm on the outcome and checks its bounds."""
    outcome.figure("storm", f"{f.events:,} events in {f.storm_s:.1f} s ({f.rate:,.0f}/s), JACK period "
                   f"{f.period_ms:.2f} ms nominal, {f.cycle_ms:.2f} ms as run")
    if f.kind == "queries":
        outcome.figure("answers", f"{f.answers:,} host connection queries sent back ({f.answers / max(f.storm_s, 1e-9):,.0f}/s)")
        outcome.check(f.answers > 0, "no device query of the storm was answered")
    outcome.figure("VmRSS before/max", f"{f.rss_before_kib} / {f.rss_max_kib} KiB: grew {f.rss_growth_kib} KiB")
    if f.cut_short is not None:
        outcome.note(f"the storm was cut short after {f.cut_short:.1f} s: the driver's memory outgrew the rig's limit")
    outcome.check(f.memory_ok, f"VmRSS grew by {f.rss_growth_kib} KiB over the storm (bound {RSS_GROWTH_LIMIT_KIB} KiB)")

    outcome.figure("strike -> DAW, before", describe(f.idle_strikes, f.wait_timeout))
    outcome.figure("strike -> DAW, storm", describe(f.strikes, f.wait_timeout, f.period_ms))
    outcome.check(f.strikes_ok, f"strike -> DAW 99th percentile {f.strike_p99_text} during the storm "
                  f"(bound 2 periods + 2 ms = {f.latency_bound_ms:.1f} ms)")
    outcome.figure("DAW Note On -> light, before", describe(f.idle_probes, f.wait_timeout))
    outcome.figure("DAW Note On -> light, storm", describe(f.probes, f.wait_timeout))

    outcome.figure("last values on the lights", f"{f.lights_text} after the last event")
    outcome.check(f.lights_ok, f"the lights did not show the DAW's last values within {f.lights_bound:g} s: {f.lights_wrong}")

    outcome.figure("standard error", f"grew {f.log_text} over the storm ({f.log_per_minute / 1024:,.1f} KiB/min)")
    for line in f.log_lines:
        outcome.note(f"standard error during the storm: {line[:200]}")
    outcome.check(f.log_growth <= f.log_bound, f"standard error grew by {f.log_text} (bound {f.log_bound:,.0f})")
    if f.kind == "queries":
        outcome.figure("first line about queries", repr(f.first_line))
        outcome.check(f.first_line == FIRST_QUERY_LINE, f"the first line about queries is {f.first_line!r}, not {FIRST_QUERY_LINE!r}")
    outcome.check(f.interrupted == 0, f"{f.interrupted} sessions interrupted during the storm")

    outcome.figure("SIGTERM -> exit", f.stop_text)
    outcome.check(f.stop_s is not None and f.stop_s < STOP_LIMIT_S, f"stopping took {f.stop_text} after the storm (bound {STOP_LIMIT_S:g} s)")
    outcome.check(f.exit_status == 0, f"exit status {f.exit_status} after SIGTERM")
    outcome.check(not f.held, f"held at the DAW after the stop: {f.held}")
    outcome.check(f.last_line == FINISHED_LINE, f"standard error ends with {f.last_line!r}, not {FINISHED_LINE!r}")


def run(kinds=tuple(KINDS), seconds=60.0, seed=None, log=print, lights_bound=1.0):
    """Every storm kind in turn, each against a fresh driver; one Outcome per kind."""
    outcomes = []
    for kind in kinds:
        _, outcome = measure(kind, seconds=seconds, seed=seed, log=log, lights_bound=lights_bound)
        outcomes.append(outcome)
    return outcomes
