"""VirtualController: the Python side of the virtual Maschine Mikro MK2.

The hidapi stand-in (testing/virtual-controller) connects once per device
handle to the SOCK_SEQPACKET socket that this class listens on. Packets to the
driver are input reports; packets from it start with a kind byte: b"O" and an
output report, or b"R" alone when a handle starts reading.
"""

import collections
import errno
import os
import select
import socket
import threading
import time

from . import screen
from .reports import (
    BUTTON_BITS,
    DISPLAY_REPORT_ID,
    LED_REPORT_ID,
    LED_REPORT_LENGTH,
    LedState,
    button_bit,
    button_report,
    display_report_problem,
    pad_report,
    pad_to_slot,
)
from .screen import Framebuffer
from .waiting import wait_until

PACKET_OUTPUT_REPORT = ord("O")
PACKET_READER = ord("R")

# How long a send to the reading connection may wait for room before the report
# counts as dropped. The driver drains its socket every pass, so this only
# runs out when the driver has stopped reading.
READER_SEND_TIMEOUT = 2.0

# The hardware sends one pad report of two scans about every 1.33 ms.
STREAM_PERIOD = 0.00133
SCANS_PER_REPORT = 2
# A stream that falls this many periods behind (the harness was not scheduled)
# starts again from now instead of sending the missed reports in a burst: the
# device samples on its own clock and never catches up either.
STREAM_MAX_LAG = 8
# How long scan(n) waits, beyond n scans' worth of time, for them to reach the driver.
STREAM_SCAN_TIMEOUT = 5.0
# Pressure changes remembered with the time of the first report that carried them.
STREAM_LOG_LENGTH = 100_000
# hidraw keeps at most 64 reports for each open handle and drops what comes after;
# this send buffer holds 64 pad reports on a Unix socket (the kernel doubles it).
STREAM_SEND_BUFFER = 24576


class Connection:
    """One device handle opened by the driver (or a short probe by hid_enumerate)."""

    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.is_reader = False
        self.output_reports = 0
        self.sent = 0
        self.dropped = 0
        self.opened_at = time.monotonic()
        self.closed_at = None
        self.peer_gone = False  # a send found the driver's end closed
        self.thread = None

    @property
    def open(self):
        return self.closed_at is None

    def __repr__(self):
        role = "reader" if self.is_reader else ("writer" if self.output_reports else "idle")
        state = "open" if self.open else "closed"
        return f"<Connection {self.number} {role} {state} sent={self.sent} dropped={self.dropped}>"


