"""The controller's HID reports, written out independently of the driver's code.

Input reports (what the harness sends): 0x01 buttons and encoder, 0x20 pad
pressure. Output reports (what the driver writes): 0x80 lights, 0xE0 one band
of the screen.
"""

import math
import struct

# Bit n of the button word of report 0x01; bits 8..10 carry no button.
BUTTON_BITS = {
    "shift": 0,
    "erase": 1,
    "rec": 2,
    "play": 3,
    "grid": 4,
    "step_right": 5,
    "step_left": 6,
    "restart": 7,
    "encoder_push": 11,
    "note_repeat": 12,
    "sampling": 13,
    "browse": 14,
    "group": 15,
    "main": 16,
    "nav_right": 17,
    "nav_left": 18,
    "nav": 19,
    "control": 20,
    "f3": 21,
    "f2": 22,
    "f1": 23,
    "mute": 24,
    "solo": 25,
    "select": 26,
    "duplicate": 27,
    "view": 28,
    "pad_mode": 29,
    "pattern": 30,
    "scene": 31,
}
BUTTON_NAMES = sorted(BUTTON_BITS, key=BUTTON_BITS.get)
UNKNOWN_BITS = (8, 9, 10)

BUTTON_REPORT_ID = 0x01
PAD_REPORT_ID = 0x20
LED_REPORT_ID = 0x80
DISPLAY_REPORT_ID = 0xE0

LED_REPORT_LENGTH = 79
DISPLAY_REPORT_LENGTH = 265

# Byte of the LED report that holds each button's light; group owns 9, 10 and 11,
# encoder_push has none.
LED_BUTTON_BYTES = {
    "f1": (1,),
    "f2": (2,),
    "f3": (3,),
    "control": (4,),
    "nav": (5,),
    "nav_left": (6,),
    "nav_right": (7,),
    "main": (8,),
    "group": (9, 10, 11),
    "browse": (12,),
    "sampling": (13,),
    "note_repeat": (14,),
    "restart": (15,),
    "step_left": (16,),
    "step_right": (17,),
    "grid": (18,),
    "play": (19,),
    "rec": (20,),
    "erase": (21,),
    "shift": (22,),
    "scene": (23,),
    "pattern": (24,),
    "pad_mode": (25,),
    "view": (26,),
    "duplicate": (27,),
    "select": (28,),
    "solo": (29,),
    "mute": (30,),
}
LED_PAD_FIRST_BYTE = 31

SCREEN_WIDTH = 128
SCREEN_HEIGHT = 64
BAND_COUNT = 4
BAND_BYTES = 256


def pad_to_slot(pad):
    """Pad number 1..16 (bottom left first) to the device's slot 0..15 (top left first)."""
    if not 1 <= pad <= 16:
        raise ValueError(f"pad number out of range: {pad}")
    return (pad - 1) ^ 12


def slot_to_pad(slot):
    if not 0 <= slot <= 15:
        raise ValueError(f"slot out of range: {slot}")
    return (slot ^ 12) + 1


def button_bit(name):
    try:
        return BUTTON_BITS[name]
    except KeyError:
        raise ValueError(f"no such button: {name!r}") from None


def button_report(bits, encoder):
    """Report 0x01: the 32-bit button word, little-endian, then the encoder position."""
    return bytes([BUTTON_REPORT_ID]) + struct.pack("<I", bits & 0xFFFFFFFF) + bytes([encoder & 0x0F])


def pad_frame_bytes(pressures, order=None):
    """One 32-byte frame: 16 words of slot (high 4 bits) and raw pressure (low 12 bits).

    `pressures` is indexed by slot; `order` lists the slots in the order the
    entries appear (default 0..15), so a test can send shuffled or broken frames.
    """
    if len(pressures) != 16:
        raise ValueError("a pad frame holds 16 pressures")
    order = range(16) if order is None else order
    if len(order) != 16:
        raise ValueError("a pad frame holds 16 entries")
    words = [((slot & 0x0F) << 12) | (int(pressures[slot]) & 0x0FFF) for slot in order]
    return struct.pack("<16H", *words)


def pad_report(frames):
    """Report 0x20 with one or two frames (each 16 pressures by slot)."""
    if not 1 <= len(frames) <= 2:
        raise ValueError("a pad report carries one or two frames")
    return bytes([PAD_REPORT_ID]) + b"".join(pad_frame_bytes(frame) for frame in frames)


