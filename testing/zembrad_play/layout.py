"""What the play view shows where, as a list of text spans: no curses here.

The controller's screen takes 128 × 32 characters (two pixel rows per
character, as `zembrad preview-ui` prints it), so the view has a fixed
minimum size; a larger terminal gives the message logs more room.

    row 0       title: driver, controller, JACK server, configuration
    row 1       the driver's ports, for a DAW to connect to
    rows 2..35  the screen (boxed) | pads and buttons
    rows 36..   MIDI from the main port | from the Mackie Control port | the driver's standard error
    last row    the keys
"""

import collections
import dataclasses

from . import colours, keys
from .names import describe_mackie, describe_main, hex_bytes, note_name

Span = collections.namedtuple("Span", "row col text fg bg bold reverse", defaults=(None, None, False, False))

SCREEN_COLS, SCREEN_LINES = 128, 32
SCREEN_TOP, SCREEN_LEFT = 2, 0
SCREEN_BOX = (SCREEN_TOP, SCREEN_LEFT, SCREEN_LINES + 2, SCREEN_COLS + 2)

SIDE_LEFT = SCREEN_LEFT + SCREEN_COLS + 3
SIDE_WIDTH = 35
PAD_TOP = SCREEN_TOP + 1
PAD_CELL_WIDTH, PAD_CELL_HEIGHT = 8, 2
PAD_PITCH_X, PAD_PITCH_Y = 9, 3
BUTTONS_TOP = PAD_TOP + 4 * PAD_PITCH_Y + 1
BUTTON_WIDTH = 17
BUTTON_COLUMNS = (
    ("f1", "f2", "f3", "control", "nav", "nav_left", "nav_right", "main",
     "browse", "sampling", "note_repeat", "group", "encoder_push"),
    ("restart", "step_left", "step_right", "grid", "play", "rec", "erase", "shift",
     "scene", "pattern", "pad_mode", "view", "duplicate", "select", "solo", "mute"),
)  # fmt: skip
BOTTOM_TOP = SCREEN_TOP + SCREEN_LINES + 2
MIN_LOG_LINES = 7  # a title and six messages

MIN_COLS = SIDE_LEFT + SIDE_WIDTH
MIN_ROWS = BOTTOM_TOP + MIN_LOG_LINES + 1

HELP_LINES = (
    "Pads, as they lie on the controller (pad 13 top left, pad 1 bottom left):",
    "      2 3 4 5    w e r t    s d f g    x c v b",
    "  lower case strikes medium, Shift strikes hard: a press, a short hold, a release",
    "  l           latch mode: a pad key holds its pad down until the same key comes",
    "              again; the other case changes the held pad's pressure (aftertouch)",
    "Buttons: the key beside each one presses it briefly",
    "  Tab         holds Shift down, or lets it go",
    "  Left Right  turn the encoder one step; Enter pushes it",
    "  u           unplugs the controller, or plugs it in again",
    "  ?  Esc      show / hide this help",
    "  q  Ctrl-C   stop zembrad (SIGINT) and quit",
    "A DAW reads zembrad:… out and writes zembrad:… in; the second line names the ports.",
    "Lights are drawn as they look: an LED value is linear light.",
)


@dataclasses.dataclass
class Snapshot:
    """Everything the view shows at one moment."""

    settings: object
    leds: object  # zembrad_harness.LedState
    screen_text: str  # the screen as `zembrad preview-ui` prints it
    main_log: list = dataclasses.field(default_factory=list)  # bytes of each message, oldest first
    mackie_log: list = dataclasses.field(default_factory=list)
    stderr_lines: list = dataclasses.field(default_factory=list)
    driver_state: str = "starting"
    plugged: bool = True
    shift_held: bool = False
    latch_mode: bool = False
    pads_down: dict = dataclasses.field(default_factory=dict)  # pad -> (level, latched)
    buttons_down: set = dataclasses.field(default_factory=set)
    server_label: str = ""
    colour_mode: str = ""
    help: bool = False


def fits(cols, rows):
    return cols >= MIN_COLS and rows >= MIN_ROWS


def too_small_message(cols, rows):
    return [
        f"This terminal is {cols} × {rows}; the view needs at least {MIN_COLS} × {MIN_ROWS} (columns × rows).",
        "The controller's screen alone is 128 characters wide.",
        "Enlarge the window or make the font smaller. q quits.",
    ]


def regions(cols, rows):
    """The view's regions as (top, left, height, width)."""
    bottom_height = rows - 1 - BOTTOM_TOP
    log_width = (cols - 2) // 3
    return {
        "title": (0, 0, 1, cols),
        "ports": (1, 0, 1, cols),
        "screen": SCREEN_BOX,
        "pads": (SCREEN_TOP, SIDE_LEFT, BUTTONS_TOP - SCREEN_TOP - 1, SIDE_WIDTH),
        "buttons": (BUTTONS_TOP - 1, SIDE_LEFT, SCREEN_TOP + SCREEN_LINES + 2 - BUTTONS_TOP + 1, SIDE_WIDTH),
        "main_log": (BOTTOM_TOP, 0, bottom_height, log_width),
        "mackie_log": (BOTTOM_TOP, log_width + 1, bottom_height, log_width),
        "stderr": (BOTTOM_TOP, 2 * log_width + 2, bottom_height, cols - 2 * log_width - 2),
        "keys": (rows - 1, 0, 1, cols),
    }


