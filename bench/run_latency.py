#!/usr/bin/python3
"""Measures the real `zembrad run` against the virtual controller and a private JACK server.

1. Finger to DAW: with the virtual controller streaming a two-scan report every
   1.33 ms as the hardware does, from the first scan over the on-threshold to the
   moment the DAW's JACK client sees the Note On (median, 99th percentile and
   maximum, in milliseconds and in JACK periods).
2. CPU share of the whole zembrad process (all its threads), from
   /proc/<pid>/stat utime + stime, while it waits for an absent controller and
   while it is connected but nothing happens.

Not a test: run it by hand on a quiet machine and read the figures.

    PYTHONPATH=testing bench/run_latency.py --build-dir build/dev [--strikes 300] [--seconds 10]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

from zembrad_harness import Driver, JackPeer, JackServer, VirtualController, expected_velocity, procfs
from zembrad_harness.figures import percentile

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent

MAIN = "Mikro MK2 (zembrad)"


def thread_seconds(pid):
    """{thread name (id): cpu seconds} for every thread of the process."""
    return {f"{name} ({tid})": seconds for (tid, name), seconds in procfs.thread_cpu_seconds(pid).items()}


def cpu_share(pid, seconds):
    """Share of one core used by the process over `seconds`, and the same per thread."""
    threads_before = thread_seconds(pid)
    before, start = procfs.cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    after, wall = procfs.cpu_seconds(pid), time.monotonic() - start
    threads_after = thread_seconds(pid)
    per_thread = {name: (used - threads_before.get(name, 0)) / wall for name, used in threads_after.items()}
    return (after - before) / wall, per_thread


ON_THRESHOLD = 200  # the built-in configuration's


def finger_to_daw(controller, peer, strikes, pressure, pad=1, on_threshold=ON_THRESHOLD):
    """Seconds from the first streamed scan at or over the threshold to the Note On at
    the peer, one figure per strike; the controller must be streaming."""
    if not controller.stream:
        raise ValueError("finger to DAW needs the streaming controller")
    velocity = expected_velocity(pressure)
    note = 35 + pad
    latencies = []
    for _ in range(strikes):
        peer.clear()
        pressed = time.monotonic()
        controller.set_pressure(pad, pressure)
        event = peer.wait_for_message(("note_on", 1, note, velocity), MAIN)
        first = controller.first_scan_at_or_above(pad, on_threshold, pressed)
        if first is None:
            raise RuntimeError("the Note On came before any scan over the threshold was sent")
        latencies.append(event.wall - first)
        controller.set_pressure(pad, 0)
        peer.wait_for_message(("note_off", 1, note, 0), MAIN)
        controller.scan(4)  # seen up for a while, as a finger between strikes
    return latencies


def report_cpu(label, share, per_thread):
    print(f"{label}: {100 * share:.2f} % of one core")
    for name, value in sorted(per_thread.items(), key=lambda item: -item[1]):
        if value >= 0.0005:
            print(f"    {name}: {100 * value:.2f} %")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.environ.get("ZEMBRAD_BUILD_DIR", str(SOURCE_DIR / "build/dev")))
    parser.add_argument("--strikes", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--pressure", type=int, default=2500)
    parser.add_argument("--period", type=int, default=256, help="JACK period in frames")
    parser.add_argument("--rate", type=int, default=48000, help="JACK sample rate")
    args = parser.parse_args()

    build = pathlib.Path(args.build_dir).resolve()
    os.environ["ZEMBRAD_BUILD_DIR"] = str(build)
    os.environ.setdefault("ZEMBRAD_BIN", str(build / "zembrad" / "zembrad"))

    work = tempfile.mkdtemp(prefix="zbench-", dir="/tmp")  # short: Unix socket paths are limited
    server = JackServer(log_path=os.path.join(work, "jackd.log"), rate=args.rate, period=args.period)
    controller = VirtualController(os.path.join(work, "mikro.sock"), stream=True)
    driver = peer = None
    try:
        server.start()
        period_ms = 1000.0 * server.period / server.rate
        driver = Driver(os.path.join(work, "home"), controller, server).start()
        driver.wait_for_event("waiting")
        print(f"zembrad {os.environ['ZEMBRAD_BIN']}")
        print(f"JACK dummy backend, synchronous mode, {server.period} frames at {server.rate} Hz: {period_ms:.2f} ms")
        print()

        report_cpu(f"CPU while waiting ({args.seconds:g} s)", *cpu_share(driver.pid, args.seconds))

        controller.plug()
        driver.wait_for_event("connected")
        controller.wait_for_reader()
        controller.wait_for(lambda: controller.counters["led"] >= 1)
        time.sleep(0.5)  # the first screen and lights have gone out
        report_cpu(f"CPU connected, idle ({args.seconds:g} s)", *cpu_share(driver.pid, args.seconds))
        print()

        peer = JackPeer(server)
        peer.listen(MAIN)
        latencies = [1000.0 * value for value in finger_to_daw(controller, peer, args.strikes, args.pressure)]
        median, p99, worst = statistics.median(latencies), percentile(latencies, 0.99), max(latencies)
        print(f"First scan over the threshold to Note On at the DAW, {len(latencies)} strikes:")
        for label, value in (("median", median), ("99th percentile", p99), ("maximum", worst)):
            print(f"    {label}: {value:.2f} ms = {value / period_ms:.2f} JACK periods")
        print(f"    minimum: {min(latencies):.2f} ms")

        driver.interrupt()
        status = driver.wait()
        peer.assert_nothing_hanging(MAIN)
        if status != 0:
            print(f"zembrad ended with status {status}\n{driver.transcript()}")
            return 1
        return 0
    finally:
        # zembrad leaves its JACK client open at exit, which stalls a
        # synchronous server's next graph change; this server is ours alone.
        if server.process is not None and server.process.poll() is None:
            server.process.kill()
            server.process.wait()
        if peer is not None:
            peer.close()
        if driver is not None:
            driver.stop()
        controller.unplug()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
