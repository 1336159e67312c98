"""The performance report's figures at the hardware's rhythm: the virtual controller
streams a two-scan pad report every 1.33 ms, and FluidSynth plays the driver's
main port. For one JACK period, in one run:

  - CPU of the driver, whole and per thread, beside two floors measured in the same
    window: bench/stream_reader, which only polls for and receives the same stream,
    and jack_midi_dump idle on the same server; goal: the driver at most the floors
    together plus 0.3 % of a core;
  - DAW to light: from JACK taking the DAW's Note On to the LED report that shows
    it; goal: 99th percentile within one period plus 2 ms;
  - finger to DAW: from the first scan over the on-threshold to the Note On at the
    DAW; goal: 99th percentile within the attack window plus one period plus 1 ms;
  - finger to sound: from the same scan to the first audio frame of FluidSynth
    above the noise (no goal).
"""

import dataclasses
import os
import statistics
import subprocess
import time

import run_latency
from zembrad_harness.controller import SCANS_PER_REPORT, STREAM_MAX_LAG, STREAM_PERIOD
from zembrad_harness.figures import percentile
from zembrad_harness.synth import AudioRecorder, Synth, synth_available
from zembrad_soak import storm
from zembrad_soak.rig import MAIN, Rig, wait_for_event_count

ATTACK_SCANS = 8  # the built-in configuration's
PRESSURE = 2500
CPU_MARGIN = 0.3  # % of a core the driver may cost above its floors
LIGHT_MARGIN_MS = 2.0
FINGER_MARGIN_MS = 1.0


@dataclasses.dataclass
class Figures:
    period: int
    rate: int
    seconds: float = 0.0
    driver_cpu: float = float("nan")
    driver_threads: list = dataclasses.field(default_factory=list)  # (role, percent, wake-ups/s)
    reader_cpu: float = float("nan")
    dump_cpu: float = float("nan")
    stream_dropped: int = 0
    stream_reports: int = 0
    stream_late: int = 0
    lateness: list = dataclasses.field(default_factory=list)  # ms each report went out after its time
    to_light: list = dataclasses.field(default_factory=list)  # ms, None when it never showed
    to_daw: list = dataclasses.field(default_factory=list)  # ms
    to_sound: list = dataclasses.field(default_factory=list)  # ms
    sound_note: str = ""

    @property
    def period_ms(self):
        return 1000 * self.period / self.rate

    @property
    def scan_ms(self):
        return 1000 * STREAM_PERIOD / SCANS_PER_REPORT

    @property
    def attack_ms(self):
        return ATTACK_SCANS * self.scan_ms


def cpu_percent(before, after, elapsed):
    """% of a core from two schedstat snapshots {tid: (ran ns, scheduled)}."""
    return sum(100 * (ran - before.get(tid, (0, 0))[0]) / 1e9 / elapsed for tid, (ran, _) in after.items())


def measure(build_dir, period, seconds, strikes, probes, rng, tools, say=print):
    """tools: the report's (CpuWindow, start_minimal_client, thread_role)."""
    CpuWindow, start_minimal_client, thread_role = tools
    figures = Figures(period, 48000, seconds)
    with Rig() as rig:
        rig.controller.stream = True
        rig.server = run_latency.JackServer(log_path=os.path.join(rig.dir, f"jackd-{period}.log"), period=period)
        rig.server.start()
        figures.rate = rig.server.rate
        rig.controller.plug()
        driver = rig.start_driver()
        if not wait_for_event_count(driver, "connected", 1, 15):
            raise RuntimeError(f"the driver did not connect\n{driver.transcript()}")
        rig.controller.wait_for_reader()
        peer = rig.peer(listen=(MAIN,), talk=(MAIN,))
        synth = ear = None
        missing = synth_available()
        if missing is None:
            synth = Synth(rig.server, os.path.join(rig.dir, "fluidsynth.log")).start()
            for channel in range(16):
                if channel != 9:
                    synth.command(f"prog {channel} 16")  # an organ: it sounds at once and while held
            synth.sync()
            ear = AudioRecorder(rig.server, synth.outputs)
            ear.client.connect(f"zembrad:{MAIN} out", synth.midi_in)
        else:
            figures.sound_note = missing
        reader = subprocess.Popen([os.path.join(build_dir, "bench", "stream_reader"), rig.controller.socket_path],
                                  stdout=subprocess.PIPE, text=True)
        dump = start_minimal_client(rig.server)
        try:
            time.sleep(2)  # the first lights and screen have gone out
            pids = [driver.pid, reader.pid] + ([dump.pid] if dump else [])
            say(f"  {period} frames: CPU of the driver, the minimal reader and jack_midi_dump ({seconds:.0f} s)…")
            dropped, reports = rig.controller.counters["stream_dropped"], rig.controller.counters["stream_reports"]
            late = rig.controller.counters["stream_late"]
            rig.controller.stream_lateness.clear()
            window = CpuWindow(pids)
            with window:
                time.sleep(seconds)
            figures.stream_dropped = rig.controller.counters["stream_dropped"] - dropped
            figures.stream_reports = rig.controller.counters["stream_reports"] - reports
            figures.stream_late = rig.controller.counters["stream_late"] - late
            figures.lateness = [1000 * value for value in rig.controller.stream_lateness]
            figures.driver_cpu = window.exact_percent(driver.pid)
            cycles = rig.server.rate / period
            figures.driver_threads = [(thread_role(driver.pid, tid, wakeups, cycles), percent, wakeups)
                                      for tid, percent, wakeups in window.threads(driver.pid)[:4]]
            figures.reader_cpu = window.exact_percent(reader.pid)
            if dump:
                figures.dump_cpu = window.exact_percent(dump.pid)

            say(f"  {period} frames: finger -> DAW and -> sound over {strikes} strikes…")
            controller = rig.controller
            for _ in range(strikes):
                peer.clear()
                pressed = time.monotonic()
                controller.set_pressure(1, PRESSURE)
                event = peer.wait_for_message(("note_on", 1, 36, run_latency.expected_velocity(PRESSURE)), MAIN)
                first = controller.first_scan_at_or_above(1, run_latency.ON_THRESHOLD, pressed)
                if first is None:
                    raise RuntimeError("the Note On came before any scan over the threshold was sent")
                figures.to_daw.append(1000 * (event.wall - first))
                if ear:
                    cycle = ear.first_sound(event.frame - period)  # the cycle that brought the Note On, or after
                    sound_wall = cycle.wall + (cycle.first_loud - cycle.frame) / figures.rate
                    figures.to_sound.append(1000 * (sound_wall - first))
                controller.set_pressure(1, 0)
                peer.wait_for_message(("note_off", 1, 36, 0), MAIN)
                if ear:  # the next strike starts from silence
                    off = ear.next_frame()
                    deadline = time.monotonic() + 3
                    while ear.silent_from(off) is None or ear.cycles[-1].frame < off + period * 4:
                        if time.monotonic() > deadline:
                            break
                        time.sleep(0.01)
                controller.scan(4)

            say(f"  {period} frames: DAW Note On -> light, {probes} Note Ons…")
            player = storm.Player(controller, peer, rng, timeout=5.0)
            figures.to_light = [player.probe() for _ in range(probes)]
        finally:
            reader.terminate()
            reader.communicate(timeout=5)
            if dump:
                dump.terminate()
                dump.wait(5)
            driver.terminate()
            driver.wait(15)
            if ear:
                ear.close()
            if synth:
                synth.stop()
    return figures


