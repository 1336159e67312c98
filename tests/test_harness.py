"""Self-tests of the harness that need no driver: the hidapi stand-in loaded
with ctypes and played by VirtualController, the screen reader, the MIDI
bookkeeping, and the JACK fixtures."""

import ctypes
import os
import socket
import threading
import time

import jack
import pytest

from zembrad_harness import Framebuffer, JackPeer, JackServer, library_path, midi, screen
from zembrad_harness.jack_fixtures import reclaim_server_slots

NOT_FOUND = "No HID devices with requested VID/PID found in the system."
NOTHING_FOUND = "No HID devices found in the system."
DISCONNECTED = "hid_read_timeout: unexpected poll error (device disconnected)"
VENDOR, PRODUCT = 0x17CC, 0x1200


class HidDeviceInfo(ctypes.Structure):
    pass


HidDeviceInfo._fields_ = [
    ("path", ctypes.c_char_p),
    ("vendor_id", ctypes.c_ushort),
    ("product_id", ctypes.c_ushort),
    ("serial_number", ctypes.c_wchar_p),
    ("release_number", ctypes.c_ushort),
    ("manufacturer_string", ctypes.c_wchar_p),
    ("product_string", ctypes.c_wchar_p),
    ("usage_page", ctypes.c_ushort),
    ("usage", ctypes.c_ushort),
    ("interface_number", ctypes.c_int),
    ("next", ctypes.POINTER(HidDeviceInfo)),
    ("bus_type", ctypes.c_int),
]


