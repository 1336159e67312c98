#!/usr/bin/env python3
"""Every performance figure of the driver against its budget, measured on this machine.

Builds a RelWithDebInfo tree (build/perf by default), then measures:

  1. the per-report cost: one input report with two pad frames to MIDI bytes in the
     session's buffer (bench/session_bench);
  2. heap allocations per session pass in steady state, in the real binary: the
     allocation counter (testing/alloc-counter) is preloaded ahead of the virtual
     controller while the driver is connected and idle, and while pads are played;
  3. the CPU share of `run` waiting for the controller and connected but idle
     (utime + stime from /proc/<pid>/stat, and per thread from schedstat), beside
     what cannot be avoided: JACK's minimal MIDI client on the same server, a bare
     thread waiting 20 ms at a time (bench/wakeup_floor), and the driver on a server
     with a 1024-frame period;
  4. the redraw cost (bench/ui_bench: ui::render plus copy_from), and that an
     unchanged screen sends nothing over USB;
  5. the latency from a strike to the DAW, median and 99th percentile, in ms and
     JACK periods (bench/run_latency.py's measurement);
  6. under a storm from the DAW's side (zembrad_soak.storm: device queries into the
     Mackie Control port, Note Ons into the main port, Note Ons into the control
     port, each as fast as JACK carries them while pads are struck): the growth of
     resident memory, strike-to-DAW at the 99th percentile, the growth of standard
     error, the DAW's last values on the lights, and SIGTERM to exit right after;
  7. the latency from a DAW Note On (as JACK takes it) to the LED report that shows
     it on the controller, median and 99th percentile, idle and under each storm;
  8. at 128 and at 256 frames, in one run each (bench/rhythm.py): the driver's CPU
     beside its two floors (a minimal reader of the same stream, jack_midi_dump), DAW
     to light, finger to DAW and finger to sound with FluidSynth on the main port,
     each against its goal as a ratio;
  9. the JACK thread's minor page faults during a flood of the main port (none: its
     rings are touched and locked when the ports are made).

The virtual controller streams as the hardware does (a two-scan report every 1.33 ms)
everywhere but in the storms, which keep their own rhythm.

Prints the machine and a table "figure | measured | budget | verdict"; exits 1 when
a figure misses its budget.
"""

import argparse
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time

# bench/run_latency.py, beside this script: Python puts a script's own folder first on
# its path. The packages below live in testing/; scripts/perf-report puts it on PYTHONPATH.
import rhythm
import run_latency
from zembrad_harness import JackServer, library_path, procfs
from zembrad_harness.figures import percentile
from zembrad_soak import storm
from zembrad_soak.rig import CONTROL, MAIN, Rig, wait_for_event_count

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TARGETS = ["zembrad", "zembrad_virtual_controller", "zembrad_alloc_counter", "zembrad_midi_storm", "session_bench", "ui_bench",
           "controller_bench", "wakeup_floor", "stream_reader"]


def say(text=""):
    print(text, flush=True)


# Build ------------------------------------------------------------------------------------


def build(build_dir, jobs):
    generator = ["-G", "Ninja"] if subprocess.run(["which", "ninja"], capture_output=True).returncode == 0 else []
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build_dir, *generator, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DZEMBRAD_WERROR=ON", "-DZEMBRAD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    cache = open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8").read()
    if "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo" not in cache:
        raise SystemExit(f"{build_dir} is not a RelWithDebInfo build; give another --build-dir")
    subprocess.run(["cmake", "--build", build_dir, "--target", *TARGETS, "-j", str(jobs)], check=True)


# Machine ----------------------------------------------------------------------------------


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = open("/proc/loadavg").read().split()[:3] if os.path.exists("/proc/loadavg") else ["?"] * 3
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"load average {' '.join(load)} at the start")


# Benchmarks -------------------------------------------------------------------------------


