"""The DAW floods both ports with random MIDI and system-exclusive bytes while
pads are played: the driver keeps up, its memory stays bounded, and every
strike still reaches the DAW as the right notes."""

import random
import threading
import time

from zembrad_harness import expected_velocity, midi, procfs

from .rig import CONTROL, MAIN, Outcome, Rig

PRESSED = (127, 60, 0)  # [pads] pressed_color of the built-in configuration
BROWSE_CC = 29  # [buttons] browse: a button the Mackie Control mode leaves to the main port
# Answered by the Mackie Control mode; the flood never contains a version request,
# so the version reply marks the end of the control port's flood.
DEVICE_QUERY = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7])
VERSION_REQUEST = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7])
VERSION_REPLY_START = bytes([0xF0, 0x00, 0x00, 0x66, 0x14, 0x14])
CHANNEL_DATA_BYTES = {0x80: 2, 0x90: 2, 0xA0: 2, 0xB0: 2, 0xC0: 1, 0xD0: 1, 0xE0: 2}


def scale(color, level):
    return tuple(component * level // 127 for component in color)


def flood_chunk(rng, control):
    """One JACK event of the flood: byte soup, whole or broken system-exclusive
    messages, runs of channel messages, real-time bytes, or (control port) a
    Mackie Control device query."""
    kind = rng.choices(["soup", "sysex", "broken sysex", "channel", "realtime", "query"],
                       [30, 20, 10, 30, 5, 5 if control else 0])[0]
    if kind == "soup":
        return bytes(rng.randrange(256) for _ in range(rng.randint(1, 48)))
    if kind == "sysex":
        return bytes([0xF0] + [rng.randrange(128) for _ in range(rng.randint(0, 600))] + [0xF7])
    if kind == "broken sysex":
        body = [0xF0] + [rng.randrange(128) for _ in range(rng.randint(1, 300))]
        if rng.random() < 0.5:  # a real-time byte or a status cutting it short
            body.insert(rng.randrange(1, len(body) + 1), rng.choice([0xF8, 0xFE, 0xF1, 0x90, 0xB0]))
        return bytes(body)
    if kind == "channel":
        out = []
        for _ in range(rng.randint(1, 20)):
            status = rng.choice(list(CHANNEL_DATA_BYTES)) | rng.randrange(16)
            if rng.random() < 0.8 or not out:  # sometimes running status
                out.append(status)
            out += [rng.randrange(128) for _ in range(CHANNEL_DATA_BYTES[status & 0xF0])]
        return bytes(out)
    if kind == "realtime":
        return bytes(rng.choice([0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF]) for _ in range(rng.randint(1, 8)))
    return DEVICE_QUERY


def version_reply_after(peer, moment):
    """The first version reply the driver sent at or after `moment`, or None."""
    for event in peer.events(CONTROL):
        if event.wall >= moment and event.data.startswith(VERSION_REPLY_START):
            return event
    return None


class Feeder(threading.Thread):
    """Hands the flood to JACK on both ports, a batch at a time, as fast as JACK takes it."""

    def __init__(self, peer, total_bytes, rng, rate=0, batch_bytes=16384):
        super().__init__(name="flood", daemon=True)
        self.rate = rate  # bytes per second and port; 0: as fast as JACK takes them
        if rate:
            batch_bytes = min(batch_bytes, max(64, rate // 50))
        self.peer = peer
        self.total_bytes = total_bytes
        self.rng = rng
        self.batch_bytes = batch_bytes
        self.sent = {MAIN: 0, CONTROL: 0}
        self.events = {MAIN: 0, CONTROL: 0}
        self.error = None
        self.finished_at = None

    def run(self):
        started = time.monotonic()
        try:
            while min(self.sent.values()) < self.total_bytes:
                if self.rate:
                    ahead = self.sent[MAIN] / self.rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
                for port in (MAIN, CONTROL):
                    batch = 0
                    while batch < self.batch_bytes and self.sent[port] < self.total_bytes:
                        chunk = flood_chunk(self.rng, port == CONTROL)
                        chunk = chunk[: self.total_bytes - self.sent[port]]
                        self.peer.send(port, chunk, wait=False)
                        batch += len(chunk)
                        self.sent[port] += len(chunk)
                        self.events[port] += 1
                self.peer.flush(timeout=30)
            self.finished_at = time.monotonic()
        except Exception as error:  # reported by the scenario
            self.error = error


def run(total_bytes=1_000_000, seed=None, log=print, marker_bound=1.0, rss_growth_limit_kib=8192, min_strikes=20, rate=0):
    pace = f"{rate / 1000:.0f} kB/s" if rate else "full speed"
    outcome = Outcome(f"MIDI flood ({total_bytes} bytes per port, {pace})")
    seed = random.randrange(1 << 32) if seed is None else seed
    rng = random.Random(seed)
    outcome.figure("seed", seed)
    with Rig(log) as rig:
        controller = rig.controller
        driver = rig.start_connected(outcome)
        if driver is None:
            return outcome
        peer = rig.peer(listen=(MAIN, CONTROL), talk=(MAIN, CONTROL))
        controller.wait_for_reader()
        controller.wait_for(lambda: controller.counters["led"] >= 1, what="the first LED report")
        pid = driver.pid
        before = procfs.memory_kib(pid)
        sampler = procfs.MemorySampler(pid, interval=0.2).start()

        feeder = Feeder(peer, total_bytes, random.Random(rng.randrange(1 << 32)), rate=rate)
        started = time.monotonic()
        feeder.start()
        expected = []
        strikes = 0
        during = 0
        while feeder.is_alive() or strikes < min_strikes:
            during += feeder.is_alive()
            pad = rng.randint(1, 16)
            pressure = rng.randint(250, 4095)
            controller.strike(pad, pressure)
            expected += [("note_on", 1, 35 + pad, expected_velocity(pressure)), ("note_off", 1, 35 + pad, 0)]
            strikes += 1
            if strikes % 5 == 0:
                controller.click("browse")
                expected += [("cc", 1, BROWSE_CC, 127), ("cc", 1, BROWSE_CC, 0)]
            time.sleep(rng.uniform(0, 0.01))
        feeder.join()
        if feeder.error is not None:
            outcome.violation(f"the flood could not be handed to JACK: {feeder.error}")
        flood_seconds = (feeder.finished_at or time.monotonic()) - started

        # The DAW's last word on each port: pad levels on the main port, a version
        # request on the control port. Each queue is first in, first out, so once
        # these take effect the whole flood before them has been consumed.
        levels = {pad: 127 - 7 * (pad - 1) for pad in range(1, 17)}
        for pad, level in levels.items():
            peer.send(MAIN, midi.note_on(1, 35 + pad, level), wait=False)
        peer.send(CONTROL, VERSION_REQUEST, wait=False)
        peer.flush()
        marker_sent = time.monotonic()
        wanted = {pad: scale(PRESSED, level) for pad, level in levels.items()}
        lights_at = reply_at = None
        deadline = marker_sent + max(10.0, 5 * marker_bound)
        while time.monotonic() < deadline and (lights_at is None or reply_at is None):
            if lights_at is None and all(controller.leds.pad(pad) == colour for pad, colour in wanted.items()):
                lights_at = time.monotonic()
            if reply_at is None:
                reply = version_reply_after(peer, marker_sent - 0.05)
                if reply is not None:
                    reply_at = max(reply.wall, marker_sent)
            time.sleep(0.002)
        sampler.stop()

        def delay(moment):
            return f"{1000 * (moment - marker_sent):.0f} ms" if moment else "never"

        outcome.figure("flood handed to JACK", f"{flood_seconds:.1f} s, {feeder.events[MAIN]} + {feeder.events[CONTROL]} events, "
                       f"{total_bytes / max(flood_seconds, 1e-9) / 1000:.0f} kB/s per port")
        outcome.figure("last DAW message on the lights", delay(lights_at))
        outcome.figure("version reply to the last request", delay(reply_at))
        outcome.check(lights_at is not None and lights_at - marker_sent <= marker_bound,
                      f"the pad levels sent after the flood took {delay(lights_at)} to show (bound {marker_bound} s);"
                      f" pads now {controller.leds.pads}")
        outcome.check(reply_at is not None and reply_at - marker_sent <= marker_bound,
                      f"the version request after the flood was answered after {delay(reply_at)} (bound {marker_bound} s)")

        # Every strike and click of the flood, exactly, in order.
        def played(events):
            got = [m for m in (e.message for e in events) if m[0] in ("note_on", "note_off") or (m[0] == "cc" and m[2] == BROWSE_CC)]
            return got if len(got) >= len(expected) else None

        try:
            received = peer.wait_for(lambda events: played([e for e in events if e.port == MAIN]), timeout=10)
        except AssertionError:
            received = [m for m in (e.message for e in peer.events(MAIN)) if m[0] in ("note_on", "note_off", "cc")]
        others = sorted({m[0] for m in peer.messages(MAIN)} - {"note_on", "note_off", "cc", "poly_aftertouch"})
        outcome.figure("strikes", f"{strikes} strikes ({during} begun during the flood), {strikes // 5} button clicks")
        outcome.same_messages(received, expected, "the notes at the DAW differ from the strikes played",
                              "notes at the DAW", f"{len(received)} messages, all as played")
        outcome.check(not others, f"unexpected kinds of message on the main port: {others}")

        summary = sampler.summary()
        growth = summary["rss_max"] - before["VmRSS"]
        outcome.figure("VmRSS before/max/after", f"{before['VmRSS']} / {summary['rss_max']} / {summary['rss_end']} KiB "
                       f"(VmHWM {summary['hwm_end']} KiB)")
        outcome.check(growth <= rss_growth_limit_kib, f"VmRSS grew by {growth} KiB during the flood (limit {rss_growth_limit_kib} KiB)")

        stderr = driver.output()[1]
        interrupted = [line for line in stderr if line.startswith(("Sesión interrumpida", "No se pudo responder"))]
        outcome.check(not interrupted, f"the flood disturbed the session: {interrupted[:3]}")
        outcome.figure("standard error", f"{len(stderr)} lines ({sum('consulta' in l for l in stderr)} answered queries)")

        outcome.stopped_cleanly(driver, peer)
        outcome.check(driver.output()[1][-1:] == ["zembrad terminado."], "the run did not end with 'zembrad terminado.'")
    return outcome