def pad_cell_origin(pad):
    """Top-left (row, column) of a pad's cell: pad 13 top left, pad 1 bottom left."""
    row, column = 3 - (pad - 1) // 4, (pad - 1) % 4
    return PAD_TOP + PAD_PITCH_Y * row, SIDE_LEFT + PAD_PITCH_X * column


def pad_label(settings, pad, down, latch_mode=False):
    """The two lines of a pad's cell: number and note, then its key and whether it
    is held; in latch mode, what the next press of its key does instead: hold it
    down, let it up, or press it harder (+) or softer (-), ⇧ standing for Shift."""
    note = settings.pad_note(pad)
    first = f"{pad:>2} {note_name(note)}"
    key = keys.pad_key(pad)
    if not latch_mode:
        second = f"[{key}]" + (" held" if down and down[1] else "")
    elif not (down and down[1]):
        second = f"[{key}] hold"
    elif down[0] == keys.HARD:
        second = f"[{key}]- ⇧up"
    else:
        second = f"[{key}]up ⇧+"
    return first.ljust(PAD_CELL_WIDTH)[:PAD_CELL_WIDTH], second.ljust(PAD_CELL_WIDTH)[:PAD_CELL_WIDTH]


LATCH_HINT = "next: ⇧ Shift, + harder, - softer"


def wrap(lines, width):
    """Lines cut into pieces of at most `width` characters, at a space (which goes)
    where the piece has one, inside a word only when the word alone is wider; the
    pieces after the first of a line are indented a little, where there is room."""
    width = max(width, 1)
    indent = "  " if width > 8 else ""
    out = []
    for line in lines:
        line = line.expandtabs(4)
        lead = 0  # the indent that a continuation starts with: never a place to cut
        while line is not None and len(line) > width:
            cut = line.rfind(" ", lead + 1, width + 1)
            if cut > lead and line[lead:cut].strip():
                piece, rest = line[:cut].rstrip(), line[cut + 1 :].lstrip(" ")
            else:
                piece, rest = line[:width], line[width:]
            out.append(piece)
            line, lead = (indent + rest, len(indent)) if rest else (None, 0)
        if line is not None:
            out.append(line)
    return out


def _fit(text, width):
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"


def _fit_left(text, width):
    """The end of a text that is too long (of a path, the file name)."""
    return text if len(text) <= width else "…" + text[len(text) - max(width - 1, 0) :]


def _log_spans(region, title, lines):
    top, left, height, width = region
    spans = [Span(top, left, _fit(title, width), bold=True)]
    shown = lines[-(height - 1) :] if height > 1 else []
    for k, line in enumerate(shown):
        spans.append(Span(top + 1 + k, left, _fit(line, width)))
    return spans


def ports_line(settings, server_label):
    """The ports a DAW connects to: it reads "… out" and writes "… in"."""
    text = f"DAW ports ({server_label}): zembrad:{settings.port_name} out / in"
    if settings.mackie_port_name is not None:
        text += f"  ·  Mackie Control: zembrad:{settings.mackie_port_name} out / in"
    return text