def run_benchmark(binary, pattern, repetitions=5, min_time=0.2):
    """{benchmark name: (median cpu ns, counters)} over the repetitions."""
    output = subprocess.run(
        [binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True,
    ).stdout
    results = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
        counters = {k: v for k, v in entry.items() if k.endswith("/report")}
        results[entry["run_name"]] = (entry["cpu_time"] * scale, counters)
    return results


# The real driver --------------------------------------------------------------------------


class CpuWindow:
    """CPU of one or more processes over a window: utime + stime from /proc/<pid>/stat
    (10 ms ticks) and, per thread, the exact run time and wake-ups from schedstat."""

    def __init__(self, pids):
        self.pids = list(pids)

    def __enter__(self):
        self.started = time.monotonic()
        self.stat_before = {pid: procfs.cpu_seconds(pid) for pid in self.pids}
        self.threads_before = {pid: procfs.thread_schedstat(pid) for pid in self.pids}
        return self

    def __exit__(self, *exc):
        self.elapsed = time.monotonic() - self.started
        self.stat_after = {pid: procfs.cpu_seconds(pid) for pid in self.pids}
        self.threads_after = {pid: procfs.thread_schedstat(pid) for pid in self.pids}

    def stat_percent(self, pid):
        return 100 * (self.stat_after[pid] - self.stat_before[pid]) / self.elapsed

    def threads(self, pid):
        """[(tid, percent of a core, wake-ups per second)], busiest first."""
        rows = []
        for tid, (ran, scheduled) in self.threads_after[pid].items():
            ran0, scheduled0 = self.threads_before[pid].get(tid, (0, 0))
            if ran > ran0:
                rows.append((tid, 100 * (ran - ran0) / 1e9 / self.elapsed, (scheduled - scheduled0) / self.elapsed))
        return sorted(rows, key=lambda row: -row[1])

    def exact_percent(self, pid):
        return sum(percent for _, percent, _ in self.threads(pid))


def thread_role(pid, tid, wakeups, cycles_per_second, writer_tid=None):
    if tid == pid:
        return "run thread"
    if tid == writer_tid:
        return "writer thread"
    if wakeups >= 0.8 * cycles_per_second:
        return "JACK process thread"
    return f"thread {tid}"


def idle_window(seconds, pids):
    window = CpuWindow(pids)
    with window:
        time.sleep(seconds)
    return window


ALLOC_FIELDS = ("allocations", "bytes", "frees", "reads", "reports", "writes", "hid_allocations")


def read_alloc_counts(path):
    """{tid: {field: count}} from the counter's file (see testing/alloc-counter)."""
    threads = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] == "thread":
                threads[int(parts[1])] = dict(zip(ALLOC_FIELDS, map(int, parts[2:9])))
    return threads


def alloc_window(path, pid, seconds, during=None):
    """What each thread allocated over a window of `seconds` (while `during(deadline)`
    plays, if given): {tid: {field: increase}}, and the window's length."""
    time.sleep(0.25)  # the file is rewritten every 100 ms
    before = read_alloc_counts(path)
    started = time.monotonic()
    if during:
        during(started + seconds)
    else:
        time.sleep(seconds)
    time.sleep(0.25)
    after = read_alloc_counts(path)
    elapsed = time.monotonic() - started
    zero = dict.fromkeys(ALLOC_FIELDS, 0)
    return {tid: {k: v - before.get(tid, zero)[k] for k, v in counts.items()} for tid, counts in after.items()}, elapsed


def play_steadily(controller, rng):
    def play(deadline):
        while time.monotonic() < deadline:
            controller.strike(rng.randint(1, 16), rng.randint(300, 4000), scans=rng.randint(10, 40))
            time.sleep(0.01)
    return play


def measure_latency(controller, peer, strikes):
    """Milliseconds from the first streamed scan over the threshold to the Note On at
    the DAW, one figure per strike: bench/run_latency.py's measurement."""
    return [1000 * seconds for seconds in run_latency.finger_to_daw(controller, peer, strikes, 2500)]


