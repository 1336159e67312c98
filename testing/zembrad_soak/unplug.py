"""Unplug and replug the controller again and again while pads and buttons are
held at random moments. Nothing may stay held at the DAW, and the driver may
keep no thread, descriptor or memory from one connection to the next."""

import collections
import random
import time

from zembrad_harness import BUTTON_NAMES, procfs

from .rig import CONTROL, MAIN, HangWatch, Outcome, Rig, wait_for_event_count


def steady_value(measure, pid, duration=1.5, interval=0.05):
    """The value that measure(pid) shows most often over `duration` seconds: the
    waiting driver probes for the device every second, and each probe holds a
    socket for a moment."""
    seen = collections.Counter()
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        seen[measure(pid)] += 1
        time.sleep(interval)
    return seen.most_common(1)[0][0]


def holdings(driver, window):
    """Threads and descriptors of the driver as they settle: (threads, fds, names, fd kinds)."""
    pid = driver.pid
    procfs.settled(procfs.thread_count, pid)
    threads = steady_value(procfs.thread_count, pid, window)
    fds = steady_value(lambda p: len(procfs.descriptors(p)), pid, window)
    return threads, fds, procfs.thread_names(pid), procfs.descriptor_kinds(procfs.descriptors(pid))


def play_something(controller, rng):
    """Holds some pads (some still in their attack window) and some buttons, or nothing."""
    touched = []
    for pad in rng.sample(range(1, 17), rng.choice([0, 1, 1, 2, 3, 4])):
        controller.set_pressure(pad, rng.choice([0, rng.randint(120, 260), rng.randint(200, 4095)]))
        touched.append(pad)
    if touched:
        controller.scan(rng.randint(1, 14))
    names = rng.sample(BUTTON_NAMES, rng.choice([0, 0, 1, 1, 2, 3]))
    if names:
        controller.press(*names)
    if rng.random() < 0.2:
        controller.turn(rng.randint(-9, 9))
    if touched and rng.random() < 0.5:
        controller.scan(rng.randint(1, 12))  # more scans: some strikes get decided now
    return touched, names


def forget_input(controller):
    """After an unplug: the harness's idea of held pads and buttons is reset, so the
    next connection starts from a controller with nothing pressed. Nobody hears this."""
    for pad in range(1, 17):
        controller.set_pressure(pad, 0)
    controller.send_buttons(bits=0)


