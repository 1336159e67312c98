"""Malformed input reports at full rate, every length from 0 to 512 bytes: short
reports with the button and pad ids, pad frames that miss a slot, unknown ids.
None of them may crash the driver or make it send anything; valid reports among
them must come out exactly as they would alone."""

import random
import select
import struct
import time

from zembrad_harness import expected_velocity

from .rig import CONTROL, MAIN, Outcome, Rig

BUTTON_ID = 0x01
PAD_ID = 0x20
BROWSE_CC = 29
MAX_LENGTH = 512


def parses_to_events(report):
    """Whether the driver's decoding would accept the report (an independent
    reading of the device's format): a button report of six bytes or more, or a
    pad report with at least one frame that names all 16 slots."""
    if len(report) >= 6 and report[0] == BUTTON_ID:
        return True
    if len(report) >= 33 and report[0] == PAD_ID:
        for k in range(min(2, (len(report) - 1) // 32)):
            words = struct.unpack_from("<16H", report, 1 + 32 * k)
            if len({word >> 12 for word in words}) == 16:
                return True
    return False


def broken_frame(rng, harmful_slots=()):
    """32 bytes of 16 entries in which some slot appears twice (so another is
    missing). Pressures are 0 or high: were the frame taken, a held pad would
    bounce and lose its strike, and a resting one would start an attack."""
    slots = list(range(16))
    missing = rng.randrange(16)
    slots[missing] = rng.choice([s for s in range(16) if s != missing])
    if rng.random() < 0.3:  # sometimes much worse than one slot twice
        slots = [rng.randrange(16) for _ in range(16)]
        if len(set(slots)) == 16:
            slots[0] = slots[1]
    rng.shuffle(slots)
    words = []
    for slot in slots:
        pressure = 0 if slot in harmful_slots or rng.random() < 0.5 else rng.randint(200, 4095)
        words.append((slot << 12) | pressure)
    return struct.pack("<16H", *words)


def malformed_report(rng, length, kind, harmful_slots=()):
    """One report the driver must ignore: kind "pad" (id 0x20, too short or with
    broken frames), "button" (id 0x01, too short; other ids once it is long
    enough to be a valid one) or "other" (any other id)."""
    if length == 0:
        return b""
    if kind == "button" and length < 6:
        return bytes([BUTTON_ID]) + bytes(rng.randrange(256) for _ in range(length - 1))
    if kind == "pad":
        body = bytearray([PAD_ID])
        while len(body) + 32 <= length:
            body += broken_frame(rng, harmful_slots)
        body += bytes(rng.randrange(256) for _ in range(length - len(body)))
        return bytes(body)
    report_id = rng.choice([i for i in range(256) if i not in (BUTTON_ID, PAD_ID)])
    return bytes([report_id]) + bytes(rng.randrange(256) for _ in range(length - 1))


class Sender:
    """Sends reports to the driver's reading handle, zero-length ones included
    (hidraw never delivers those, but a read that returns no bytes must be harmless)."""

    def __init__(self, controller):
        self.controller = controller
        self.empty = 0

    def send(self, report):
        if report:
            self.controller.send_raw(report)
            return
        reader = self.controller.reader
        if reader is None:
            return
        deadline = time.monotonic() + 2.0
        while True:
            try:
                reader.sock.send(b"")
                self.empty += 1
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise
                select.select([], [reader.sock], [], 0.05)


def run(rounds=10, seed=None, log=print, valid_strikes=None):
    outcome = Outcome(f"malformed reports ({rounds} rounds of lengths 0..{MAX_LENGTH})")
    seed = random.randrange(1 << 32) if seed is None else seed
    rng = random.Random(seed)
    outcome.figure("seed", seed)
    valid_strikes = max(10, 4 * rounds) if valid_strikes is None else valid_strikes
    with Rig(log) as rig:
        controller = rig.controller
        driver = rig.start_connected(outcome)
        if driver is None:
            return outcome
        peer = rig.peer(listen=(MAIN, CONTROL))
        controller.wait_for_reader()
        sender = Sender(controller)

        # Only malformed reports: nothing may come out of them.
        reports = [
            malformed_report(rng, length, kind)
            for _ in range(rounds)
            for length in range(MAX_LENGTH + 1)
            for kind in ("pad", "button", "other")
        ]
        rng.shuffle(reports)
        valid = [r for r in reports if parses_to_events(r)]
        assert not valid, f"the generator made {len(valid)} valid reports"
        started = time.monotonic()
        for report in reports:
            sender.send(report)
        # A click behind them: when it arrives, everything before it was read.
        controller.click("browse")
        try:
            peer.wait_for_message(("cc", 1, BROWSE_CC, 0), MAIN, timeout=20)
        except AssertionError as error:
            outcome.violation(f"the click after the malformed reports never arrived: {error}")
        junk_seconds = time.monotonic() - started
        before_click = []
        for message in peer.messages(MAIN):
            if message == ("cc", 1, BROWSE_CC, 127):
                break
            before_click.append(message)
        outcome.figure("malformed reports", f"{len(reports)} in {junk_seconds:.1f} s ({len(reports) / junk_seconds:.0f}/s)")
        outcome.check(not before_click, f"malformed reports made MIDI: {before_click[:10]}")
        outcome.check(not peer.messages(CONTROL), f"malformed reports made Mackie Control MIDI: {peer.messages(CONTROL)[:10]}")

        # Valid reports among malformed ones: exactly their own events.
        expected = [("cc", 1, BROWSE_CC, 127), ("cc", 1, BROWSE_CC, 0)]
        junk_between = 0
        started = time.monotonic()

        def junk(harmful_slots=()):
            nonlocal junk_between
            for _ in range(rng.randint(0, 3)):
                length = rng.randint(0, MAX_LENGTH)
                sender.send(malformed_report(rng, length, rng.choice(["pad", "pad", "button", "other"]), harmful_slots))
                junk_between += 1

        for strike in range(valid_strikes):
            pad = rng.randint(1, 16)
            pressure = rng.randint(250, 4095)
            slot = (pad - 1) ^ 12
            controller.set_pressure(pad, pressure)
            for _ in range(9):  # the ninth scan decides the strike
                controller.send_pads([controller.pressures])
                junk({slot})
            controller.set_pressure(pad, 0)
            for _ in range(2):
                controller.send_pads([controller.pressures])
                junk()
            expected += [("note_on", 1, 35 + pad, expected_velocity(pressure)), ("note_off", 1, 35 + pad, 0)]
            if strike % 4 == 0:
                controller.press("browse")
                junk()
                controller.release("browse")
                junk()
                expected += [("cc", 1, BROWSE_CC, 127), ("cc", 1, BROWSE_CC, 0)]
        try:
            peer.wait_for(lambda events: len([e for e in events if e.port == MAIN]) >= len(expected), timeout=20)
        except AssertionError:
            pass
        time.sleep(0.2)  # anything extra would arrive with the rest
        received = peer.messages(MAIN)
        outcome.figure("valid among malformed", f"{valid_strikes} strikes with {junk_between} malformed reports between their scans,"
                       f" {time.monotonic() - started:.1f} s")
        outcome.same_messages(received, expected, "the DAW's MIDI differs from what the valid reports alone make",
                              "MIDI at the DAW", f"{len(received)} messages, exactly those of the valid reports")
        outcome.check(not peer.messages(CONTROL), f"Mackie Control MIDI appeared: {peer.messages(CONTROL)[:10]}")

        reader = controller.reader
        outcome.check(reader is not None and reader.dropped == 0,
                      f"the driver stopped reading: {reader.dropped if reader else 'no reader'} reports dropped")
        outcome.figure("input reports in all", f"{controller.counters['input_reports'] + sender.empty} ({sender.empty} of them empty)")
        stderr = driver.output()[1]
        unexpected = [l for l in stderr if not l.startswith(("Configuración", "Puerto ", "Maschine Mikro MK2 conectada"))]
        outcome.check(driver.running, f"the driver ended\n{driver.transcript()[-2000:]}")
        outcome.check(not unexpected, f"unexpected lines on standard error: {unexpected[:5]}")

        outcome.stopped_cleanly(driver, peer)
    return outcome