def rows(table, figures):
    """Rows "8." of the report for one period."""
    f = figures
    label = f"8. {f.period} frames ({f.period_ms:.2f} ms)"
    floors = f.reader_cpu + (0 if f.dump_cpu != f.dump_cpu else f.dump_cpu)
    goal = floors + CPU_MARGIN
    table.row(f"{label}: CPU of run, stream on", f"{f.driver_cpu:.3f} % of a core = {f.driver_cpu / goal:.2f} of the goal",
              f"<= floors + {CPU_MARGIN} % = {goal:.3f} %", f.driver_cpu <= goal)
    table.row("8.   floor: minimal reader of the same stream", f"{f.reader_cpu:.3f} % of a core", "(floor)", "info")
    table.row("8.   floor: jack_midi_dump idle on the same server",
              "not installed" if f.dump_cpu != f.dump_cpu else f"{f.dump_cpu:.3f} % of a core", "(floor)", "info")
    table.notes.append(f"{f.period} frames, CPU by thread: "
                       + ", ".join(f"{role} {percent:.3f} % ({wakeups:.0f} wake-ups/s)"
                                   for role, percent, wakeups in f.driver_threads)
                       + f"; stream: {f.stream_reports} reports in {f.seconds:.0f} s, {f.stream_dropped} dropped, "
                       + (f"sent after their time by median {statistics.median(f.lateness):.2f} ms, "
                          f"99th percentile {percentile(f.lateness, 0.99):.2f} ms, " if f.lateness else "")
                       + f"{f.stream_late} times over {STREAM_MAX_LAG} periods late and started again")
    light_goal = f.period_ms + LIGHT_MARGIN_MS
    came = [v for v in f.to_light if v is not None]
    p99 = percentile(f.to_light, 0.99)
    table.row("8.   DAW Note On -> light", storm.describe(f.to_light, 5.0, f.period_ms)
              + ("" if p99 is None else f"; p99 = {p99 / light_goal:.2f} of the goal"),
              f"99th percentile <= 1 period + {LIGHT_MARGIN_MS:g} ms = {light_goal:.2f} ms",
              bool(came) and p99 is not None and p99 <= light_goal)
    daw_goal = f.attack_ms + f.period_ms + FINGER_MARGIN_MS
    median, p99 = statistics.median(f.to_daw), percentile(f.to_daw, 0.99)
    table.row("8.   finger -> DAW (first scan over the threshold to Note On)",
              f"median {median:.2f} ms, 99th percentile {p99:.2f} ms = {p99 / daw_goal:.2f} of the goal "
              f"(attack window + 1 period = {f.attack_ms + f.period_ms:.2f} ms)",
              f"99th percentile <= attack + 1 period + {FINGER_MARGIN_MS:g} ms = {daw_goal:.2f} ms", p99 <= daw_goal)
    if f.to_sound:
        table.row("8.   finger -> sound (first audio frame of FluidSynth above the noise)",
                  f"median {statistics.median(f.to_sound):.2f} ms, 99th percentile {percentile(f.to_sound, 0.99):.2f} ms",
                  "(no goal)", "info")
    else:
        table.row("8.   finger -> sound", f"not measured: {f.sound_note}", "(no goal)", "info")
