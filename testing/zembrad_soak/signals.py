"""SIGTERM and SIGINT at random moments of start-up, waiting, a session and
shutdown. Every run must end cleanly: exit status 0, nothing held at the DAW,
the controller dark when it was connected, the instance lock free and the
driver's JACK ports gone."""

import collections
import random
import signal
import time

from zembrad_harness import JackPeer, JackServer

from .rig import (
    CONNECTED_LINE,
    CONTROL,
    FINISHED_LINE,
    MAIN,
    PORTS_LINE,
    HangWatch,
    Outcome,
    Rig,
    give_children_default_stop_signals,
    wait_for_event_count,
)
from .unplug import forget_input, play_something

PHASES = ("start-up", "waiting", "session", "shutdown")
SIGNALS = (signal.SIGTERM, signal.SIGINT)
DRIVER_PORTS = [f"zembrad:{name} {side}" for name in (MAIN, CONTROL) for side in ("out", "in")]


def one_run(rig, server, phase, rng, startup_window, outcome, tally, timings):
    controller = rig.controller
    controller.reset_records()
    plugged = phase != "waiting" and (phase != "start-up" or rng.random() < 0.5)
    if plugged:
        controller.plug()
    else:
        controller.unplug()
    watcher = JackPeer(server, name="watch")
    peer = None
    sent = []
    label = None
    try:
        spawned = time.monotonic()
        driver = rig.start_driver(jack_server=server)
        if phase == "start-up":
            # Half of them in the first moments, before the stop hook exists.
            time.sleep(rng.uniform(0, 0.02) if rng.random() < 0.5 else rng.uniform(0, startup_window))
        else:
            if not wait_for_event_count(driver, "ready", 1, 15):
                outcome.violation(f"{phase}: no 'ready'\n{driver.transcript()}")
                return
            timings["spawn to ready"].append(time.monotonic() - spawned)
            if phase == "waiting":
                wait_for_event_count(driver, "waiting", 1, 5)
                time.sleep(rng.uniform(0, 1.2))
            else:
                if not wait_for_event_count(driver, "connected", 1, 10):
                    outcome.violation(f"{phase}: no 'connected'\n{driver.transcript()}")
                    return
                peer = JackPeer(server, name="daw")
                peer.listen(MAIN)
                peer.listen(CONTROL)
                controller.wait_for_reader()
                play_something(controller, rng)
                time.sleep(rng.uniform(0, 0.1))
        first = rng.choice(SIGNALS)
        delay = time.monotonic() - spawned
        driver.send_signal(first)
        sent.append(first)
        if phase == "shutdown":
            for _ in range(rng.randint(1, 3)):
                time.sleep(rng.uniform(0, 0.03))
                if not driver.running:
                    break
                extra = rng.choice(SIGNALS)
                try:
                    driver.send_signal(extra)
                    sent.append(extra)
                except ProcessLookupError:
                    break
        try:
            status = driver.wait(15)
        except AssertionError:
            outcome.violation(f"{phase}: still running 15 s after {[s.name for s in sent]} ({1000 * delay:.0f} ms after the start)"
                              f"\n{driver.transcript()[-2000:]}")
            driver.process.kill()
            driver.wait(5)
            return

        stderr = driver.output()[1]
        had_ports = any(line.startswith(PORTS_LINE) for line in stderr)
        was_connected = CONNECTED_LINE in stderr
        name = "/".join(s.name for s in sent)
        if status == 0:
            label = "exit 0" + (" after the session" if was_connected else " while waiting" if had_ports else " before the ports")
            outcome.check(stderr[-1:] == [FINISHED_LINE] or not had_ports,
                          f"{phase}/{name}: exit 0 without 'zembrad terminado.' last: {stderr[-3:]}")
        elif status == -first and not had_ports:
            label = f"killed by {first.name} before the stop hook"
        else:
            label = f"exit status {status}"
            outcome.violation(f"{phase}/{name}: exit status {status} (ports created: {had_ports})\n{driver.transcript()[-2000:]}")
        tally[phase][label] += 1

        if was_connected:
            try:
                controller.wait_for_no_connection(5)
                # Records were reset at the start of this run: the last light report
                # and the screen are this run's.
                outcome.check(controller.led_history and controller.led_history[-1][1].is_dark(),
                              f"{phase}/{name}: the lights were not left dark: {controller.leds!r}")
                outcome.check(controller.display_history and controller.framebuffer.is_blank(),
                              f"{phase}/{name}: the screen was not left blank")
            except AssertionError as error:
                outcome.violation(f"{phase}/{name}: the controller was not released: {error}")
        if peer is not None:
            for port in (MAIN, CONTROL):
                watch = HangWatch(peer, port)
                outcome.check(watch.wait_until_clear(), f"{phase}/{name}: held at the DAW on {port!r}: {watch.hanging}")
        outcome.check(rig.lock_is_free(), f"{phase}/{name}: the instance lock is still held after the exit")
        deadline = time.monotonic() + 5
        while any(watcher.has_port(p) for p in DRIVER_PORTS) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [p for p in DRIVER_PORTS if watcher.has_port(p)]
        outcome.check(not left, f"{phase}/{name}: the driver's JACK ports outlived it: {left}")
    finally:
        forget_input(controller)
        started = time.monotonic()
        for client in (peer, watcher):
            if client is not None:
                client.close()
        timings["closing the peers"].append(time.monotonic() - started)


def run(runs=100, seed=None, log=print, shared_server=False, startup_window=0.3):
    outcome = Outcome(f"stop signals at random moments ({runs} runs)")
    seed = random.randrange(1 << 32) if seed is None else seed
    rng = random.Random(seed)
    outcome.figure("seed", seed)
    changed = give_children_default_stop_signals()
    if changed:
        outcome.note(f"{', '.join(changed)} came ignored from our parent; the drivers start with the default action")
    tally = {phase: collections.Counter() for phase in PHASES}
    timings = collections.defaultdict(list)
    started = time.monotonic()
    with Rig(log) as rig:
        server = None
        for number in range(runs):
            phase = PHASES[number % len(PHASES)] if number < len(PHASES) else rng.choice(PHASES)
            if server is None or not shared_server:
                server = JackServer(log_path=f"{rig.dir}/jackd-{number}.log").start()
            try:
                one_run(rig, server, phase, rng, startup_window, outcome, tally, timings)
            finally:
                if not shared_server:
                    began = time.monotonic()
                    server.stop()
                    timings["stopping jackd"].append(time.monotonic() - began)
            if log and (number + 1) % max(1, runs // 10) == 0:
                log(f"  signals: {number + 1}/{runs} runs, {len(outcome.violations)} violations")
        if shared_server and server is not None:
            server.stop()
    outcome.figure("runs", f"{runs} in {time.monotonic() - started:.0f} s, "
                   f"{'one JACK server for all' if shared_server else 'a fresh JACK server each'}")
    for phase in PHASES:
        outcome.figure(f"  {phase}", ", ".join(f"{label}: {n}" for label, n in sorted(tally[phase].items())) or "none")
    for name, values in timings.items():
        values = sorted(values)
        outcome.figure(name, f"median {1000 * values[len(values) // 2]:.0f} ms, max {1000 * values[-1]:.0f} ms")
    return outcome
