"""A real instrument on the driver's port: FluidSynth on the test's JACK server,
and a JACK client that records what it plays.

FluidSynth (Debian's `fluidsynth`) runs headless with the small General MIDI
sound font of `timgm6mb-soundfont`; its command shell reads a pipe of ours, so
a test can change a program or a channel's volume (`command("prog 0 16")`),
and closing the pipe ends it. It opens no network port. Its audio and MIDI
share one JACK client, so a Note On is played in the very cycle that brings it.

`AudioRecorder` keeps, for every JACK cycle, its first frame, the monotonic
time of the cycle, the peak of both channels and the first frame above the
noise floor, so that tests speak in JACK frames (exact on the dummy backend,
whatever the load) and the performance report in wall-clock time.
"""

import array
import collections
import os
import subprocess
import threading
import time

import jack

from .waiting import wait_until

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
SYNTH_CLIENT = "synth"
# Below this a sample counts as silence: -80 dBFS, far under any note of the
# sound font and far over the rounding noise of a voice that has ended.
NOISE_FLOOR = 1e-4
# A note of the sound font at a moderate velocity peaks well above this.
SOUNDING = 1e-3
# Cycles remembered: more than a minute at 128 frames.
RECORD_CYCLES = 30_000


def synth_available():
    """Why FluidSynth cannot run here, or None when it can."""
    if not os.path.exists(SOUND_FONT):
        return f"{SOUND_FONT} is missing (Debian package timgm6mb-soundfont)"
    for folder in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep):
        if os.access(os.path.join(folder, "fluidsynth"), os.X_OK):
            return None
    return "fluidsynth is missing (Debian package fluidsynth)"


class Synth:
    """fluidsynth -a jack -m jack with the sound font, as the JACK client "synth":
    ports synth:midi_00 (in), synth:left and synth:right (out)."""

    def __init__(self, server, log_path, name=SYNTH_CLIENT):
        self.server = server
        self.log_path = str(log_path)
        self.name = name
        self.process = None
        self._log = None
        self._marks = 0

    @property
    def midi_in(self):
        return f"{self.name}:midi_00"

    @property
    def outputs(self):
        return (f"{self.name}:left", f"{self.name}:right")

    def start(self, timeout=20.0):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.dirname(self.log_path),
            "JACK_NO_START_SERVER": "1",
            **self.server.env,
        }
        for name in ("LD_LIBRARY_PATH", "XDG_RUNTIME_DIR"):
            if name in os.environ and name not in env:
                env[name] = os.environ[name]
        self._log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            [
                "fluidsynth",
                "-a", "jack",
                "-m", "jack",
                "-o", f"audio.jack.id={self.name}",
                "-o", f"midi.jack.id={self.name}",  # the same id: one client for both
                "-o", "audio.jack.autoconnect=0",
                "-o", "midi.autoconnect=0",
                f"-r{self.server.rate}",
                # The test's server runs without real-time scheduling; so do we.
                "-o", "audio.realtime-prio=0",
                "-o", "midi.realtime-prio=0",
                # No reverb or chorus tail: a released note fades by its own envelope alone.
                "-R", "0",
                "-C", "0",
                "-o", "shell.prompt=",
                SOUND_FONT,
            ],
            env=env,
            stdin=subprocess.PIPE,
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        probe = jack.Client("synth-probe", servername=self.server.name, no_start_server=True)
        try:
            deadline = time.monotonic() + timeout
            wanted = {self.midi_in, *self.outputs}
            while not wanted <= {port.name for port in probe.get_ports()}:
                if self.process.poll() is not None or time.monotonic() >= deadline:
                    self.stop()
                    raise RuntimeError(f"fluidsynth did not open its JACK ports:\n{self.log()}")
                time.sleep(0.05)
        finally:
            probe.close()
        return self

    def command(self, text):
        """One line for FluidSynth's command shell ("prog 0 16", "cc 4 7 0"; channels count from 0)."""
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def sync(self, timeout=10.0):
        """Waits until the shell has carried out every command sent before: it echoes
        a mark into the log once it reaches it."""
        self._marks += 1
        mark = f"zembrad-mark-{self._marks}"
        self.command(f"echo {mark}")
        deadline = time.monotonic() + timeout
        while mark not in self.log():
            if self.process.poll() is not None or time.monotonic() >= deadline:
                raise AssertionError(f"fluidsynth did not reach {mark}:\n{self.log()}")
            time.sleep(0.01)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.process is None:
            return
        try:
            self.process.stdin.close()  # the shell ends at the end of its input
        except OSError:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