def start_minimal_client(server):
    """jack_midi_dump, JACK's own minimal MIDI client, on the same server: the floor
    of what any JACK MIDI client costs per cycle. None when it is not installed."""
    env = dict(os.environ, **server.env)
    try:
        process = subprocess.Popen(["jack_midi_dump"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        return None
    time.sleep(1.5)
    return process if process.poll() is None else None


def driver_figures(build_dir, seconds, strikes, probes, storm_seconds, storm_kinds, rng):
    os.environ["ZEMBRAD_BUILD_DIR"] = build_dir
    os.environ["ZEMBRAD_BIN"] = os.path.join(build_dir, "zembrad", "zembrad")
    figures = {}

    def settled_session(rig, driver, talk=()):
        """Waits for the session, a DAW on both ports and the first lights and redraws
        to pass; the DAW, or None when the driver does not connect."""
        if not wait_for_event_count(driver, "connected", 1, 15):
            return None
        peer = rig.peer(listen=(MAIN, CONTROL), talk=talk)
        rig.controller.wait_for_reader()
        time.sleep(2)
        return peer

    # CPU while waiting and while connected but idle, redraw traffic, latency: plain binary.
    with Rig() as rig:
        server = rig.start_server()
        figures["cycles_per_second"] = server.rate / server.period
        figures["period_ms"] = 1000 * server.period / server.rate
        controller = rig.controller
        controller.stream = True
        driver = rig.start_driver()
        if not wait_for_event_count(driver, "waiting", 1, 15):
            raise RuntimeError(f"the driver did not start waiting\n{driver.transcript()}")
        time.sleep(1.5)
        say(f"  CPU while waiting ({seconds:.0f} s)…")
        figures["cpu_waiting"] = (driver.pid, idle_window(seconds, [driver.pid]))

        controller.plug()
        peer = settled_session(rig, driver, talk=(MAIN,))
        if peer is None:
            raise RuntimeError(f"the driver did not connect\n{driver.transcript()}")
        counters = dict(controller.counters)
        say(f"  CPU connected and idle ({seconds:.0f} s)…")
        figures["cpu_connected"] = (driver.pid, idle_window(seconds, [driver.pid]))
        figures["idle_usb"] = {
            name: controller.counters[name] - counters.get(name, 0) for name in ("display", "led", "malformed")
        }
        figures["idle_seconds"] = seconds

        say(f"  latency over {strikes} strikes…")
        figures["latency"] = measure_latency(controller, peer, strikes)
        say(f"  DAW Note On -> light, {probes} Note Ons…")
        player = storm.Player(controller, peer, rng, timeout=5.0)
        figures["feedback_idle"] = [player.probe() for _ in range(probes)]
        driver.terminate()
        driver.wait(15)

    # What JACK itself costs: its own minimal MIDI client on a server like the above,
    # and the driver waiting on a server with four times the period (a quarter of the cycles).
    with Rig() as rig:
        server = rig.start_server()
        baseline = start_minimal_client(server)
        if baseline:
            say(f"  CPU of jack_midi_dump ({seconds:.0f} s)…")
            figures["cpu_baseline"] = (baseline.pid, idle_window(seconds, [baseline.pid]))
            baseline.terminate()
            baseline.wait(5)
    with Rig() as rig:
        rig.server = JackServer(log_path=os.path.join(rig.dir, "jackd-1024.log"), period=1024).start()
        driver = rig.start_driver()
        if wait_for_event_count(driver, "waiting", 1, 15):
            time.sleep(1.5)
            say(f"  CPU while waiting, JACK period 1024 ({seconds:.0f} s)…")
            figures["cpu_waiting_1024"] = (driver.pid, idle_window(seconds, [driver.pid]), rig.server.rate / 1024)
            rig.controller.plug()
            if settled_session(rig, driver, talk=(MAIN,)) is not None:
                say(f"  CPU connected and idle, JACK period 1024 ({seconds:.0f} s)…")
                figures["cpu_connected_1024"] = (driver.pid, idle_window(seconds, [driver.pid]), rig.server.rate / 1024)
        driver.terminate()
        driver.wait(15)

    # The floor under the run thread: a bare thread that only waits 20 ms at a time.
    floor = os.path.join(build_dir, "bench", "wakeup_floor")
    if os.path.exists(floor):
        say(f"  CPU of a bare thread waking every 20 ms ({seconds:.0f} s)…")
        percent, wakeups = subprocess.run([floor, str(seconds), "20"], check=True, capture_output=True,
                                          text=True).stdout.split()
        figures["cpu_floor"] = (float(percent), float(wakeups))

    # Allocations: the counter preloaded ahead of the virtual controller.
    with Rig() as rig:
        rig.start_server()
        controller = rig.controller
        controller.stream = True
        controller.plug()
        counts = os.path.join(rig.dir, "allocations")
        preload = os.path.join(build_dir, "testing", "alloc-counter", "libzembrad_alloc_counter.so")
        driver = rig.start_driver(library=f"{preload}:{library_path()}", env={"ZEMBRAD_ALLOC_COUNTS": counts})
        if settled_session(rig, driver) is None:
            raise RuntimeError(f"the driver did not connect\n{driver.transcript()}")
        say(f"  allocations connected and idle ({seconds:.0f} s)…")
        figures["alloc_idle"] = (driver.pid,) + alloc_window(counts, driver.pid, seconds)
        # The first strikes may grow a buffer to its working size once.
        play_steadily(controller, rng)(time.monotonic() + 1.0)
        say(f"  allocations while pads are played ({seconds:.0f} s)…")
        figures["alloc_playing"] = (driver.pid,) + alloc_window(counts, driver.pid, seconds, play_steadily(controller, rng))
        driver.terminate()
        driver.wait(15)

    # Storms: a fresh driver for each.
    figures["storms"] = []
    for kind in storm_kinds:
        say(f"  storm of {storm.KINDS[kind]} ({storm_seconds:g} s)…")
        result, outcome = storm.measure(kind, seconds=storm_seconds, seed=rng.randrange(1 << 32), log=lambda text: None)
        for violation in outcome.violations:
            say(f"    {violation.splitlines()[0][:300]}")
        figures["storms"].append(result)
    return figures


def minor_faults(pid, tid):
    """Minor page faults of one thread so far (/proc/<pid>/task/<tid>/stat, field 10)."""
    with open(f"/proc/{pid}/task/{tid}/stat", encoding="utf-8") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def jack_thread_faults(seconds, rng):
    """Minor page faults of the driver's JACK process thread while a DAW floods the
    main port as fast as JACK carries MIDI, on a fresh driver: each would be a page of
    a ring that the real-time thread meets for the first time. The flood runs the
    destination's ring round many times over, so every page of it is written."""
    with Rig() as rig:
        server = rig.start_server()
        rig.controller.plug()
        driver = rig.start_driver()
        if not wait_for_event_count(driver, "connected", 1, 15):
            raise RuntimeError(f"the driver did not connect\n{driver.transcript()}")
        time.sleep(1.0)
        # The JACK thread is the one that wakes once per cycle.
        before = procfs.thread_schedstat(driver.pid)
        time.sleep(1.0)
        after = procfs.thread_schedstat(driver.pid)
        wakeups, tid = max((after[t][1] - before[t][1], t) for t in after if t in before and t != driver.pid)
        cycles = server.rate / server.period
        if wakeups < 0.8 * cycles:
            raise RuntimeError(f"no thread of the driver wakes every JACK cycle ({wakeups} wakeups in 1 s)")
        pattern = [storm.note_on(1 + rng.randrange(16), rng.randrange(128), rng.randrange(1, 128)) for _ in range(4096)]
        client = storm.StormClient(server, rig.dir, MAIN, pattern, [storm.note_on(1, 0, 0)])
        faults_before = minor_faults(driver.pid, tid)
        client.start()
        time.sleep(seconds)
        result = client.finish()
        faults = minor_faults(driver.pid, tid) - faults_before
        driver.terminate()
        driver.wait(15)
    return {"faults": faults, "events": result["events"], "seconds": seconds}


def fault_rows(table, figure):
    """One row: the JACK thread's page faults during a flood."""
    table.row(f"9. minor page faults of the JACK thread, flood of the main port ({figure['seconds']:g} s)",
              f"{figure['faults']} ({figure['events']:,} events)", "0", figure["faults"] == 0)


# Report -----------------------------------------------------------------------------------


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []

    def row(self, figure, measured, budget, ok):
        self.rows.append((figure, measured, budget, "ok" if ok is True else "MISSED" if ok is False else ok))

    def print(self):
        header = ("figure", "measured", "budget", "verdict")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(4)]
        line = " | ".join(f"{{:<{w}}}" for w in widths)
        say(line.format(*header))
        say("-+-".join("-" * w for w in widths))
        for r in self.rows:
            say(line.format(*r))
        for note in self.notes:
            say(f"  {note}")


STORM_NAMES = {"queries": "device queries", "notes-main": "Note Ons, main port", "notes-control": "Note Ons, control port"}


def storm_rows(table, figures, period):
    for f in figures["storms"]:
        name = STORM_NAMES[f.kind]
        table.row(f"6. storm of {name} ({f.seconds:g} s): VmRSS growth",
                  f"{f.rss_growth_kib / 1024:.1f} MiB ({f.rss_before_kib / 1024:.1f} -> {f.rss_max_kib / 1024:.1f} MiB; "
                  f"{f.rate:,.0f} events/s)", "< 16 MiB", f.memory_ok)
        table.row("6.   strike -> DAW during the storm", storm.describe(f.strikes, f.wait_timeout, period),
                  f"99th percentile <= 2 periods + 2 ms ({f.latency_bound_ms:.1f} ms)", f.strikes_ok)
        first = ", first line exact" if f.kind == "queries" and f.first_line == storm.FIRST_QUERY_LINE else (
            ", FIRST LINE DIFFERS" if f.kind == "queries" else "")
        table.row("6.   standard error growth", f"{f.log_text} = {f.log_per_minute / 1024:,.1f} KiB/min{first}",
                  "about 10 KiB/min" + (", first line exact" if f.kind == "queries" else ""), f.log_ok)
        table.row("6.   the DAW's last values on the lights", f"{f.lights_text} after its last event",
                  f"within {f.lights_bound:g} s", f.lights_ok)
        table.row("6.   SIGTERM -> exit right after the storm", f"{f.stop_text} (exit status {f.exit_status})", "< 1 s",
                  f.stop_ok)
    table.row("7. DAW Note On -> light, idle", storm.describe(figures["feedback_idle"], 5.0), "(no budget)", "info")
    for f in figures["storms"]:
        table.row(f"7. DAW Note On -> light, storm of {STORM_NAMES[f.kind]}", storm.describe(f.probes, f.wait_timeout),
                  "(no budget)", "info")
    table.notes.append("DAW Note On -> light: from the JACK cycle that hands the DAW's Note On to the driver to the "
                       "LED report that shows it; a session pass waits at most 20 ms for the controller")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "perf"))
    parser.add_argument("--no-build", action="store_true", help="use the build as it is")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each CPU and allocation window")
    parser.add_argument("--strikes", type=int, default=300, help="strikes for the latency figure")
    parser.add_argument("--probes", type=int, default=200, help="DAW Note Ons for the idle feedback-to-light figure")
    parser.add_argument("--storm-seconds", type=float, default=60.0, help="length of each storm")
    parser.add_argument("--storm-kinds", default="queries,notes-main,notes-control",
                        help="storms to measure, in order (queries, notes-main, notes-control); empty for none")
    parser.add_argument("--rhythm-strikes", type=int, default=200, help="strikes for finger to DAW and to sound, per period")
    parser.add_argument("--fault-seconds", type=float, default=5.0,
                        help="length of the flood during which the JACK thread's page faults are counted")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    storm_kinds = [kind for kind in args.storm_kinds.split(",") if kind]
    unknown = [kind for kind in storm_kinds if kind not in STORM_NAMES]
    if unknown:
        parser.error(f"unknown storm {', '.join(unknown)}; choose from {', '.join(STORM_NAMES)}")
    build_dir = os.path.abspath(args.build_dir)
    rng = random.Random(args.seed)

    if not args.no_build:
        say(f"== build ({build_dir}, RelWithDebInfo)")
        build(build_dir, args.jobs)
    say(f"\nmachine: {machine()}")
    table = Table()

    say("== benchmarks")
    session = run_benchmark(os.path.join(build_dir, "bench", "session_bench"), ".")
    ui = run_benchmark(os.path.join(build_dir, "bench", "ui_bench"), ".")
    pads = run_benchmark(os.path.join(build_dir, "bench", "controller_bench"), "BM_PadReport")

    say("== the real driver")
    figures = driver_figures(build_dir, args.seconds, args.strikes, args.probes, args.storm_seconds, storm_kinds, rng)
    say("== the hardware's rhythm, FluidSynth on the main port")
    figures["rhythm"] = [
        rhythm.measure(build_dir, period, args.seconds, args.rhythm_strikes, args.probes, rng,
                       (CpuWindow, start_minimal_client, thread_role), say)
        for period in (128, 256)
    ]
    say(f"  page faults of the JACK thread during a flood ({args.fault_seconds:g} s)…")
    faults = jack_thread_faults(args.fault_seconds, rng)

    # 1. Per-report cost.
    budget_ns = 2000
    for name, label in (
        ("BM_PadReportToMidiSession", "report -> MIDI, 4 pads played (session path)"),
        ("BM_PadReportToMidi", "report -> MIDI, 4 pads played (parse+trackers+mapper)"),
        ("BM_PadReportToMidiSessionAllPads", "report -> MIDI, all 16 pads at once"),
        ("BM_PadReportToMidiSessionIdle", "report -> MIDI, no pad touched"),
    ):
        ns, counters = session[name]
        extra = f", {counters['midi_bytes/report']:.1f} MIDI bytes/report" if counters.get("midi_bytes/report") else ""
        table.row(f"1. {label}", f"{ns / 1000:.3f} us{extra}", "well under 2 us", ns < budget_ns / 2)
    ns, _ = session["BM_ButtonReportToMidiSession"]
    table.row("1. button report -> MIDI (session path)", f"{ns / 1000:.3f} us", "well under 2 us", ns < budget_ns / 2)
    if "BM_PadReportToEvents" in pads:
        table.row("1. pad report -> events (controller only)", f"{pads['BM_PadReportToEvents'][0] / 1000:.3f} us",
                  "(part of the above)", "info")
    share = 100 * session["BM_PadReportToMidiSession"][0] / 1.3e6
    table.notes.append(f"at one report every 1.3 ms the session path takes {share:.3f} % of a core")

    # 2. Allocations per pass: the run thread's own (what the HID library allocates
    # inside its calls is counted apart), and every other thread's per second.
    for key, label in (("alloc_idle", "connected, idle"), ("alloc_playing", "pads played steadily")):
        pid, threads, elapsed = figures[key]
        run = threads.get(pid, dict.fromkeys(ALLOC_FIELDS, 0))
        passes = run["reads"]
        per_pass = run["allocations"] / passes if passes else float("nan")
        table.row(f"2. heap allocations per pass, {label}",
                  f"{per_pass:.4f} ({run['allocations']} in {passes} passes, {run['reports']} reports)", "0",
                  run["allocations"] == 0)
        others = []
        for tid, counts in sorted(threads.items()):
            role = "run thread" if tid == pid else "writer thread" if counts["writes"] else f"thread {tid}"
            if tid != pid and counts["allocations"]:
                others.append(f"{role} {counts['allocations'] / elapsed:.1f}/s")
            if counts["hid_allocations"]:
                others.append(f"{role}, inside hid calls (the HID library's) {counts['hid_allocations'] / elapsed:.1f}/s")
        table.notes.append(f"other allocations, {label}: {', '.join(others) or 'none'}")

    # 3. CPU share: the budget is for the whole process, every thread included; the
    # driver's own threads are shown apart from JACK's process thread, which wakes once
    # per JACK cycle in every JACK client.
    cycles = figures["cycles_per_second"]
    for key, label in (("cpu_waiting", "waiting for the controller"), ("cpu_connected", "connected, idle")):
        pid, window = figures[key]
        exact = window.exact_percent(pid)
        goal = "(goal: see 8)" if key == "cpu_connected" else "(no goal)"
        table.row(f"3. CPU of run, {label}",
                  f"{exact:.3f} % of a core (stat ticks: {window.stat_percent(pid):.2f} %)", goal, "info")
        rows = window.threads(pid)
        own = sum(percent for tid, percent, wakeups in rows if thread_role(pid, tid, wakeups, cycles) != "JACK process thread")
        table.row("3.   of which the driver's own threads", f"{own:.3f} %", goal, "info")
        parts = [f"{thread_role(pid, tid, wakeups, cycles)} {percent:.3f} % ({wakeups:.0f} wake-ups/s)"
                 for tid, percent, wakeups in rows[:4]]
        table.notes.append(f"CPU by thread, {label}: {', '.join(parts)}")
    if "cpu_baseline" in figures:
        pid, window = figures["cpu_baseline"]
        table.row("3. for comparison: jack_midi_dump, JACK's minimal MIDI client",
                  f"{window.exact_percent(pid):.3f} % of a core", "(none)", "info")
    if "cpu_floor" in figures:
        percent, wakeups = figures["cpu_floor"]
        table.row("3. for comparison: a bare thread waiting 20 ms at a time",
                  f"{percent:.3f} % of a core ({wakeups:.0f} wake-ups/s)", "(none)", "info")
    for key, label in (("cpu_waiting_1024", "waiting"), ("cpu_connected_1024", "connected, idle")):
        if key not in figures:
            continue
        pid, window, cycles_1024 = figures[key]
        share = window.exact_percent(pid)
        table.row(f"3. what if: CPU of run, {label}, JACK period 1024 frames",
                  f"{share:.3f} % of a core ({cycles_1024:.0f} cycles/s)", "(no goal)", "info")

    # 4. Redraw.
    for name, label in (("BM_RedrawChanging", "redraw, screen changing"), ("BM_RedrawUnchanged", "redraw, screen unchanged"),
                        ("BM_Render", "ui::render alone")):
        if name in ui:
            ns = ui[name][0]
            table.row(f"4. {label}", f"{ns / 1000:.2f} us", "< 50 us", ns < 50_000)
    usb = figures["idle_usb"]
    table.row(f"4. USB reports while idle ({figures['idle_seconds']:.0f} s)",
              f"{usb['display']} display, {usb['led']} LED", "0", usb["display"] == 0 and usb["led"] == 0)

    # 5. Latency.
    latencies = figures["latency"]
    period = figures["period_ms"]
    median, p99 = statistics.median(latencies), percentile(latencies, 0.99)
    table.row(f"5. finger -> DAW, median ({len(latencies)} strikes)",
              f"{median:.2f} ms = {median / period:.2f} periods", "(goal: see 8)", "info")
    table.row("5. finger -> DAW, 99th percentile", f"{p99:.2f} ms = {p99 / period:.2f} periods", "(goal: see 8)", "info")
    table.notes.append(f"JACK: dummy backend, 48000 Hz, 256 frames: one period is {period:.2f} ms; "
                       f"min {min(latencies):.2f} ms, max {max(latencies):.2f} ms")

    # 6. Under a storm, and 7. from the DAW to the lights.
    storm_rows(table, figures, period)

    # 8. At the hardware's rhythm, with a synthesizer on the main port.
    for result in figures["rhythm"]:
        rhythm.rows(table, result)
    # 9. The real-time thread meets no new memory.
    fault_rows(table, faults)

    say("")
    table.print()
    missed = [r[0] for r in table.rows if r[3] == "MISSED"]
    say("\n" + ("every budget met" if not missed else f"missed: {', '.join(missed)}"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