def run(cycles=1000, seed=None, log=print, rss_growth_limit_kib=1024, warmup=None):
    outcome = Outcome(f"unplug/replug cycles ({cycles})")
    seed = random.randrange(1 << 32) if seed is None else seed
    rng = random.Random(seed)
    outcome.figure("seed", seed)
    warmup = max(3, cycles // 10) if warmup is None else warmup
    with Rig(log) as rig:
        rig.start_server()
        controller = rig.controller
        controller.plug()
        driver = rig.start_driver()
        connected = 1
        waiting = 0
        if not wait_for_event_count(driver, "connected", connected, 15):
            outcome.violation(f"the driver did not connect at start-up\n{driver.transcript()}")
            return outcome
        peer = rig.peer(listen=(MAIN, CONTROL))
        watches = [HangWatch(peer, MAIN), HangWatch(peer, CONTROL)]
        controller.wait_for_reader()
        pid = driver.pid

        def settle_both(label):
            """Holdings connected, then unplugged and waiting; ends connected again."""
            nonlocal connected, waiting
            at_connected = holdings(driver, 0.6)
            controller.unplug()
            forget_input(controller)
            waiting += 1
            if not wait_for_event_count(driver, "waiting", waiting, 10):
                outcome.violation(f"{label}: no 'waiting' after an unplug")
            at_waiting = holdings(driver, 1.2)  # over a probe for the device
            controller.plug()
            connected += 1
            if not wait_for_event_count(driver, "connected", connected, 10):
                outcome.violation(f"{label}: no reconnection")
            controller.wait_for_reader()
            return at_connected, at_waiting

        start_connected, start_waiting = settle_both("start")
        sampler = procfs.MemorySampler(pid, interval=1.0).start()
        started = time.monotonic()
        per_cycle = []  # (cycle, rss kib) once connected again
        modes = collections.Counter()
        reconnect_times = []
        hung_cycles = 0
        warm_time = None
        for cycle in range(cycles):
            if cycle == warmup:
                warm_time = time.monotonic()
            play_something(controller, rng)
            time.sleep(rng.uniform(0, 0.03))
            controller.unplug()
            unplugged_at = time.monotonic()
            forget_input(controller)
            waiting += 1
            mode = rng.choices(["at once", "during the pause", "while waiting"], [4, 4, 2])[0]
            modes[mode] += 1
            if mode == "during the pause":
                time.sleep(rng.uniform(0, 1.0))
            elif mode == "while waiting":
                if not wait_for_event_count(driver, "waiting", waiting, 10):
                    outcome.violation(f"cycle {cycle}: no 'waiting' after the unplug")
                    break
                time.sleep(rng.uniform(0, 1.5))
            controller.plug()
            connected += 1
            if not wait_for_event_count(driver, "connected", connected, 10):
                outcome.violation(f"cycle {cycle}: the driver did not reconnect within 10 s\n{driver.transcript()[-3000:]}")
                break
            reconnect_times.append(time.monotonic() - unplugged_at)
            try:
                controller.wait_for_reader()
            except AssertionError as error:
                outcome.violation(f"cycle {cycle}: {error}")
                break
            for watch in watches:
                if not watch.wait_until_clear():
                    hung_cycles += 1
                    outcome.violation(f"cycle {cycle}: held at the DAW on {watch.port!r}: {watch.hanging}")
            point = sampler.sample()
            if point:
                per_cycle.append((cycle, point[1]))
            if not driver.running:
                outcome.violation(f"cycle {cycle}: the driver ended\n{driver.transcript()[-3000:]}")
                break
            if log and (cycle + 1) % max(1, cycles // 20) == 0:
                log(f"  unplug: {cycle + 1}/{cycles} cycles, RSS {point[1] if point else '?'} KiB")
        elapsed = time.monotonic() - started
        done = len(reconnect_times)

        end_connected, end_waiting = settle_both("end")
        sampler.stop()
        for watch in watches:
            watch.update()

        driver.terminate()
        status = driver.wait(15)
        for watch in watches:
            if not watch.wait_until_clear():
                outcome.violation(f"held at the DAW on {watch.port!r} after the stop: {watch.hanging}")
        outcome.check(status == 0, f"exit status {status} after SIGTERM")

        outcome.figure("cycles done", f"{done} in {elapsed:.0f} s ({', '.join(f'{m}: {n}' for m, n in modes.items())})")
        if reconnect_times:
            reconnect_times.sort()
            outcome.figure(
                "unplug to connected again",
                f"median {reconnect_times[len(reconnect_times) // 2]:.2f} s, max {reconnect_times[-1]:.2f} s",
            )
        counts = watches[0].counts
        outcome.figure(
            "DAW received (main)",
            f"{counts['note_on']} note on, {counts['note_off']} note off, {counts['cc']} CC, "
            f"{counts['poly_aftertouch']} aftertouch; control port {sum(watches[1].counts.values())} messages",
        )
        outcome.figure("hanging at the end", f"main {watches[0].hanging}, control {watches[1].hanging}")
        for label, start, end in (("connected", start_connected, end_connected), ("waiting", start_waiting, end_waiting)):
            outcome.figure(f"threads {label} start/end", f"{start[0]} / {end[0]}")
            kinds = ", ".join(f"{kind} {n}" for kind, n in end[3].items())
            outcome.figure(f"fds {label} start/end", f"{start[1]} / {end[1]}  ({kinds})")
            outcome.check(start[0] == end[0], f"threads while {label}: {start[0]} at the start, {end[0]} at the end: {start[2]} -> {end[2]}")
            outcome.check(start[1] == end[1], f"descriptors while {label}: {start[1]} at the start, {end[1]} at the end: {start[3]} -> {end[3]}")

        summary = sampler.summary()
        warm = sampler.summary(since=warm_time) if warm_time else summary
        if summary:
            outcome.figure(
                "VmRSS start/end/max",
                f"{summary['rss_start']} / {summary['rss_end']} / {summary['rss_max']} KiB; VmHWM {summary['hwm_end']} KiB",
            )
            outcome.figure(
                f"after {warmup} warm-up cycles",
                f"VmRSS {warm['rss_start']} -> {warm['rss_end']} KiB, slope {warm['slope_kib_per_min']:+.1f} KiB/min",
            )
            points = [p for p in per_cycle if p[0] >= warmup]
            if len(points) >= 2:
                outcome.figure("VmRSS slope per 100 cycles", f"{100 * procfs.slope(points):+.1f} KiB")
            growth = warm["rss_end"] - warm["rss_start"]
            outcome.check(
                growth <= rss_growth_limit_kib,
                f"VmRSS grew by {growth} KiB after the warm-up (limit {rss_growth_limit_kib} KiB)",
            )
        outcome.check(hung_cycles == 0, f"{hung_cycles} cycles left something held at the DAW")
        errors = [line for line in driver.output()[1] if "bit de botón desconocido" not in line and line.startswith(("Error", "No se pudieron"))]
        outcome.check(not errors, f"error lines on standard error: {errors[:5]}")
    return outcome
