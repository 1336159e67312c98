"""scripts/play: the virtual controller played by hand in a terminal.

The pure parts (key map, colours, MIDI names, the effective settings, the
timing of strikes and the screen composition) are kept apart from the
curses drawing (view) and from the running pieces (app, jack_monitor), so
that they can be tested without a terminal.
"""
