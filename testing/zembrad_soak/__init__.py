"""Long runs of the real zembrad binary under abuse: unplug storms, MIDI floods,
malformed reports, stop signals at random moments, and storms of device queries
and Note Ons from a JACK client that fills every cycle. scripts/soak (soak/soak.py)
runs them by hand; tests/test_soak_short.py and tests/test_soak_storm.py run short
versions in CI; the performance report (bench/perf_report.py) measures the storms."""
