"""Long runs of the real zembrad binary under abuse: unplug storms, MIDI floods,
malformed reports and stop signals at random moments. scripts/soak runs them by
hand; tests/test_soak_short.py runs short versions in CI."""