Cycle = collections.namedtuple("Cycle", "frame wall peak first_loud")


class AudioRecorder:
    """Records the synthesizer's two outputs, one Cycle per JACK cycle; first_loud is
    the frame time of the first sample above NOISE_FLOOR in it, or None."""

    def __init__(self, server, sources, name="ear"):
        self.client = jack.Client(name, servername=server.name, no_start_server=True)
        self.rate = self.client.samplerate
        self._cond = threading.Condition()
        self.cycles = collections.deque(maxlen=RECORD_CYCLES)
        self.callback_errors = []
        self._ports = [self.client.inports.register(f"in_{k}") for k in range(len(sources))]
        self.client.set_process_callback(self._process)
        self.client.activate()
        for source, port in zip(sources, self._ports):
            self.client.connect(source, port)

    def _process(self, frames):
        try:
            base = self.client.last_frame_time
            now = time.monotonic()
            peak, first = 0.0, None
            for port in self._ports:
                samples = array.array("f")
                samples.frombytes(bytes(port.get_buffer()))
                loudest = max(max(samples), -min(samples)) if samples else 0.0
                if loudest > NOISE_FLOOR:
                    index = next(i for i, value in enumerate(samples) if abs(value) > NOISE_FLOOR)
                    first = base + index if first is None else min(first, base + index)
                peak = max(peak, loudest)
            with self._cond:
                self.cycles.append(Cycle(base, now, peak, first))
                self._cond.notify_all()
        except Exception as error:  # never let an exception escape into JACK
            self.callback_errors.append(repr(error))

    def next_frame(self, timeout=10.0):
        """The first frame of the next cycle recorded from now on: where "now" is in
        JACK's time. (JACK's own estimate runs on with the wall clock through a
        stalled server, whose frames do not.)"""
        with self._cond:
            seen = len(self.cycles) and self.cycles[-1].frame
            found = wait_until(self._cond, lambda: self.cycles and self.cycles[-1].frame != seen, timeout)
            if not found:
                raise AssertionError(f"JACK ran no cycle within {timeout} s")
            return self.cycles[-1].frame

    def wait_for_frame(self, frame, timeout=10.0):
        """Waits until a cycle at or after `frame` has been recorded."""
        with self._cond:
            if not wait_until(self._cond, lambda: self.cycles and self.cycles[-1].frame >= frame, timeout):
                raise AssertionError(f"JACK did not reach frame {frame} within {timeout} s")

    def first_sound(self, since_frame, timeout=5.0):
        """The first Cycle at or after `since_frame` with a sample above the noise."""

        def found():
            return next((c for c in self.cycles if c.frame >= since_frame and c.first_loud is not None), None)

        with self._cond:
            cycle = wait_until(self._cond, found, timeout)
        if cycle is None:
            raise AssertionError(f"no sound from frame {since_frame} on within {timeout} s; loudest {self.peak(since_frame):g}")
        return cycle

    def peak(self, since_frame, until_frame=None):
        """The loudest sample of the cycles recorded in [since_frame, until_frame)."""
        with self._cond:
            return max(
                (c.peak for c in self.cycles if c.frame >= since_frame and (until_frame is None or c.frame < until_frame)),
                default=0.0,
            )

    def silent_from(self, since_frame):
        """The first frame from which everything recorded so far is silence, at or after
        `since_frame`; None while the last recorded cycle still sounds."""
        with self._cond:
            cycles = [c for c in self.cycles if c.frame >= since_frame]
        start = since_frame
        for cycle in cycles:
            if cycle.peak > NOISE_FLOOR:
                start = None
            elif start is None:
                start = cycle.frame
        return start

    def close(self):
        try:
            self.client.deactivate()
        except jack.JackError:
            pass
        self.client.close()
