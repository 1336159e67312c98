#!/usr/bin/env python3
"""Soak runs of the real zembrad binary, by hand (not in CI):

  unplug     1,000 unplug/replug cycles with pads and buttons held at random moments
  flood      a million random MIDI and system-exclusive bytes into both ports while pads are played
  malformed  malformed input reports of every length 0..512 at full rate, then valid ones among them
  signals    SIGTERM and SIGINT at random moments of start-up, waiting, a session and shutdown
  storm      60 s of Mackie Control device queries, then of Note Ons into each port, as fast as
             JACK carries them, while pads are struck: memory, delays, log and stop stay bounded

Prints what it measured and exits with status 1 on any violation.
"""

import argparse
import os
import sys
import time

from zembrad_soak import flood, malformed, signals, storm, unplug

SCENARIOS = ("unplug", "flood", "malformed", "signals", "storm")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenarios", nargs="*", metavar="scenario", help=f"{', '.join(SCENARIOS)} (default: all)")
    parser.add_argument("--build-dir", default=os.environ.get("ZEMBRAD_BUILD_DIR"),
                        help="build directory with zembrad and the virtual controller")
    parser.add_argument("--seed", type=int, help="random seed (default: a fresh one, printed)")
    parser.add_argument("--cycles", type=int, default=1000, help="unplug/replug cycles")
    parser.add_argument("--rss-growth-limit", type=int, default=1024, metavar="KIB",
                        help="allowed VmRSS growth after the warm-up, unplug and flood runs")
    parser.add_argument("--flood-bytes", type=int, default=1_000_000, help="bytes sent to each port")
    parser.add_argument("--flood-rate", type=int, default=0, metavar="BYTES_PER_S",
                        help="pace of the flood per port (default 0: as fast as JACK takes it)")
    parser.add_argument("--marker-bound", type=float, default=1.0, metavar="S",
                        help="how soon the DAW's last message must show on the lights after the flood")
    parser.add_argument("--malformed-rounds", type=int, default=10,
                        help="rounds of every length 0..512 (three reports per length and round)")
    parser.add_argument("--signal-runs", type=int, default=100, help="runs stopped by a signal")
    parser.add_argument("--shared-server", action="store_true",
                        help="one JACK server for all signal runs (default: a fresh one per run)")
    parser.add_argument("--storm-seconds", type=float, default=60.0, metavar="S", help="length of each storm")
    parser.add_argument("--storm-kinds", default=",".join(storm.KINDS), metavar="KIND,…",
                        help=f"storms to run, in order (default: {','.join(storm.KINDS)})")
    args = parser.parse_args(argv)
    unknown = [name for name in args.scenarios if name not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario {', '.join(unknown)}; choose from {', '.join(SCENARIOS)}")
    storm_kinds = [kind for kind in args.storm_kinds.split(",") if kind]
    unknown = [kind for kind in storm_kinds if kind not in storm.KINDS]
    if unknown:
        parser.error(f"unknown storm {', '.join(unknown)}; choose from {', '.join(storm.KINDS)}")

    if args.build_dir:
        build = os.path.abspath(args.build_dir)
        os.environ["ZEMBRAD_BUILD_DIR"] = build
        os.environ.setdefault("ZEMBRAD_BIN", os.path.join(build, "zembrad", "zembrad"))
    if not os.environ.get("ZEMBRAD_BUILD_DIR"):
        parser.error("say where the build is: --build-dir DIR (or ZEMBRAD_BUILD_DIR)")

    chosen = args.scenarios or list(SCENARIOS)
    log = lambda text: print(text, flush=True)  # noqa: E731
    outcomes = []
    started = time.monotonic()
    for name in chosen:
        log(f"-- {name}")
        if name == "storm":
            for outcome in storm.run(storm_kinds, seconds=args.storm_seconds, seed=args.seed, log=log):
                outcomes.append(outcome)
                log(outcome.render())
            continue
        if name == "unplug":
            outcome = unplug.run(cycles=args.cycles, seed=args.seed, log=log, rss_growth_limit_kib=args.rss_growth_limit)
        elif name == "flood":
            outcome = flood.run(total_bytes=args.flood_bytes, seed=args.seed, log=log,
                                marker_bound=args.marker_bound, rate=args.flood_rate, rss_growth_limit_kib=max(args.rss_growth_limit, 8192))
        elif name == "malformed":
            outcome = malformed.run(rounds=args.malformed_rounds, seed=args.seed, log=log)
        else:
            outcome = signals.run(runs=args.signal_runs, seed=args.seed, log=log, shared_server=args.shared_server)
        outcomes.append(outcome)
        log(outcome.render())
    failed = [o.name for o in outcomes if not o.ok]
    log(f"\n{len(outcomes)} scenario(s) in {time.monotonic() - started:.0f} s: "
        + ("all clean" if not failed else f"violations in {', '.join(failed)}"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
