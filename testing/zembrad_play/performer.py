"""When the virtual controller sends what: the timing of strikes, latched pads
and button presses, kept apart from the sending so that it can be tested
with a clock of its own.

A key held down in a terminal cannot be told from a key typed repeatedly, so
a strike is a press, a short hold and a release. The real controller scans
its pads all the time; here a report of two scans goes out at every tick
while a pad is down, and once more after the last one is let go, so the
driver sees it come up.
"""

import dataclasses

from zembrad_harness.reports import pad_to_slot

from .keys import HARD, MEDIUM

TICK = 0.01
STRIKE_HOLD = 0.15
BUTTON_HOLD = 0.1
SCANS_PER_REPORT = 2


@dataclasses.dataclass
class _Pad:
    level: str
    latched: bool
    until: float = 0.0
    scans: int = 0
    again: str | None = None  # a strike that came during this one's attack, with its level


class Performer:
    def __init__(self, pressures, attack_scans, strike_hold=STRIKE_HOLD, button_hold=BUTTON_HOLD, tick=TICK):
        medium, hard = pressures
        self.pressures = {MEDIUM: medium, HARD: hard}
        # The driver decides a strike attack_scans scans after the crossing; two
        # more leave room for its first aftertouch value, as on the hardware.
        self.min_scans = attack_scans + 2
        self.reports_per_tick = 1 + attack_scans // 16
        self.strike_hold = strike_hold
        self.button_hold = button_hold
        self.tick_seconds = tick
        self._down = {}  # pad number -> _Pad
        self._waiting = {}  # pad number -> _Pad, down again once the driver has seen it up
        self._buttons = {}  # button name -> time of its release
        self._report_due = False

    # Pads -----------------------------------------------------------------------------

    def strike(self, pad, level, now):
        """Press, hold, release. Striking a pad that is down lets it up first; while
        the driver has not yet decided the strike under way, the new one waits for
        that, so quick strikes (a key held down repeats) are none of them lost."""
        state = self._down.get(pad)
        if state is not None and not state.latched and state.scans < self.min_scans:
            state.again = level
        elif state is not None or pad in self._waiting:
            self._down.pop(pad, None)
            self._waiting[pad] = _Pad(level, latched=False)
            self._report_due = True
        else:
            self._down[pad] = _Pad(level, latched=False, until=now + self.strike_hold)

    def latch(self, pad, level):
        """Holds a pad down until its key comes again in the same case; the other
        case changes its pressure while it stays down (aftertouch)."""
        if pad in self._waiting:
            self._waiting[pad] = _Pad(level, latched=True)
            return
        state = self._down.get(pad)
        if state is None:
            self._down[pad] = _Pad(level, latched=True)
        elif state.latched and state.level == level:
            del self._down[pad]
            self._report_due = True
        else:
            state.level = level
            state.latched = True

    def release_latched(self):
        for pad in [pad for pad, state in self._down.items() if state.latched]:
            del self._down[pad]
            self._report_due = True
        for pad in [pad for pad, state in self._waiting.items() if state.latched]:
            del self._waiting[pad]

    # Buttons --------------------------------------------------------------------------

    def press_button(self, name, now):
        """Returns True when the button must be pressed now; False when it is still
        down from a moment ago (a repeated key), which only keeps it down longer."""
        already = name in self._buttons
        self._buttons[name] = now + self.button_hold
        return not already

    # Everything -----------------------------------------------------------------------

    def reset(self):
        """Forgets everything, as when the controller is unplugged."""
        self._down.clear()
        self._waiting.clear()
        self._buttons.clear()
        self._report_due = False

    def frame(self):
        """The pressures by slot that the next report carries."""
        pressures = [0] * 16
        for pad, state in self._down.items():
            pressures[pad_to_slot(pad)] = self.pressures[state.level]
        return pressures

    def next_deadline(self, now):
        """When tick() has something to do next, or None when nothing is going on."""
        if self._down or self._waiting or self._report_due:
            return now + self.tick_seconds
        return min(self._buttons.values(), default=None)

    def tick(self, now):
        """What to send now: a list of ("release", button name) and ("pads", frame, reports)."""
        ops = []
        for name, at in list(self._buttons.items()):
            if now >= at:
                del self._buttons[name]
                ops.append(("release", name))
        for pad, state in list(self._down.items()):
            if state.latched or state.scans < self.min_scans:
                continue
            if state.again is not None:
                self._waiting[pad] = _Pad(state.again, latched=False)
            elif now < state.until:
                continue
            del self._down[pad]
            self._report_due = True
        if self._down or self._report_due:
            ops.append(("pads", self.frame(), self.reports_per_tick))
            for state in self._down.values():
                state.scans += SCANS_PER_REPORT * self.reports_per_tick
            self._report_due = False
            # A pad let up for a new strike has now been seen up: down it goes again.
            for pad, state in self._waiting.items():
                state.until = now + self.strike_hold
                self._down[pad] = state
            self._waiting.clear()
        return ops

    def pads_down(self):
        """{pad number: (level, latched)} for every pad held or about to be."""
        down = {pad: (state.level, state.latched) for pad, state in self._down.items()}
        down.update({pad: (state.level, state.latched) for pad, state in self._waiting.items()})
        return down

    def buttons_down(self):
        return set(self._buttons)
