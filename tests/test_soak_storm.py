"""Short storms (scripts/soak storm runs the 60-second ones by hand): for a few
seconds a JACK client sends Mackie Control device queries, or Note Ons into the
main or the control port, as fast as JACK carries them, while pads are struck.
The driver's memory growth, the strikes' delay, its log, its stop and the lights
at the end must stay within their bounds; every figure is printed."""

import pytest

from zembrad_soak import storm

SEED = 20240611  # fixed, so a failure here can be replayed with scripts/soak storm --seed


@pytest.mark.parametrize("kind", list(storm.KINDS))
def test_storm_leaves_memory_delays_log_and_stop_bounded(kind):
    _, outcome = storm.measure(kind, seconds=3, seed=SEED, log=print)
    print(outcome.render())
    assert outcome.ok, outcome.render()
