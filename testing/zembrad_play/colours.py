"""The controller's lights as terminal colours.

An LED value (0..127) drives the light's brightness linearly, while a
terminal's 0..255 components are sRGB-encoded; a dim light mapped linearly
would look black on screen. So each value is taken as linear light and
encoded with the sRGB curve. Terminals without direct colour get the nearest
entry of the 256-colour palette (the 6×6×6 cube and the grey ramp, never the
16 themable colours), and the oldest ones the nearest of the 8 basic colours.
"""

LED_MAX = 127

# The xterm 256-colour palette from index 16 on: a 6×6×6 cube, then 24 greys.
CUBE_LEVELS = (0, 95, 135, 175, 215, 255)
GREY_LEVELS = tuple(8 + 10 * k for k in range(24))
BASIC_COLOURS = (
    (0, 0, 0),
    (205, 0, 0),
    (0, 205, 0),
    (205, 205, 0),
    (0, 0, 238),
    (205, 0, 205),
    (0, 205, 205),
    (229, 229, 229),
)


def led_level(value):
    """One LED value 0..127 (clamped) to an sRGB component 0..255."""
    linear = min(max(value, 0), LED_MAX) / LED_MAX
    encoded = 12.92 * linear if linear <= 0.0031308 else 1.055 * linear ** (1 / 2.4) - 0.055
    return round(255 * encoded)


def pad_rgb(led):
    """A pad's (red, green, blue) LED values to the colour it shows."""
    return tuple(led_level(v) for v in led)


def button_rgb(value):
    """A button light (white) at brightness `value`."""
    level = led_level(value)
    return (level, level, level)


def _distance(a, b):
    return sum((x - y) ** 2 for x, y in zip(a, b))


def _nearest_level(levels, component):
    return min(range(len(levels)), key=lambda i: abs(levels[i] - component))


def nearest_256(rgb):
    """The palette index (16..255) nearest to an sRGB colour."""
    r, g, b = (_nearest_level(CUBE_LEVELS, c) for c in rgb)
    cube_index = 16 + 36 * r + 6 * g + b
    cube_rgb = (CUBE_LEVELS[r], CUBE_LEVELS[g], CUBE_LEVELS[b])
    grey = _nearest_level(GREY_LEVELS, sum(rgb) / 3)
    grey_rgb = (GREY_LEVELS[grey],) * 3
    if _distance(grey_rgb, rgb) < _distance(cube_rgb, rgb):
        return 232 + grey
    return cube_index


def nearest_basic(rgb):
    return min(range(len(BASIC_COLOURS)), key=lambda i: _distance(BASIC_COLOURS[i], rgb))


def contrast(rgb):
    """Black or white, whichever reads better on `rgb`."""
    r, g, b = rgb
    return (0, 0, 0) if 0.2126 * r + 0.7152 * g + 0.0722 * b >= 110 else (255, 255, 255)


DIRECT, PALETTE_256, BASIC = "24-bit", "256", "8"


class Palette:
    """Turns sRGB colours into the terminal's colour numbers."""

    def __init__(self, colours):
        if colours >= 1 << 24:
            self.mode = DIRECT
        elif colours >= 256:
            self.mode = PALETTE_256
        else:
            self.mode = BASIC

    def number(self, rgb):
        if self.mode == DIRECT:
            r, g, b = rgb
            # Direct-colour terminals keep numbers 0..7 for the eight basic
            # colours; the darkest blues move up to 8, one step brighter.
            return max((r << 16) | (g << 8) | b, 8)
        if self.mode == PALETTE_256:
            return nearest_256(rgb)
        return nearest_basic(rgb)


def direct_colour_term(term, colorterm, installed):
    """The terminal type to draw with: the direct-colour variant of `term`
    ("xterm-256color" → "xterm-direct") when COLORTERM says the terminal has 24-bit
    colour and `installed(name)` finds that terminfo entry; otherwise `term`."""
    if colorterm not in ("truecolor", "24bit") or not term or term.endswith("-direct"):
        return term
    candidate = term.split("-")[0] + "-direct"
    return candidate if installed(candidate) else term