class Hid:
    """The stand-in's exports with hidapi's signatures."""

    def __init__(self):
        lib = ctypes.CDLL(library_path())
        lib.hid_init.restype = ctypes.c_int
        lib.hid_enumerate.restype = ctypes.POINTER(HidDeviceInfo)
        lib.hid_enumerate.argtypes = [ctypes.c_ushort, ctypes.c_ushort]
        lib.hid_free_enumeration.argtypes = [ctypes.POINTER(HidDeviceInfo)]
        lib.hid_open.restype = ctypes.c_void_p
        lib.hid_open.argtypes = [ctypes.c_ushort, ctypes.c_ushort, ctypes.c_wchar_p]
        lib.hid_open_path.restype = ctypes.c_void_p
        lib.hid_open_path.argtypes = [ctypes.c_char_p]
        lib.hid_read_timeout.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        lib.hid_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.hid_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.hid_set_nonblocking.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.hid_close.argtypes = [ctypes.c_void_p]
        lib.hid_error.restype = ctypes.c_wchar_p
        lib.hid_error.argtypes = [ctypes.c_void_p]
        lib.hid_get_product_string.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_size_t]
        lib.hid_version_str.restype = ctypes.c_char_p
        lib.hid_read_error.restype = ctypes.c_wchar_p
        lib.hid_read_error.argtypes = [ctypes.c_void_p]
        self.lib = lib
        assert lib.hid_init() == 0

    def enumerate(self, vendor=0, product=0):
        """[(path, vendor, product, product string, manufacturer, serial, bus type)] and the global error."""
        first = self.lib.hid_enumerate(vendor, product)
        error = self.lib.hid_error(None)
        devices = []
        node = first
        while node:
            d = node.contents
            devices.append(
                (d.path.decode(), d.vendor_id, d.product_id, d.product_string, d.manufacturer_string,
                 d.serial_number, d.bus_type)
            )  # fmt: skip
            node = d.next
        self.lib.hid_free_enumeration(first)
        return devices, error

    def open(self, vendor=VENDOR, product=PRODUCT, serial=None):
        return self.lib.hid_open(vendor, product, serial)

    def error(self, handle=None):
        return self.lib.hid_error(handle)

    def read_error(self, handle):
        """hidapi 0.15's hid_read_error (only while acting as 0.15)."""
        return self.lib.hid_read_error(handle)

    def read(self, handle, timeout_ms=20, size=512):
        buffer = ctypes.create_string_buffer(size)
        n = self.lib.hid_read_timeout(handle, buffer, size, timeout_ms)
        return n if n <= 0 else buffer.raw[:n]

    def read_report(self, handle, timeout=5.0):
        """Reads until a report arrives."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.read(handle, 50)
            if got == -1:
                raise AssertionError(f"read failed: {self.error(handle)}")
            if got:
                return got
        raise AssertionError("no input report arrived")

    def write(self, handle, report):
        return self.lib.hid_write(handle, bytes(report), len(report))

    def close(self, handle):
        self.lib.hid_close(handle)


@pytest.fixture
def hid(controller, monkeypatch):
    monkeypatch.setenv("ZEMBRAD_VIRTUAL_CONTROLLER", controller.socket_path)
    # hidapi 0.13 unless a test says otherwise; handles act as the release set when opened.
    monkeypatch.setenv("ZEMBRAD_VIRTUAL_HIDAPI", "0.13")
    return Hid()


@pytest.fixture
def handles(hid, controller):
    """A plugged controller opened twice, as the driver does: (reader, writer)."""
    controller.plug()
    reader, writer = hid.open(), hid.open()
    assert reader and writer, hid.error()
    assert hid.read(reader, 0) == 0
    controller.wait_for_reader()
    opened = [reader, writer]
    yield opened
    for handle in opened:
        if handle:
            hid.close(handle)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# No device ---------------------------------------------------------------------------------


@pytest.mark.parametrize("setting", ["unset", "missing socket", "stale socket", "regular file"])
def test_absent_controller_fails_to_open_with_hidraw_wording(setting, monkeypatch, short_dir):
    path = os.path.join(short_dir, "mikro.sock")
    if setting == "unset":
        monkeypatch.delenv("ZEMBRAD_VIRTUAL_CONTROLLER", raising=False)
    else:
        monkeypatch.setenv("ZEMBRAD_VIRTUAL_CONTROLLER", path)
    if setting == "stale socket":
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        stale.bind(path)  # left behind by a harness that died: the file stays, nobody listens
        stale.close()
    elif setting == "regular file":
        open(path, "w").close()
    hid = Hid()

    assert not hid.open()
    assert hid.error() == NOT_FOUND
    assert hid.enumerate(0, 0) == ([], NOTHING_FOUND)
    assert hid.enumerate(VENDOR, PRODUCT) == ([], NOT_FOUND)


# Plugged -------------------------------------------------------------------------------------


def test_enumerate_lists_the_plugged_controller_and_its_probe_leaves_nothing_open(hid, controller):
    controller.plug()
    expected = (controller.socket_path, VENDOR, PRODUCT, "Maschine Mikro MK2", "Native Instruments")

    for vendor, product in [(0, 0), (VENDOR, 0), (VENDOR, PRODUCT)]:
        devices, error = hid.enumerate(vendor, product)
        assert [d[:5] for d in devices] == [expected]
        assert devices[0][6] == 1  # HID_API_BUS_USB
        assert error == "Success"
    assert hid.enumerate(0x1234, 0) == ([], NOT_FOUND)

    controller.wait_for(lambda: controller.counters["connections"] >= 3)
    controller.wait_for_no_connection()
    assert controller.reader is None


def test_open_with_other_ids_or_serial_fails_like_hidapi(hid, controller):
    controller.plug()
    assert not hid.open(VENDOR, 0x1300)
    assert hid.error() == NOT_FOUND
    assert not hid.open(serial="not-this-one")
    assert hid.error() == "Device with requested VID/PID/(SerialNumber) not found"

    handle = hid.open(serial="VIRTUAL0001")
    assert handle and hid.error() == "Success"
    name = ctypes.create_unicode_buffer(64)
    assert hid.lib.hid_get_product_string(handle, name, 64) == 0
    assert name.value == "Maschine Mikro MK2"
    hid.close(handle)

    by_path = hid.lib.hid_open_path(controller.socket_path.encode())
    assert by_path
    hid.close(by_path)
    assert hid.lib.hid_version_str() == b"0.13.1"


def test_input_reports_reach_the_reading_handle_in_the_device_layout(hid, handles, controller):
    reader, _ = handles
    assert hid.read(reader, 20) == 0  # nothing sent: the read times out

    controller.press("shift", "play")
    assert hid.read_report(reader) == bytes([0x01, 0x09, 0x00, 0x00, 0x00, 0x00])
    controller.press("scene")
    controller.set_bit(9)
    assert hid.read_report(reader) == bytes([0x01, 0x09, 0x00, 0x00, 0x80, 0x00])
    assert hid.read_report(reader) == bytes([0x01, 0x09, 0x02, 0x00, 0x80, 0x00])
    controller.release("shift", "play", "scene")
    controller.set_bit(9, False)
    hid.read_report(reader)
    assert hid.read_report(reader) == bytes([0x01, 0x00, 0x00, 0x00, 0x00, 0x00])

    controller.turn(-1)  # 0 -> 15
    assert hid.read_report(reader)[5] == 15
    controller.turn(9)  # in two reports: 15 -> 6 -> 8
    assert [hid.read_report(reader)[5], hid.read_report(reader)[5]] == [6, 8]

    first = [0] * 16
    first[12] = 0xABC  # pad 1
    second = [4095 - slot for slot in range(16)]
    controller.send_pads(first, second)
    report = hid.read_report(reader)
    assert len(report) == 65 and report[0] == 0x20
    words = [int.from_bytes(report[1 + 2 * j : 3 + 2 * j], "little") for j in range(32)]
    assert words[12] == 0xCABC and words[0] == 0x0000 and words[15] == 0xF000
    assert words[16 + 3] == 0x3000 | (4095 - 3)

    controller.strike(16, 2500, scans=3, release_scans=1)  # pad 16 is slot 3
    frames = []
    while len(frames) < 4:
        got = hid.read_report(reader)
        frames += [got[1 + 32 * k : 33 + 32 * k] for k in range((len(got) - 1) // 32)]
    assert [int.from_bytes(f[6:8], "little") for f in frames] == [0x3000 | 2500] * 3 + [0x3000]


def test_output_reports_written_by_hand_decode_into_lights(hid, handles, controller):
    _, writer = handles
    report = bytearray(79)
    report[0] = 0x80
    report[19] = 100  # play
    report[9:12] = (5, 5, 5)  # group
    report[30] = 7  # mute
    report[67:70] = (10, 4, 0)  # slot 12: pad 1
    report[31:34] = (1, 2, 3)  # slot 0: pad 13
    assert hid.write(writer, report) == 79

    leds = controller.wait_for(lambda: controller.counters["led"] == 1 and controller.leds)
    assert leds.button("play") == 100 and leds.button("mute") == 7
    assert leds.button("group") == 5 and leds.group_bytes == (5, 5, 5)
    assert leds.lit_buttons() == {"play": 100, "group": 5, "mute": 7}
    assert leds.pad(1) == leds.slot(12) == (10, 4, 0)
    assert leds.pad(13) == (1, 2, 3)
    assert [pad for pad, colour in leds.pads.items() if any(colour)] == [1, 13]
    assert controller.output_log[-1][2] == bytes(report)
    assert controller.malformed == []


def test_display_reports_rebuild_the_screen_and_its_text(hid, handles, controller):
    _, writer = handles
    drawn = Framebuffer()
    drawn.rect(0, 0, 128, 9)
    drawn.draw_text(3, 1, "MIKRO MK2", 1, on=False)
    drawn.draw_text(125 - 29, 1, "CH 10", 1, on=False)
    drawn.draw_text(3, 13, "NOTE")
    drawn.draw_text(3, 23, "C#1", 3)
    drawn.draw_text(3, 56, "ENC +2")
    for report in drawn.reports():
        assert hid.write(writer, report) == 265

    controller.wait_for(lambda: controller.counters["display"] == 4)
    assert controller.screen_ascii() == drawn.to_ascii()
    view = controller.screen()
    assert (view["title"], view["channel"], view["note"], view["status"]) == ("MIKRO MK2", "CH 10", "C#1", "ENC +2")
    assert controller.read_text(3, 13, max_chars=4) == "NOTE"

    # One band by hand: page 4 column 0 bit 0 is pixel (0, 32); page 5 column 5 bit 7 is (5, 47).
    band = bytearray([0xE0, 0, 0, 4, 0, 0x80, 0, 2, 0]) + bytes(256)
    band[9 + 0] = 0x01
    band[9 + 128 + 5] = 0x80
    hid.write(writer, band)
    controller.wait_for(lambda: controller.counters["display_band_2"] == 2)
    lines = controller.screen_ascii().split("\n")
    assert lines[16][0] == "\u2580" and lines[23][5] == "\u2584"
    assert controller.snapshot().lit_count(0, 32, 128, 16) == 2

    broken = bytearray(band)
    broken[5] = 0x40
    hid.write(writer, broken)
    controller.wait_for(lambda: controller.malformed)
    assert controller.counters["display_band_2"] == 2


def test_unplugging_fails_reads_and_writes_and_replugging_works(hid, handles, controller):
    reader, writer = handles
    controller.press("play")  # queued but never read: hidraw drops it with the device
    controller.unplug()

    assert hid.read(reader, 1000) == -1
    assert hid.error(reader) == DISCONNECTED
    assert hid.write(writer, bytes([0x80]) + bytes(78)) == -1
    assert hid.error(writer) == "No such device"
    assert hid.enumerate() == ([], NOTHING_FOUND)
    assert not hid.open()
    assert hid.error() == NOT_FOUND

    controller.plug()
    again = hid.open()
    assert again
    assert hid.read(again, 0) == 0
    controller.wait_for_reader()
    controller.release("play")
    assert hid.read_report(again) == bytes([0x01, 0, 0, 0, 0, 0])
    hid.close(again)


def test_acting_as_hidapi_0_15_a_failed_read_is_told_by_hid_read_error_alone(hid, controller, monkeypatch):
    monkeypatch.setenv("ZEMBRAD_VIRTUAL_HIDAPI", "0.15")
    assert hid.lib.hid_version_str() == b"0.15.0"
    controller.plug()
    reader, writer = hid.open(), hid.open()
    assert reader and writer, hid.error()
    try:
        assert hid.read(reader, 0) == 0
        controller.wait_for_reader()
        assert hid.read_error(reader) == "Success"
        controller.unplug()

        assert hid.read(reader, 1000) == -1
        assert hid.read_error(reader) == DISCONNECTED
        # As in hidapi 0.15's hidraw backend, reads leave hid_error(dev) as it was.
        assert hid.error(reader) == "Success"
        assert hid.write(writer, bytes([0x80]) + bytes(78)) == -1
        assert hid.error(writer) == "No such device"
        assert hid.read_error(writer) == "Success"  # no read ever failed on it
    finally:
        hid.close(reader)
        hid.close(writer)


def test_report_written_just_before_closing_still_arrives(hid, handles, controller):
    reader, writer = handles
    controller.press("play")  # unread input on both handles makes the close a reset
    controller.release("play")
    dark = bytes([0x80]) + bytes(78)
    assert hid.write(writer, dark) == 79
    hid.close(writer)
    hid.close(reader)
    handles[:] = [None, None]
    controller.wait_for(lambda: controller.counters["led"] == 1, what="the last LED report")
    assert controller.leds.is_dark()
    controller.wait_for_no_connection()


def test_closing_handles_ends_their_connections_and_leaks_no_descriptor(hid, controller):
    controller.plug()
    before = open_fds()
    for _ in range(20):
        reader, writer = hid.open(), hid.open()
        assert hid.read(reader, 0) == 0
        hid.close(reader)
        hid.close(writer)
        hid.enumerate()
    controller.wait_for_no_connection()  # the harness's own ends count in this process too
    assert open_fds() == before
    assert controller.counters["readers"] == 20


def test_reader_loses_nothing_while_a_silent_handle_overflows(hid, handles, controller):
    reader, writer = handles
    count = 3000
    got = []
    written = []

    def read_all():
        while len(got) < count:
            report = hid.read(reader, 1000)
            if report == -1:
                return
            if report:
                got.append(int.from_bytes(report[1:5], "little"))

    def write_all():
        for n in range(500):
            report = bytearray(79)
            report[0] = 0x80
            report[31:33] = n.to_bytes(2, "little")
            written.append(hid.write(writer, report))

    threads = [threading.Thread(target=read_all), threading.Thread(target=write_all)]
    for thread in threads:
        thread.start()
    for n in range(count):
        controller.send_raw(bytes([0x01]) + n.to_bytes(4, "little") + bytes([0]))
    for thread in threads:
        thread.join(30)

    assert got == list(range(count))
    assert written == [79] * 500
    controller.wait_for(lambda: controller.counters["led"] == 500)
    assert [int.from_bytes(state.raw[31:33], "little") for _, state in controller.led_history] == list(range(500))
    silent = [c for c in controller.connections() if not c.is_reader]
    assert len(silent) == 1 and silent[0].dropped > 0
    assert controller.reader.dropped == 0


def test_nonblocking_read_returns_at_once(hid, handles, controller):
    reader, _ = handles
    assert hid.lib.hid_set_nonblocking(reader, 1) == 0
    buffer = ctypes.create_string_buffer(64)
    assert hid.lib.hid_read(reader, buffer, 64) == 0
    controller.click("rec")
    report = hid.read_report(reader)
    assert report[1] == 0x04


# Screen reading without the library ---------------------------------------------------------


@pytest.mark.parametrize(
    "x, y, text, scale, inverted, expected",
    [
        (3, 56, "READY", 1, False, "READY"),
        (3, 56, "vel 103", 1, False, "VEL 103"),
        (3, 56, "ENC -1", 1, False, "ENC -1"),
        (3, 56, "Sesión", 1, False, "SESI N"),  # no glyph for ó: a blank cell
        (3, 23, "C-2", 3, False, "C-2"),
        (3, 23, "--", 3, False, "--"),
        (0, 0, "#%+-./:", 2, False, "#%+-./:"),
        (3, 1, "MIKRO MK2", 1, True, "MIKRO MK2"),
        (120, 40, "AB", 1, False, "A"),  # the second glyph would leave the screen
    ],
)
def test_text_reads_back_as_drawn(x, y, text, scale, inverted, expected):
    fb = Framebuffer()
    if inverted:
        fb.rect(0, 0, 128, 9)
    fb.draw_text(x, y, text, scale, on=not inverted)
    assert fb.read_text(x, y, scale, inverted=inverted) == expected


def test_glyphs_land_on_the_pixels_of_the_font_table():
    fb = Framebuffer()
    fb.draw_text(0, 0, "A", 1)  # columns 7E 11 11 11 7E
    lit = {(x, y) for x in range(6) for y in range(8) if fb.pixel(x, y)}
    expected = {(0, y) for y in range(1, 7)} | {(4, y) for y in range(1, 7)}
    expected |= {(x, 0) for x in (1, 2, 3)} | {(x, 4) for x in (1, 2, 3)}
    assert lit == expected

    fb.draw_text(0, 20, "AB", 3)
    assert fb.read_char(18, 20, 3) == "B"  # the second cell starts 18 pixels on
    fb.rect(19, 21, 1, 1, on=False)  # a dark pixel inside a lit dot block
    assert fb.read_char(18, 20, 3) == "?"


def test_screen_layout_reader_sees_pads_meter_and_channel():
    fb = Framebuffer()
    fb.rect(0, 0, 128, 9)
    fb.draw_text(125 - 23, 1, "CH 1", 1, on=False)
    fb.rect(5, 49, 50, 2)
    x, y = 81 + 12, 14 + 12 * 3  # slot 13: pressed
    fb.rect(x + 1, y, 8, 10)
    fb.rect(x, y + 1, 10, 8)
    x, y = 81, 14  # slot 0: frame with the feedback dot and a 3-row bar
    fb.rect(x + 1, y, 8, 1), fb.rect(x + 1, y + 9, 8, 1), fb.rect(x, y + 1, 1, 8), fb.rect(x + 9, y + 1, 1, 8)
    fb.rect(x + 4, y + 4, 2, 2)
    fb.rect(x + 1, y + 6, 8, 3)

    view = screen.describe(fb)
    assert view["channel"] == "CH 1" and view["meter"] == 50
    assert view["pads"][13]["pressed"] and not view["pads"][12]["pressed"]
    assert view["pads"][0] == {"pressed": False, "dot": True, "level": 3}


# MIDI bookkeeping ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "messages, notes, ccs",
    [
        ([("note_on", 1, 36, 100), ("note_off", 1, 36, 0)], [], []),
        ([("note_on", 1, 36, 100), ("note_on", 1, 36, 0)], [], []),
        ([("note_on", 1, 36, 100), ("note_off", 2, 36, 0)], [(1, 36)], []),
        ([("cc", 1, 24, 127), ("cc", 1, 24, 0), ("cc", 1, 25, 127)], [], [(1, 25)]),
        ([("cc", 1, 14, 127), ("cc", 1, 14, 1)], [], []),  # the encoder's relative steps
    ],
)
def test_hanging_notes_and_held_buttons_are_found(messages, notes, ccs):
    assert midi.hanging(messages, ignore_ccs=(14,)) == (notes, ccs)


def test_decode_names_messages_with_channels_from_one():
    assert midi.decode(b"\x99\x24\x64") == ("note_on", 10, 36, 100)
    assert midi.decode(b"\xb0\x0e\x7f") == ("cc", 1, 14, 127)
    assert midi.decode(b"\xd0\x32") == ("channel_pressure", 1, 50)
    assert midi.decode(b"\xf0\x7d\x01\xf7") == ("sysex", b"\xf0\x7d\x01\xf7")
    assert midi.decode(b"\x90\x24") == ("other", b"\x90\x24")


# JACK -------------------------------------------------------------------------------------------------


class FakeDriverPorts:
    """A JACK client named like the driver, with one port pair, to test the peer against."""

    def __init__(self, server, port_name):
        self.client = jack.Client("zembrad", servername=server.name, no_start_server=True)
        self.source = self.client.midi_outports.register(f"{port_name} out")
        self.destination = self.client.midi_inports.register(f"{port_name} in")
        self.outgoing = []
        self.received = []
        self.client.set_process_callback(self._process)
        self.client.activate()

    def _process(self, frames):
        self.source.clear_buffer()
        while self.outgoing:
            self.source.write_midi_event(0, self.outgoing.pop(0))
        for _, data in self.destination.incoming_midi_events():
            self.received.append(bytes(data))

    def close(self):
        self.client.deactivate()
        self.client.close()


def test_jack_peer_records_the_driver_source_and_feeds_its_destination(jack_server, peer):
    assert jack_server.running and jack_server.env["JACK_DEFAULT_SERVER"] == jack_server.name != "default"
    fake = FakeDriverPorts(jack_server, "Mikro MK2 (zembrad)")
    try:
        peer.listen("Mikro MK2 (zembrad)")
        peer.talk("Mikro MK2 (zembrad)")

        fake.outgoing += [b"\x90\x24\x64", b"\xb0\x18\x7f", b"\xb0\x18\x00", b"\x80\x24\x00"]
        events = peer.wait_for_events(4)
        assert [e.message for e in events] == [
            ("note_on", 1, 36, 100), ("cc", 1, 24, 127), ("cc", 1, 24, 0), ("note_off", 1, 36, 0),
        ]  # fmt: skip
        assert all(e.port == "Mikro MK2 (zembrad)" for e in events)
        assert [e.frame for e in events] == sorted(e.frame for e in events)
        peer.assert_nothing_hanging()

        fake.outgoing.append(b"\x90\x25\x5a")
        peer.wait_for_message(("note_on", 1, 37, 90))
        assert peer.hanging() == ([(1, 37)], [])
        with pytest.raises(AssertionError, match="hanging notes"):
            peer.assert_nothing_hanging()

        peer.note_on("Mikro MK2 (zembrad)", 1, 36, 127)
        peer.sysex("Mikro MK2 (zembrad)", b"\x00\x00\x66\x14\x00")
        peer.cc("Mikro MK2 (zembrad)", 16, 24, 64)
        deadline = time.monotonic() + 5
        while len(fake.received) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert fake.received == [b"\x90\x24\x7f", b"\xf0\x00\x00\x66\x14\x00\xf7", b"\xbf\x18\x40"]
    finally:
        fake.close()


def test_jack_server_stops_and_its_name_is_gone(tmp_path):
    server = JackServer(log_path=tmp_path / "jackd.log").start()
    daw = JackPeer(server)
    daw.close()
    server.stop()
    assert not server.running
    with pytest.raises(jack.JackOpenError):
        jack.Client("late", servername=server.name, no_start_server=True)


def test_a_killed_server_gives_its_registry_slot_back(tmp_path):
    server = JackServer(log_path=tmp_path / "jackd.log").start()
    pid = server.process.pid
    server.process.kill()  # no chance to unregister itself
    server.process.wait()
    assert reclaim_server_slots(pids={pid}) == 1
    assert reclaim_server_slots(pids={pid}) == 0
    server.stop()
