"""Which key does what.

Four keyboard rows play the 16 pads as they lie on the controller: the digit
row is the top row of pads (13..16), the bottom letter row the bottom row
(1..4). A lower-case key (or a plain digit) strikes with a medium pressure,
the same key with Shift strikes hard. The digits' shifted characters differ
between keyboard layouts, so those of the common layouts are all accepted.
"""

import collections
import curses

Action = collections.namedtuple("Action", "kind arg level", defaults=(None, None))

MEDIUM, HARD = "medium", "hard"

# Top row of pads first, left to right.
PAD_ROWS = ("2345", "wert", "sdfg", "xcvb")
# Shifted digits on US, UK, German and Spanish layouts.
SHIFTED_DIGITS = {"2": '@"', "3": "#£§·", "4": "$", "5": "%"}

# (key, label shown beside the button, button name), grouped as on the controller.
BUTTON_KEYS = (
    ("6", "6", "f1"),
    ("7", "7", "f2"),
    ("8", "8", "f3"),
    ("9", "9", "control"),
    ("0", "0", "nav"),
    ("-", "-", "nav_left"),
    ("=", "=", "nav_right"),
    ("y", "y", "main"),
    ("h", "h", "browse"),
    ("j", "j", "sampling"),
    ("n", "n", "note_repeat"),
    ("i", "i", "group"),
    ("\n", "Ent", "encoder_push"),
    ("a", "a", "restart"),
    (",", ",", "step_left"),
    (".", ".", "step_right"),
    ("z", "z", "grid"),
    (" ", "Spc", "play"),
    ("o", "o", "rec"),
    ("\x7f", "Bsp", "erase"),
    ("1", "1", "scene"),
    ("p", "p", "pattern"),
    ("[", "[", "pad_mode"),
    ("]", "]", "view"),
    (";", ";", "duplicate"),
    ("'", "'", "select"),
    ("/", "/", "solo"),
    ("m", "m", "mute"),
)
SHIFT_KEY_LABEL = "Tab"  # shift is held and let go with Tab rather than pressed briefly

LATCH_KEY, PLUG_KEY, HELP_KEY, QUIT_KEY = "l", "u", "?", "q"
CTRL_C, ESCAPE, TAB = "\x03", "\x1b", "\t"
ENCODER_KEYS = {curses.KEY_LEFT: -1, curses.KEY_RIGHT: +1}

# Other spellings of the same keys, as terminals send them.
ALIASES = {
    "\r": "\n",
    curses.KEY_ENTER: "\n",
    curses.KEY_BACKSPACE: "\x7f",
    "\b": "\x7f",
}


def pad_for_position(row, column):
    """Pad number at a keyboard position: row 0 is the top row of pads."""
    return 13 - 4 * row + column


def _pad_keys():
    keys = {}
    for row, letters in enumerate(PAD_ROWS):
        for column, key in enumerate(letters):
            pad = pad_for_position(row, column)
            keys[key] = Action("pad", pad, MEDIUM)
            for shifted in SHIFTED_DIGITS.get(key, key.upper()):
                keys[shifted] = Action("pad", pad, HARD)
    return keys


def _build():
    keys = _pad_keys()
    for key, _, name in BUTTON_KEYS:
        keys[key] = Action("button", name)
        if key.isalpha():
            keys[key.upper()] = Action("button", name)  # Caps Lock on
    keys[TAB] = Action("shift")
    keys[LATCH_KEY] = Action("latch")
    keys[PLUG_KEY] = Action("plug")
    keys[HELP_KEY] = Action("help")
    keys[QUIT_KEY] = Action("quit")
    keys[CTRL_C] = Action("quit")
    keys[ESCAPE] = Action("close_help")
    for key, steps in ENCODER_KEYS.items():
        keys[key] = Action("encoder", steps)
    return keys


KEYMAP = _build()


def action_for(key):
    """The action of a key as curses reads it (a str, or an int for special keys), or None."""
    return KEYMAP.get(ALIASES.get(key, key))


def pad_key(pad):
    """The lower-case key of a pad number."""
    row, column = divmod(pad - 1, 4)
    return PAD_ROWS[3 - row][column]


def button_key_label(name):
    if name == "shift":
        return SHIFT_KEY_LABEL
    for _, label, button in BUTTON_KEYS:
        if button == name:
            return label
    return ""