def _round_half_away(value):
    return math.floor(value + 0.5) if value >= 0 else -math.floor(-value + 0.5)


def _f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def _normalised(raw, on_threshold, full_scale):
    span = _f32(float(max(full_scale, on_threshold + 1) - on_threshold))
    n = _f32(_f32(float(raw) - float(on_threshold)) / span)
    return min(max(n, 0.0), 1.0)


def expected_velocity(peak, on_threshold=200, full_scale=3300, curve=2.5):
    """The velocity the driver computes for a strike's peak raw pressure."""
    n = _normalised(peak, on_threshold, full_scale)
    return min(max(_round_half_away(_f32(1.0 + 126.0 * _f32(n ** curve))), 0), 255)


def expected_pressure(raw, on_threshold=200, full_scale=3300):
    """The aftertouch value the driver computes for a held pad's raw pressure."""
    n = _normalised(raw, on_threshold, full_scale)
    return min(max(_round_half_away(_f32(1.0 + 126.0 * n)), 0), 255)


class LedState:
    """One decoded LED report: buttons by name -> brightness, pads -> (r, g, b)."""

    def __init__(self, report=None):
        if report is None:
            report = bytes([LED_REPORT_ID]) + bytes(LED_REPORT_LENGTH - 1)
        if len(report) != LED_REPORT_LENGTH or report[0] != LED_REPORT_ID:
            raise ValueError(f"not an LED report: {bytes(report[:4]).hex()}… ({len(report)} bytes)")
        self.raw = bytes(report)
        self.buttons = {name: report[offsets[0]] for name, offsets in LED_BUTTON_BYTES.items()}
        # The three group bytes are always written together; a mismatch is a fault worth seeing.
        self.group_bytes = tuple(report[i] for i in LED_BUTTON_BYTES["group"])
        self.slots = [
            tuple(report[LED_PAD_FIRST_BYTE + 3 * slot + channel] for channel in range(3)) for slot in range(16)
        ]

    def button(self, name):
        if name not in self.buttons:
            raise ValueError(f"no light for button {name!r}")
        return self.buttons[name]

    def pad(self, pad_number):
        """Colour of a pad by its pad number 1..16."""
        return self.slots[pad_to_slot(pad_number)]

    def slot(self, slot):
        return self.slots[slot]

    @property
    def pads(self):
        """Colours by pad number, {1: (r, g, b), ...}."""
        return {pad: self.pad(pad) for pad in range(1, 17)}

    def is_dark(self):
        return not any(self.raw[1:])

    def lit_buttons(self):
        return {name: value for name, value in self.buttons.items() if value}

    def __eq__(self, other):
        return isinstance(other, LedState) and self.raw == other.raw

    def __repr__(self):
        pads = " ".join(f"{pad}:{r},{g},{b}" for pad, (r, g, b) in self.pads.items())
        return f"LedState(buttons={self.lit_buttons()}, pads={pads})"


def led_report(buttons=None, pads=None):
    """Builds an LED report: buttons {name: value}, pads {pad number: (r, g, b)}."""
    report = bytearray(LED_REPORT_LENGTH)
    report[0] = LED_REPORT_ID
    for name, value in (buttons or {}).items():
        for offset in LED_BUTTON_BYTES[name]:
            report[offset] = value
    for pad, colour in (pads or {}).items():
        first = LED_PAD_FIRST_BYTE + 3 * pad_to_slot(pad)
        report[first : first + 3] = bytes(colour)
    return bytes(report)


def display_report_header(band):
    return bytes([DISPLAY_REPORT_ID, 0x00, 0x00, 2 * band, 0x00, 0x80, 0x00, 0x02, 0x00])


def display_report_problem(report):
    """None for a well-formed display report, else what is wrong with it."""
    if len(report) != DISPLAY_REPORT_LENGTH:
        return f"length {len(report)}, expected {DISPLAY_REPORT_LENGTH}"
    band = report[3] // 2
    if report[3] % 2 or band >= BAND_COUNT:
        return f"first page {report[3]} is not 0, 2, 4 or 6"
    if bytes(report[:9]) != display_report_header(band):
        return f"header {bytes(report[:9]).hex()} differs from {display_report_header(band).hex()}"
    return None


def display_report(band, band_bytes):
    if len(band_bytes) != BAND_BYTES:
        raise ValueError("a band holds 256 bytes")
    return display_report_header(band) + bytes(band_bytes)