class VirtualController:
    """Plays the controller: takes input from the test, records what the driver writes."""

    def __init__(self, socket_path, stream=False, stream_period=STREAM_PERIOD):
        if len(os.fsencode(socket_path)) >= 108:
            raise ValueError(f"socket path too long for AF_UNIX: {socket_path}")
        if stream_period <= 0:
            raise ValueError(f"stream period must be positive: {stream_period}")
        self.socket_path = str(socket_path)
        self.stream = bool(stream)
        self.stream_period = float(stream_period)
        self._stream_thread = None
        self._stream_stop = threading.Event()
        # Scans that reached the reading handle (or, with no reader, that went by);
        # its own condition, so that 750 reports a second do not wake every waiter.
        self._scan_cond = threading.Condition()
        self._scans = 0
        # The pressure version of the last report that reached the driver, and how many
        # scans of that version have reached it.
        self._fresh_version = None
        self._fresh_scans = 0
        self._pressure_version = 0
        # (monotonic time the report was sent, pressures by slot): one entry for the
        # first report to reach the reader with each new set of pressures.
        self.stream_log = collections.deque(maxlen=STREAM_LOG_LENGTH)
        # How late each report went out after its time on the stream's clock, in seconds:
        # how far this stand-in's rhythm is from the hardware's.
        self.stream_lateness = collections.deque(maxlen=STREAM_LOG_LENGTH)
        self._cond = threading.Condition(threading.RLock())
        self._listener = None
        self._accept_thread = None
        self._stop = threading.Event()
        self._connections = []
        self._numbers = 0
        self._bits = 0
        self._encoder = 0
        self._pressures = [0] * 16
        self._baseline_sent_to = None  # the reading connection that has learned the encoder
        # What the driver wrote.
        self.leds = LedState()
        self.led_history = []  # (time, LedState), every LED report in order
        self.framebuffer = Framebuffer()
        self.display_history = []  # (time, band)
        self.output_log = []  # (time, connection number, report bytes)
        self.malformed = []  # (reason, report bytes)
        self.counters = collections.Counter()

    # Plugging ----------------------------------------------------------------

    @property
    def plugged(self):
        return self._listener is not None

    def plug(self):
        """Starts listening: from now on hid_enumerate sees the device and hid_open succeeds."""
        if self._listener is not None:
            return
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        listener.bind(self.socket_path)
        listener.listen(16)
        listener.setblocking(False)
        self._stop.clear()
        self._listener = listener
        self._accept_thread = threading.Thread(target=self._accept_loop, name="vc-accept", daemon=True)
        self._accept_thread.start()
        self.counters["plugs"] += 1
        if self.stream:
            self._start_stream()

    def unplug(self):
        """Like pulling the cable: every handle fails from now on and the device disappears."""
        if self._listener is None:
            return
        self._stop_stream()
        self._stop.set()
        self._accept_thread.join()
        self._listener.close()
        self._listener = None
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass
        with self._cond:
            connections = [c for c in self._connections if c.open]
        for connection in connections:
            self._close(connection)
        for connection in connections:
            if connection.thread is not threading.current_thread():
                connection.thread.join()
        self._baseline_sent_to = None
        self.counters["unplugs"] += 1

    def break_writer(self):
        """Closes every open handle but the one the driver reads from, as if only the
        way to the lights failed: the next LED or display write fails, reads go on."""
        with self._cond:
            others = [c for c in self._connections if c.open and not c.is_reader]
        for connection in others:
            self._close(connection)
        return len(others)

    def close(self):
        self.unplug()

    def __enter__(self):
        self.plug()
        return self

    def __exit__(self, *exc):
        self.unplug()

    # Streaming -------------------------------------------------------------------

    def _start_stream(self):
        self._stream_stop.clear()
        self._stream_thread = threading.Thread(target=self._stream_loop, name="vc-stream", daemon=True)
        self._stream_thread.start()

    def _stop_stream(self):
        if self._stream_thread is None:
            return
        self._stream_stop.set()
        if self._stream_thread is not threading.current_thread():
            self._stream_thread.join()
        self._stream_thread = None

    def _stream_loop(self):
        period = self.stream_period
        deadline = time.monotonic()
        last_logged = None
        built_version, report = None, b""
        while not self._stream_stop.is_set():
            now = time.monotonic()
            if now < deadline:
                time.sleep(deadline - now)
                now = time.monotonic()
            if now - deadline > STREAM_MAX_LAG * period:
                self.counters["stream_late"] += 1
                deadline = now
            self.stream_lateness.append(now - deadline)
            deadline += period
            version = self._pressure_version
            if version != built_version:
                frame = list(self._pressures)
                report = pad_report([frame] * SCANS_PER_REPORT)
                built_version = version
            reached_reader = False
            has_reader = False
            sent_at = time.monotonic()  # after the pressures were read: never earlier than what set them
            for connection in self.connections():
                delivered = self._send_now(connection, report)
                if connection.is_reader:
                    has_reader = True
                    reached_reader = reached_reader or delivered
                    if not delivered:
                        self.counters["stream_dropped"] += 1
            self.counters["stream_reports"] += 1
            if reached_reader and version != last_logged:
                self.stream_log.append((sent_at, tuple(frame)))
                last_logged = version
            if reached_reader or not has_reader:
                with self._scan_cond:
                    self._scans += SCANS_PER_REPORT
                    if built_version != self._fresh_version:
                        self._fresh_version, self._fresh_scans = built_version, 0
                    self._fresh_scans += SCANS_PER_REPORT
                    self._scan_cond.notify_all()

    def _send_now(self, connection, report):
        """One report to one handle without waiting: a full queue loses it, as
        hidraw's full buffer does."""
        return connection.open and not connection.peer_gone and self._send_to(connection, report, wait=False)

    @property
    def scans_sent(self):
        """Scans of the stream that reached the driver (or went by while nobody read)."""
        with self._scan_cond:
            return self._scans

    def wait_for_scans(self, count):
        """Waits until `count` more scans of the stream have reached the driver; False
        when they did not within STREAM_SCAN_TIMEOUT beyond their time."""
        # A report built before the last change of pressures may still be on its way;
        # it does not count: `count` scans must carry the pressures as they are now.
        wanted_version = self._pressure_version
        with self._scan_cond:
            target = self._scans + count
            deadline = time.monotonic() + count / SCANS_PER_REPORT * self.stream_period + STREAM_SCAN_TIMEOUT

            def carried():
                fresh = self._fresh_version is not None and self._fresh_version >= wanted_version
                return self._scans >= target and fresh and (self._fresh_scans >= count or self._fresh_version > wanted_version)

            while not carried():
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._stream_thread is None:
                    return False
                self._scan_cond.wait(min(remaining, 0.05))
            return True

    def first_scan_at_or_above(self, pad_number, threshold, since):
        """When the stream first carried pad_number at `threshold` or more to the
        driver at or after `since` (monotonic seconds); None if it has not."""
        slot = pad_to_slot(pad_number)
        for sent, frame in list(self.stream_log):
            if sent >= since and frame[slot] >= threshold:
                return sent
        return None

    def _accept_loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.05)
            if ready:
                self._accept_pending()

    def _accept_pending(self):
        while True:
            # Accepted and recorded under the lock, so that a waiter never sees a
            # connection that is neither pending nor recorded.
            with self._cond:
                try:
                    sock, _ = self._listener.accept()
                except (BlockingIOError, InterruptedError):
                    return
                except OSError:
                    if self._stop.is_set():
                        return
                    raise
                sock.setblocking(False)
                if self.stream:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SEND_BUFFER)
                self._numbers += 1
                connection = Connection(self._numbers, sock)
                self._connections.append(connection)
                self.counters["connections"] += 1
                connection.thread = threading.Thread(
                    target=self._receive_loop, args=(connection,), name=f"vc-conn-{connection.number}", daemon=True
                )
                connection.thread.start()
                self._cond.notify_all()

    def _connection_pending(self):
        listener = self._listener
        if listener is None:
            return False
        try:
            ready, _, _ = select.select([listener], [], [], 0)
        except (OSError, ValueError):
            return False
        return bool(ready)

    def _receive_loop(self, connection):
        sock = connection.sock
        while connection.open and not self._stop.is_set():
            try:
                ready, _, _ = select.select([sock], [], [], 0.05)
            except (OSError, ValueError):
                break
            if not ready:
                continue
            try:
                packet = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionResetError:
                # The driver closed a handle with input still unread; the kernel
                # says so once, ahead of the reports it wrote before closing.
                continue
            except OSError:
                break
            if not packet:
                break  # the driver closed the handle
            self._handle_packet(connection, packet)
        self._close(connection)

    def _close(self, connection):
        with self._cond:
            if not connection.open:
                return
            connection.closed_at = time.monotonic()
            # shutdown first: a receive thread waiting in select() keeps the socket alive
            # after close() for up to its time-out, and the driver's writes would still succeed.
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                connection.sock.close()
            except OSError:
                pass
            if connection is self._baseline_sent_to:
                self._baseline_sent_to = None
            self._cond.notify_all()

    def _handle_packet(self, connection, packet):
        kind, report = packet[0], bytes(packet[1:])
        with self._cond:
            now = time.monotonic()
            if kind == PACKET_READER:
                connection.is_reader = True
                self.counters["readers"] += 1
            elif kind == PACKET_OUTPUT_REPORT:
                connection.output_reports += 1
                self.output_log.append((now, connection.number, report))
                self._record_output(now, report)
            else:
                self.malformed.append((f"unknown packet kind {kind:#04x}", bytes(packet)))
            self._cond.notify_all()

    def _record_output(self, now, report):
        report_id = report[0] if report else None
        if report_id == LED_REPORT_ID and len(report) == LED_REPORT_LENGTH:
            self.leds = LedState(report)
            self.led_history.append((now, self.leds))
            self.counters["led"] += 1
        elif report_id == DISPLAY_REPORT_ID:
            problem = display_report_problem(report)
            if problem:
                self.malformed.append((problem, report))
                self.counters["malformed"] += 1
                return
            band = self.framebuffer.apply_report(report)
            self.display_history.append((now, band))
            self.counters["display"] += 1
            self.counters[f"display_band_{band}"] += 1
        else:
            self.malformed.append(("unknown output report", report))
            self.counters["malformed"] += 1

    # Connections ---------------------------------------------------------------

    def connections(self, open_only=True):
        with self._cond:
            return [c for c in self._connections if c.open or not open_only]

    @property
    def reader(self):
        """The open connection the driver reads from, or None."""
        with self._cond:
            for connection in reversed(self._connections):
                if connection.open and connection.is_reader:
                    return connection
        return None

    @property
    def connected(self):
        return self.reader is not None

    def wait_for_reader(self, timeout=10.0):
        """Waits until the driver has opened the device and started reading."""
        return self.wait_for(lambda: self.reader, timeout, "the driver to read from the controller")

    def wait_for_no_connection(self, timeout=10.0):
        """Waits until the driver has closed every handle."""
        return self.wait_for(
            lambda: not self.connections() and not self._connection_pending(),
            timeout,
            "the driver to close the controller",
        )

    # Input ------------------------------------------------------------------------

    def send_raw(self, report):
        """Sends one input report to every open handle, as hidraw does; returns how many got it.

        A handle that has never read keeps reports until its queue is full and
        then loses them (like hidraw); the reading handle waits for room instead.
        """
        report = bytes(report)
        if not report:
            raise ValueError("an input report has at least its id byte")
        delivered = 0
        for connection in self.connections():
            if not connection.peer_gone and self._send_to(connection, report):
                delivered += 1
        with self._cond:
            self.counters["input_reports"] += 1
            if delivered == 0:
                self.counters["input_unheard"] += 1
        return delivered

    def _send_to(self, connection, report, wait=True):
        """One report to one handle; with wait, the reading handle waits a while for room."""
        deadline = time.monotonic() + READER_SEND_TIMEOUT
        while True:
            try:
                connection.sock.send(report)
                connection.sent += 1
                return True
            except (BlockingIOError, InterruptedError):
                if not wait or not connection.is_reader or time.monotonic() >= deadline:
                    connection.dropped += 1
                    return False
                try:
                    select.select([], [connection.sock], [], 0.05)
                except (OSError, ValueError):
                    return False
            except OSError as error:
                if error.errno in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN):
                    # The driver closed this handle. What it wrote before closing may
                    # still wait to be read (the dark state at a stop): the receive
                    # loop reads it and then closes the connection; closing it here
                    # would throw it away.
                    connection.peer_gone = True
                    return False
                if error.errno == errno.EBADF:
                    return False
                raise

    @property
    def buttons_held(self):
        return [name for name, bit in BUTTON_BITS.items() if self._bits & (1 << bit)]

    @property
    def encoder(self):
        return self._encoder

    def send_buttons(self, bits=None, encoder=None):
        """Sends report 0x01 with the given (or current) button word and encoder position."""
        if bits is not None:
            self._bits = bits & 0xFFFFFFFF
        if encoder is not None:
            self._encoder = encoder & 0x0F
        self._baseline_sent_to = self.reader
        return self.send_raw(button_report(self._bits, self._encoder))

    def press(self, *names):
        """Holds the named buttons down (configuration names: "shift", "play", …), in one report."""
        for name in names:
            self._bits |= 1 << button_bit(name)
        return self.send_buttons()

    def release(self, *names):
        for name in names:
            self._bits &= ~(1 << button_bit(name))
        return self.send_buttons()

    def click(self, name):
        self.press(name)
        self.release(name)

    def set_bit(self, bit, held=True):
        """Sets any bit of the button word, the three unassigned ones (8, 9, 10) included."""
        if held:
            self._bits |= 1 << bit
        else:
            self._bits &= ~(1 << bit)
        return self.send_buttons()

    def turn(self, steps):
        """Turns the encoder by `steps` (positive to the right) through its absolute 4-bit position.

        The driver learns the position from the first report of a connection,
        so one is sent first if this connection has not had one. Big turns go
        out as several reports of at most 7 steps, which the driver reads
        unambiguously.
        """
        if self.reader is not None and self._baseline_sent_to is not self.reader:
            self.send_buttons()
        while steps:
            step = max(-7, min(7, steps))
            self._encoder = (self._encoder + step) & 0x0F
            self.send_buttons()
            steps -= step

    @property
    def pressures(self):
        """Current raw pressure of each slot."""
        return list(self._pressures)

    def send_pads(self, frames, second=None):
        """Sends report 0x20: one frame of 16 raw pressures by slot, or two frames.

        send_pads(frame), send_pads(frame, second) and send_pads([frame, second])
        are all accepted.
        """
        if second is not None:
            frames = [frames, second]
        elif frames and isinstance(frames[0], (list, tuple)):
            frames = list(frames)
        else:
            frames = [frames]
        return self.send_raw(pad_report([list(frame) for frame in frames]))

    def set_pressure(self, pad_number, pressure):
        """Sets a pad's pressure (by pad number 1..16) for the scans that follow."""
        if not 0 <= pressure <= 0x0FFF:
            raise ValueError(f"raw pressure out of range: {pressure}")
        self._pressures[pad_to_slot(pad_number)] = pressure
        self._pressure_version += 1

    def set_frame(self, frame):
        """Sets all 16 pressures at once, by slot, for the scans that follow."""
        if len(frame) != 16 or not all(0 <= pressure <= 0x0FFF for pressure in frame):
            raise ValueError(f"a frame is 16 raw pressures 0..4095: {frame}")
        self._pressures[:] = frame
        self._pressure_version += 1

    def scan(self, count=1):
        """Sends `count` scans of the current pressures, two frames per report as the
        device does; while streaming, waits for the stream to carry them instead."""
        if self._stream_thread is not None:
            if not self.wait_for_scans(count):
                self.counters["stream_scan_timeouts"] += 1
            return
        while count > 0:
            frames = 2 if count >= 2 else 1
            self.send_pads([list(self._pressures)] * frames)
            count -= frames

    def hold_pad(self, pad_number, pressure, scans=10):
        self.set_pressure(pad_number, pressure)
        self.scan(scans)

    def lift_pad(self, pad_number, scans=2):
        self.set_pressure(pad_number, 0)
        self.scan(scans)

    def strike(self, pad_number, pressure, scans=10, release_scans=2):
        """Presses a pad at a steady raw pressure for `scans` scans, then lets go.

        With the built-in settings (attack_scans 8) a strike needs at least 9
        scans at or above the on-threshold to sound.
        """
        self.hold_pad(pad_number, pressure, scans)
        if release_scans:
            self.lift_pad(pad_number, release_scans)

    # Output ------------------------------------------------------------------------

    def screen_ascii(self):
        with self._cond:
            return self.framebuffer.to_ascii()

    def read_text(self, x, y, scale=1, max_chars=None, inverted=False):
        with self._cond:
            return self.framebuffer.read_text(x, y, scale, max_chars, inverted)

    def screen(self):
        """What the driver's screen layout shows, read off the pixels (see screen.describe)."""
        with self._cond:
            return screen.describe(self.framebuffer)

    def snapshot(self):
        """A copy of the framebuffer as it is now."""
        with self._cond:
            return self.framebuffer.copy()

    def reset_records(self):
        """Forgets the recorded output (not the current lights and screen)."""
        with self._cond:
            self.led_history.clear()
            self.display_history.clear()
            self.output_log.clear()
            self.malformed.clear()
            self.counters.clear()

    # Waiting ------------------------------------------------------------------------

    def wait_for(self, predicate, timeout=5.0, what=None):
        """Waits until predicate() is truthy and returns its value.

        The predicate is evaluated under the recording lock after every packet
        and at least every 50 ms; on time-out an AssertionError says what was
        awaited and shows the screen.
        """
        with self._cond:
            value = wait_until(self._cond, predicate, timeout)
            if value:
                return value
            description = what or getattr(predicate, "__name__", "condition")
            raise AssertionError(
                f"timed out after {timeout} s waiting for {description}\n"
                f"connections: {self._connections}\nleds: {self.leds!r}\nscreen:\n{self.framebuffer.to_ascii()}"
            )

    def wait_for_leds(self, predicate, timeout=5.0, what=None):
        """Waits until predicate(LedState) holds for the newest LED report; returns that state."""
        return self.wait_for(lambda: self.leds if predicate(self.leds) else None, timeout, what or "LED state")

    def wait_for_text(self, x, y, expected, scale=1, timeout=5.0, inverted=False):
        def shows():
            return self.framebuffer.read_text(x, y, scale, len(expected), inverted) == expected

        return self.wait_for(shows, timeout, f"{expected!r} at ({x}, {y}) scale {scale}")

    def wait_for_screen(self, predicate, timeout=5.0, what=None):
        """Waits until predicate(screen.describe(...)) holds; returns the description."""

        def check():
            view = screen.describe(self.framebuffer)
            return view if predicate(view) else None

        return self.wait_for(check, timeout, what or "screen")

    def wait_for_status(self, expected, timeout=5.0):
        return self.wait_for_screen(lambda view: view["status"] == expected, timeout, f"status {expected!r}")
