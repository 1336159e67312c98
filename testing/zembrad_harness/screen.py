"""The controller's 128x64 screen as the harness sees it.

The framebuffer is laid out as the display reports carry it: pages of 8 rows,
pixel (x, y) is bit (y mod 8) of byte (y div 8) * 128 + x.
"""

from . import font
from .reports import BAND_BYTES, SCREEN_HEIGHT, SCREEN_WIDTH, display_report, display_report_problem

_HALF_BLOCKS = {(False, False): " ", (True, False): "\u2580", (False, True): "\u2584", (True, True): "\u2588"}


class Framebuffer:
    def __init__(self, data=None):
        self.data = bytearray(1024) if data is None else bytearray(data)
        if len(self.data) != 1024:
            raise ValueError("a framebuffer holds 1024 bytes")

    # Pixels -------------------------------------------------------------

    def pixel(self, x, y):
        """True when lit; pixels off the screen read as dark."""
        if not (0 <= x < SCREEN_WIDTH and 0 <= y < SCREEN_HEIGHT):
            return False
        return bool(self.data[(y // 8) * SCREEN_WIDTH + x] & (1 << (y % 8)))

    def set_pixel(self, x, y, on=True):
        if not (0 <= x < SCREEN_WIDTH and 0 <= y < SCREEN_HEIGHT):
            return
        index = (y // 8) * SCREEN_WIDTH + x
        if on:
            self.data[index] |= 1 << (y % 8)
        else:
            self.data[index] &= ~(1 << (y % 8)) & 0xFF

    def lit_count(self, x=0, y=0, w=SCREEN_WIDTH, h=SCREEN_HEIGHT):
        return sum(self.pixel(px, py) for py in range(y, y + h) for px in range(x, x + w))

    def is_blank(self):
        return not any(self.data)

    # Drawing, for building expected screens in tests --------------------

    def rect(self, x, y, w, h, on=True):
        for py in range(y, min(y + h, SCREEN_HEIGHT)):
            for px in range(x, min(x + w, SCREEN_WIDTH)):
                self.set_pixel(px, py, on)

    def draw_text(self, x, y, text, scale=1, on=True):
        for k, char in enumerate(text):
            columns = font.glyph(char)
            for i, column in enumerate(columns):
                for r in range(font.GLYPH_ROWS):
                    if column & (1 << r):
                        self.rect(x + scale * (font.CELL_WIDTH * k + i), y + scale * r, scale, scale, on)

    # Reports --------------------------------------------------------------

    def apply_report(self, report):
        """Copies one display report's band in; raises ValueError for a malformed report."""
        problem = display_report_problem(report)
        if problem:
            raise ValueError(f"malformed display report: {problem}")
        band = report[3] // 2
        self.data[band * BAND_BYTES : (band + 1) * BAND_BYTES] = report[9:]
        return band

    def band_bytes(self, band):
        return bytes(self.data[band * BAND_BYTES : (band + 1) * BAND_BYTES])

    def reports(self):
        """The four display reports that paint this framebuffer."""
        return [display_report(band, self.band_bytes(band)) for band in range(4)]

    def copy(self):
        return Framebuffer(self.data)

    def __eq__(self, other):
        return isinstance(other, Framebuffer) and self.data == other.data

    # Reading ----------------------------------------------------------------

    def to_ascii(self):
        """The same half-block text as the driver's preview: 32 lines of 128 characters."""
        lines = []
        for line in range(SCREEN_HEIGHT // 2):
            top, bottom = 2 * line, 2 * line + 1
            lines.append(
                "".join(_HALF_BLOCKS[(self.pixel(x, top), self.pixel(x, bottom))] for x in range(SCREEN_WIDTH)) + "\n"
            )
        return "".join(lines)

    def read_char(self, x, y, scale=1, inverted=False):
        """The character drawn in the cell at (x, y): " " when blank, "?" when no glyph matches.

        With `inverted`, dots are dark pixels on a lit background (text on the title bar).
        """
        columns = []
        for i in range(font.GLYPH_COLUMNS):
            column = 0
            for r in range(font.GLYPH_ROWS):
                dot = self._dot(x + scale * i, y + scale * r, scale, inverted)
                if dot is None:
                    return "?"
                if dot:
                    column |= 1 << r
            columns.append(column)
        char = font.char_of(columns)
        return "?" if char is None else char

    def _dot(self, x, y, scale, inverted):
        values = {self.pixel(px, py) for py in range(y, y + scale) for px in range(x, x + scale)}
        if len(values) != 1:
            return None  # a dot is always drawn as a whole scale x scale block
        (lit,) = values
        return lit != inverted

    def read_text(self, x, y, scale=1, max_chars=None, inverted=False):
        """Reads the text drawn at (x, y) with the driver's font, trailing blanks removed.

        Cells follow each other every 6 * scale pixels; reading stops at
        max_chars cells or where the next glyph would leave the screen.
        Unrecognised cells read as "?".
        """
        advance = font.CELL_WIDTH * scale
        chars = []
        k = 0
        while max_chars is None or k < max_chars:
            cx = x + advance * k
            if cx + font.GLYPH_COLUMNS * scale > SCREEN_WIDTH or y + font.GLYPH_ROWS * scale > SCREEN_HEIGHT:
                break
            chars.append(self.read_char(cx, y, scale, inverted))
            k += 1
        return "".join(chars).rstrip(" ")

    def read_text_right(self, last_x, y, scale=1, inverted=False):
        """Reads right-aligned text whose last dot column is last_x, leading blanks removed.

        Cells are read leftwards until one is unrecognised, two blanks follow
        each other, or the screen edge is reached.
        """
        advance = font.CELL_WIDTH * scale
        first_x = last_x + 1 - font.GLYPH_COLUMNS * scale
        chars = []
        blanks = 0
        while first_x >= 0:
            char = self.read_char(first_x, y, scale, inverted)
            if char == "?":
                break
            blanks = blanks + 1 if char == " " else 0
            if blanks == 2:
                break
            chars.append(char)
            first_x -= advance
        return "".join(reversed(chars)).strip(" ")


# The driver's screen layout -----------------------------------------------------
#
# Title bar with "MIKRO MK2" and the channel in dark letters, "NOTE" and the
# last note at scale 3, the pressure meter, the status line, and a 4x4 map of
# the pads (slot 0 top left).

PAD_MAP_X = 81
PAD_MAP_Y = 14
PAD_CELL_PITCH = 12
METER_X = 5
METER_Y = 49
METER_MAX = 68


def title_text(fb):
    return fb.read_text(3, 1, 1, max_chars=9, inverted=True)


def channel_text(fb):
    return fb.read_text_right(124, 1, 1, inverted=True)


def note_text(fb):
    return fb.read_text(3, 23, 3, max_chars=4)


STATUS_CELLS = 13  # the 14th cell would overlap the pad map's bottom row


def status_text(fb):
    """The status line; a text of more than 13 characters runs into the pad map and reads as "?" there."""
    return fb.read_text(3, 56, 1, max_chars=STATUS_CELLS)


def meter_width(fb):
    """Width of the pressure meter's bar in pixels (0..68)."""
    width = 0
    while width < METER_MAX and fb.pixel(METER_X + width, METER_Y):
        width += 1
    return width


def pad_cell(fb, slot):
    """What the pad map shows for one slot.

    pressed: a filled square; dot: the DAW's feedback dot (None when a tall
    level bar hides it); level: rows of the level bar, 0..8. A full level bar
    looks exactly like a pressed pad and reads as pressed.
    """
    x = PAD_MAP_X + PAD_CELL_PITCH * (slot % 4)
    y = PAD_MAP_Y + PAD_CELL_PITCH * (slot // 4)
    inner_full = all(fb.pixel(px, py) for py in range(y + 1, y + 9) for px in range(x + 1, x + 9))
    if inner_full:
        return {"pressed": True, "dot": None, "level": None}
    level = 0
    while level < 8 and all(fb.pixel(px, y + 8 - level) for px in range(x + 1, x + 9)):
        level += 1
    dot = None if level >= 5 else fb.pixel(x + 4, y + 4) and fb.pixel(x + 5, y + 5)
    return {"pressed": False, "dot": dot, "level": level}


def describe(fb):
    """Everything the layout shows, read off the pixels."""
    return {
        "title": title_text(fb),
        "channel": channel_text(fb),
        "note": note_text(fb),
        "status": status_text(fb),
        "meter": meter_width(fb),
        "pads": [pad_cell(fb, slot) for slot in range(16)],
    }