def compose(snap, cols, rows):
    """The whole view as spans; the caller has checked that it fits."""
    area = regions(cols, rows)
    spans = []

    title = " zembrad play "
    status = (
        f"  driver: {snap.driver_state}  ·  controller: {'plugged in' if snap.plugged else 'unplugged'}"
        f"  ·  colours: {snap.colour_mode}  ·  configuration: "
    )
    right = "? help  q quit "
    room = cols - len(title) - len(right) - 1
    spans.append(Span(0, 0, title, reverse=True, bold=True))
    spans.append(Span(0, len(title), _fit(status + _fit_left(snap.settings.source, room - len(status)), room)))
    spans.append(Span(0, cols - len(right), right, bold=True))
    spans.append(Span(1, 0, _fit(ports_line(snap.settings, snap.server_label), cols)))

    # The screen, exactly as the driver's preview prints it; unplugged, the
    # controller shows nothing, and the panel says why rather than keep the last picture.
    top, left, height, width = area["screen"]
    label = "┌─ screen " if snap.plugged else "┌─ screen: controller unplugged "
    spans.append(Span(top, left, label + "─" * (width - len(label) - 1) + "┐"))
    screen_lines = snap.screen_text.split("\n")[:SCREEN_LINES] if snap.plugged else unplugged_screen()
    for k, line in enumerate(screen_lines):
        spans.append(Span(top + 1 + k, left, "│" + line.ljust(SCREEN_COLS)[:SCREEN_COLS] + "│"))
    for k in range(len(screen_lines), SCREEN_LINES):
        spans.append(Span(top + 1 + k, left, "│" + " " * SCREEN_COLS + "│"))
    spans.append(Span(top + height - 1, left, "└" + "─" * (width - 2) + "┘"))

    # Pads in their colours.
    latch = "latch ON (l)" if snap.latch_mode else "latch off (l)"
    spans.append(Span(SCREEN_TOP, SIDE_LEFT, f"Pads  {latch}", bold=True))
    for pad in range(1, 17):
        row, col = pad_cell_origin(pad)
        bg = colours.pad_rgb(snap.leds.pad(pad))
        fg = colours.contrast(bg)
        for k, text in enumerate(pad_label(snap.settings, pad, snap.pads_down.get(pad), snap.latch_mode)):
            spans.append(Span(row + k, col, text, fg=fg, bg=bg, bold=pad in snap.pads_down))
    if snap.latch_mode:
        spans.append(Span(PAD_TOP + 4 * PAD_PITCH_Y - 1, SIDE_LEFT, _fit(LATCH_HINT, SIDE_WIDTH)))

    # Buttons with their lights; the key is shown reversed while the button is down.
    shift = "Shift held (Tab)" if snap.shift_held else "Shift up (Tab)"
    spans.append(Span(BUTTONS_TOP - 1, SIDE_LEFT, f"Buttons  {shift}", bold=True))
    for column, names in enumerate(BUTTON_COLUMNS):
        for k, name in enumerate(names):
            row, col = BUTTONS_TOP + k, SIDE_LEFT + column * (BUTTON_WIDTH + 1)
            held = name in snap.buttons_down or (name == "shift" and snap.shift_held)
            spans.append(Span(row, col, f"{keys.button_key_label(name):>3}", reverse=held))
            light = snap.leds.buttons.get(name, 0)
            label = f"{name:<12}"
            if light:
                bg = colours.button_rgb(light)
                spans.append(Span(row, col + 4, label, fg=colours.contrast(bg), bg=bg))
            else:
                spans.append(Span(row, col + 4, label))
    spans.append(Span(BUTTONS_TOP + 17, SIDE_LEFT, "Left/Right encoder  Enter push"))
    spans.append(Span(BUTTONS_TOP + 18, SIDE_LEFT, "u unplug/plug in"))

    # What the driver sent, and what it said.
    s = snap.settings
    main = [f"{hex_bytes(m):<8} {describe_main(m, s.button_ccs, s.encoder_cc)}" for m in snap.main_log]
    spans += _log_spans(area["main_log"], f"Sent on {s.port_name} out", main)
    if s.mackie_port_name is not None:
        mackie = [f"{hex_bytes(m):<8} {describe_mackie(m)}" for m in snap.mackie_log]
        spans += _log_spans(area["mackie_log"], f"Mackie Control sent on {s.mackie_port_name} out", mackie)
    else:
        spans += _log_spans(area["mackie_log"], "No Mackie Control port ([logic] is off)", [])
    stderr = area["stderr"]
    spans += _log_spans(stderr, "zembrad standard error", wrap(snap.stderr_lines, stderr[3]))

    spans.append(
        Span(
            rows - 1,
            0,
            _fit(
                " pads 2345 wert sdfg xcvb (Shift: hard)  ·  l latch  ·  Tab shift  ·  Left/Right encoder"
                "  ·  u unplug  ·  ? help  ·  q quit",
                cols - 1,
            ),
            reverse=True,
        )
    )

    if snap.help:
        spans += help_spans(area["screen"])
    return spans


UNPLUGGED_LINES = (
    "The controller is unplugged: its screen is dark.",
    "zembrad waits for it and lights it again when it comes back.",
    "u plugs it in again.",
)


def unplugged_screen():
    """The screen panel's lines while the controller is unplugged: blank, with a
    few words in the middle."""
    lines = [""] * SCREEN_LINES
    first = (SCREEN_LINES - len(UNPLUGGED_LINES)) // 2
    for k, text in enumerate(UNPLUGGED_LINES):
        lines[first + k] = text.center(SCREEN_COLS)
    return lines


def help_spans(region):
    top, left, height, width = region
    inner = max(len(line) for line in HELP_LINES) + 4
    box_top, box_left = top + 3, left + (width - inner) // 2
    spans = [Span(box_top, box_left, "┌─ keys " + "─" * (inner - 10) + "┐", bold=True)]
    for k, line in enumerate(HELP_LINES):
        spans.append(Span(box_top + 1 + k, box_left, "│ " + line.ljust(inner - 4) + " │", bold=True))
    spans.append(Span(box_top + 1 + len(HELP_LINES), box_left, "└" + "─" * (inner - 2) + "┘", bold=True))
    return spans
