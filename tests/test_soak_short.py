"""Short versions of the soak runs (scripts/soak runs the long ones by hand):
a few unplug cycles with pads held, a MIDI flood into both ports while pads are
played, malformed reports of every length, and stop signals at random moments.
Each prints its figures; a failure shows every rule that was broken."""

from zembrad_soak import flood, malformed, signals, unplug

SEED = 20240611  # fixed, so a failure here can be replayed with scripts/soak --seed


def check(outcome):
    print(outcome.render())
    assert outcome.ok, outcome.render()


def test_unplug_cycles_leave_nothing_held_and_leak_nothing():
    check(unplug.run(cycles=5, seed=SEED, log=print, warmup=2))


def test_midi_flood_is_consumed_while_pads_stay_exact():
    check(flood.run(total_bytes=20_000, seed=SEED, log=print, min_strikes=10))


def test_malformed_reports_make_no_midi_and_valid_ones_stay_exact():
    check(malformed.run(rounds=1, seed=SEED, log=print, valid_strikes=10))


def test_stop_signals_at_every_stage_end_cleanly():
    check(signals.run(runs=8, seed=SEED, log=print))
