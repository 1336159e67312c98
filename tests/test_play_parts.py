"""The pure parts of scripts/play: key map, colours, MIDI names, settings,
strike timing and the composition of the view."""

import curses
import itertools
import os
import subprocess

import pytest

from zembrad_harness import BUTTON_NAMES, Framebuffer, LedState, led_report
from zembrad_harness.reports import expected_velocity, pad_to_slot
from zembrad_play import colours, keys, layout, names, settings
from zembrad_play.performer import Performer


@pytest.fixture(scope="module")
def default_text():
    """The driver's own built-in configuration text."""
    binary = os.environ.get("ZEMBRAD_BIN")
    if not binary:
        pytest.skip("ZEMBRAD_BIN is not set; run through ctest")
    return subprocess.run([binary, "--print-default-config"], capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def defaults(default_text):
    return settings.parse(default_text)


# Keys ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, expected",
    [
        ("2", ("pad", 13, keys.MEDIUM)),  # top left
        ("5", ("pad", 16, keys.MEDIUM)),  # top right
        ("x", ("pad", 1, keys.MEDIUM)),  # bottom left
        ("b", ("pad", 4, keys.MEDIUM)),  # bottom right
        ("W", ("pad", 9, keys.HARD)),
        ("@", ("pad", 13, keys.HARD)),  # Shift+2, US
        ('"', ("pad", 13, keys.HARD)),  # Shift+2, UK, German, Spanish
        ("£", ("pad", 14, keys.HARD)),  # Shift+3, UK
        ("·", ("pad", 14, keys.HARD)),  # Shift+3, Spanish
        ("%", ("pad", 16, keys.HARD)),
        (" ", ("button", "play", None)),
        ("\r", ("button", "encoder_push", None)),
        (curses.KEY_ENTER, ("button", "encoder_push", None)),
        (curses.KEY_BACKSPACE, ("button", "erase", None)),
        ("\b", ("button", "erase", None)),
        ("M", ("button", "mute", None)),  # Caps Lock
        ("\t", ("shift", None, None)),
        (curses.KEY_LEFT, ("encoder", -1, None)),
        (curses.KEY_RIGHT, ("encoder", 1, None)),
        ("l", ("latch", None, None)),
        ("u", ("plug", None, None)),
        ("?", ("help", None, None)),
        ("q", ("quit", None, None)),
        ("\x03", ("quit", None, None)),  # Ctrl-C in raw mode
        ("k", None),
        (curses.KEY_UP, None),
    ],
)
def test_key_actions(key, expected):
    action = keys.action_for(key)
    assert (tuple(action) if action else None) == expected


def test_every_pad_and_button_keeps_its_own_key():
    # The key map is one table: a key bound twice would silently lose one binding.
    for pad in range(1, 17):
        key = keys.pad_key(pad)
        assert keys.action_for(key) == ("pad", pad, keys.MEDIUM)
        for shifted in keys.SHIFTED_DIGITS.get(key, key.upper()):
            assert keys.action_for(shifted) == ("pad", pad, keys.HARD), shifted
    reached = {"shift"} if keys.action_for("\t").kind == "shift" else set()
    for key, label, name in keys.BUTTON_KEYS:
        assert keys.action_for(key)[:2] == ("button", name), f"{label} does not press {name}"
        assert keys.button_key_label(name) == label
        reached.add(name)
    assert reached == set(BUTTON_NAMES)
    assert len(keys.BUTTON_KEYS) == len(BUTTON_NAMES) - 1  # each button once; shift is the Tab toggle


# Colours ------------------------------------------------------------------------------------


def test_led_levels_are_srgb_encoded_and_stay_distinct():
    levels = [colours.led_level(v) for v in range(128)]
    assert levels[0] == 0 and levels[127] == 255
    assert colours.led_level(200) == 255 and colours.led_level(-3) == 0
    assert levels == sorted(levels)
    # 8 bits cannot keep every bright value apart, but the dim ones, where the eye is keen, stay distinct.
    assert len(set(levels[:100])) == 100, "two dim LED values would look the same"
    # The built-in idle colour (10, 4, 0) must not look black.
    assert colours.pad_rgb((10, 4, 0)) == (79, 50, 0)
    assert colours.button_rgb(64) == (188, 188, 188)


@pytest.mark.parametrize(
    "rgb, index",
    [
        ((0, 0, 0), 16),
        ((255, 255, 255), 231),
        ((255, 0, 0), 196),
        ((255, 175, 0), 214),
        ((128, 128, 128), 244),  # grey ramp beats the cube
        ((8, 8, 8), 232),
        ((90, 0, 200), 56),
    ],
)
def test_nearest_of_256(rgb, index):
    assert colours.nearest_256(rgb) == index


def test_nearest_of_256_never_uses_the_themable_sixteen():
    samples = [(r, g, b) for r in range(0, 256, 17) for g in range(0, 256, 51) for b in range(0, 256, 85)]
    assert min(colours.nearest_256(rgb) for rgb in samples) >= 16


@pytest.mark.parametrize(
    "count, rgb, number",
    [
        (1 << 24, (200, 100, 7), 0xC86407),
        (1 << 24, (0, 0, 3), 8),  # 0..7 are the basic colours on a direct-colour terminal
        (256, (255, 0, 0), 196),
        (8, (250, 10, 10), 1),
        (8, (240, 240, 240), 7),
    ],
)
def test_palette_numbers(count, rgb, number):
    assert colours.Palette(count).number(rgb) == number


@pytest.mark.parametrize(
    "term, colorterm, installed, chosen",
    [
        ("xterm-256color", "truecolor", True, "xterm-direct"),
        ("tmux-256color", "24bit", True, "tmux-direct"),
        ("xterm-256color", "truecolor", False, "xterm-256color"),  # the entry is not installed
        ("xterm-256color", None, True, "xterm-256color"),  # the terminal does not say it has 24-bit colour
        ("xterm-direct", "truecolor", True, "xterm-direct"),
        ("", "truecolor", True, ""),
    ],
)
def test_direct_colour_terminal_type(term, colorterm, installed, chosen):
    asked = []

    def lookup(name):
        asked.append(name)
        return installed

    assert colours.direct_colour_term(term, colorterm, lookup) == chosen
    assert all(name.endswith("-direct") for name in asked)


def test_contrast():
    assert colours.contrast((255, 178, 0)) == (0, 0, 0)
    assert colours.contrast((79, 50, 0)) == (255, 255, 255)


# MIDI names ---------------------------------------------------------------------------------


@pytest.mark.parametrize("note, name", [(36, "C1"), (37, "C#1"), (0, "C-2"), (127, "G8"), (59, "B2")])
def test_note_names(note, name):
    assert names.note_name(note) == name


BUTTON_CCS = {"play": 24, "group": 28}


@pytest.mark.parametrize(
    "data, text",
    [
        ("90 24 40", "Note On  ch1 C1 (36) vel 64"),
        ("99 33 7f", "Note On  ch10 D#2 (51) vel 127"),
        ("80 24 00", "Note Off ch1 C1 (36)"),
        ("a0 25 40", "Aftertouch ch1 C#1 (37) 64"),
        ("b0 18 7f", "CC 24 ch1 play 127 pressed"),
        ("b0 1c 00", "CC 28 ch1 group 0 released"),
        ("b0 0e 01", "CC 14 ch1 encoder +1"),
        ("b0 0e 7f", "CC 14 ch1 encoder -1"),
        ("b0 63 05", "CC 99 ch1 = 5"),
        ("d0 50", "Channel pressure ch1 80"),
    ],
)
def test_main_port_names(data, text):
    assert names.describe_main(bytes.fromhex(data), BUTTON_CCS, 14) == text


@pytest.mark.parametrize(
    "data, text",
    [
        ("90 5e 7f", "Play pressed"),
        ("90 5e 00", "Play released"),
        ("90 5d 7f", "Stop pressed"),
        ("90 56 7f", "Cycle pressed"),
        ("90 46 7f", "Shift pressed"),
        ("90 12 7f", "Mute 3 pressed"),
        ("90 1f 00", "Select 8 released"),
        ("90 00 7f", "Rec/Rdy 1 pressed"),
        ("90 3d 7f", "F8 pressed"),
        ("90 31 7f", "Channel Right pressed"),
        ("b0 3c 01", "Jog wheel +1"),
        ("b0 3c 41", "Jog wheel -1"),
        ("f0 00 00 66 14 01 5a 45 4d 42 52 41 44 01 02 03 04 f7", "Mackie host connection query, serial ZEMBRAD"),
        ("f0 00 00 66 14 03 5a 45 4d 42 52 41 44 f7", "Mackie host connection confirmation, serial ZEMBRAD"),
        ("f0 00 00 66 14 14 56 33 2e 30 30 f7", "Mackie version reply V3.00"),
        ("f0 00 00 66 15 00 f7", "SysEx, 7 bytes"),
    ],
)
def test_mackie_port_names(data, text):
    assert names.describe_mackie(bytes.fromhex(data)) == text


# Settings -----------------------------------------------------------------------------------


def test_settings_from_the_built_in_text(defaults):
    assert defaults.port_name == "Mikro MK2 (zembrad)"
    assert defaults.mackie_port_name == "Mikro MK2 (zembrad) Control"
    assert (defaults.channel, defaults.base_note, defaults.encoder_cc) == (1, 36, 14)
    assert defaults.button_ccs["play"] == 24 and len(defaults.button_ccs) == 29
    assert defaults.pad_note(1) == 36 and defaults.pad_note(16) == 51


def test_settings_with_logic_off_and_a_high_base_note(default_text):
    text = default_text.replace("enabled = true", "enabled = false").replace("base_note = 36", "base_note = 120")
    parsed = settings.parse(text, "mine.toml")
    assert parsed.mackie_port_name is None
    assert parsed.source == "mine.toml"
    assert parsed.pad_note(8) == 127 and parsed.pad_note(9) == 0  # the driver's notes wrap in 7 bits


@pytest.mark.parametrize(
    "text",
    ["[midi\nport_name = 1", "[midi]\nport_name = 'x'\nchannel = 1\n", "midi = 3\n"],
    ids=["syntax", "missing tables", "wrong type"],
)
def test_settings_errors(text):
    with pytest.raises(settings.SettingsError):
        settings.parse(text, "bad.toml")


@pytest.mark.parametrize(
    "on, full, curve",
    [(200, 3300, 2.5), (1000, 2000, 1.0), (50, 4000, 0.5)],
)
def test_strike_pressures_give_a_middle_and_a_top_velocity(defaults, on, full, curve):
    custom = settings.Settings(**{**vars(defaults), "on_threshold": on, "full_scale": full, "velocity_curve": curve})
    medium, hard = settings.strike_pressures(custom)
    assert 60 <= expected_velocity(medium, on, full, curve) <= 68
    assert expected_velocity(hard, on, full, curve) == 127


def test_hard_strike_stays_within_twelve_bits(defaults):
    custom = settings.Settings(**{**vars(defaults), "full_scale": 9000})
    assert settings.strike_pressures(custom)[1] == 4095


# Strike timing ------------------------------------------------------------------------------


MEDIUM, HARD = 2550, 4095


def run_clock(performer, until, step=0.01, start=0.0, actions=None):
    """Ticks the performer from `start` to `until`; returns (time, op) for every op."""
    sent = []
    now = start
    actions = dict(actions or {})
    while now <= until + 1e-9:
        for at in [t for t in actions if t <= now + 1e-9]:
            actions.pop(at)(now)
        sent += [(round(now, 3), op) for op in performer.tick(now)]
        now += step
    return sent


def pad_track(sent, pad):
    """The pressures one pad was sent, one entry per scan, with the time of each."""
    slot = pad_to_slot(pad)
    track = []
    for at, op in sent:
        if op[0] == "pads":
            _, frame, reports = op
            track += [(at, frame[slot])] * (2 * reports)
    return track


@pytest.mark.parametrize("attack", [0, 8, 255])
def test_a_strike_is_held_long_enough_for_the_driver_then_let_go(attack):
    performer = Performer((MEDIUM, HARD), attack_scans=attack)
    performer.strike(5, keys.MEDIUM, 0.0)
    sent = run_clock(performer, 3.0)
    track = pad_track(sent, 5)
    down = [at for at, p in track if p == MEDIUM]
    assert len(down) >= attack + 2, "the driver would never decide the strike"
    assert max(down) - min(down) >= performer.strike_hold - 0.011
    assert [p for _, p in track] == [MEDIUM] * len(down) + [0] * (len(track) - len(down))
    assert 1 <= len(track) - len(down) <= 2 * performer.reports_per_tick  # let go once, then quiet
    assert performer.pads_down() == {} and performer.next_deadline(3.0) is None


def test_striking_a_pad_that_is_down_lets_it_up_first():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    performer.strike(1, keys.MEDIUM, 0.0)
    sent = run_clock(performer, 1.0, actions={0.05: lambda now: performer.strike(1, keys.HARD, now)})
    pressures = [p for _, p in pad_track(sent, 1)]
    changes = [p for k, p in enumerate(pressures) if k == 0 or p != pressures[k - 1]]
    assert changes == [MEDIUM, 0, HARD, 0]


def test_strikes_faster_than_the_attack_are_each_played():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    repeats = {0.03 * k: (lambda now: performer.strike(7, keys.MEDIUM, now)) for k in range(10)}  # a held key
    sent = run_clock(performer, 2.0, actions=repeats)
    pressures = [p for _, p in pad_track(sent, 7)]
    runs = [len(list(run)) for p, run in itertools.groupby(pressures) if p]
    assert len(runs) >= 3 and min(runs) >= performer.min_scans, "a strike was cut before the driver decided it"
    assert pressures[-1] == 0 and performer.pads_down() == {}


def test_strikes_on_two_pads_keep_their_own_times():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    performer.strike(1, keys.MEDIUM, 0.0)
    sent = run_clock(performer, 1.0, actions={0.1: lambda now: performer.strike(16, keys.HARD, now)})
    first = [at for at, p in pad_track(sent, 1) if p]
    second = [at for at, p in pad_track(sent, 16) if p]
    assert max(first) < 0.2 and min(second) >= 0.1 and max(second) >= 0.1 + performer.strike_hold - 0.011


def test_a_latched_pad_stays_down_changes_pressure_and_comes_up_on_its_own_key():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    performer.latch(6, keys.MEDIUM)
    sent = run_clock(performer, 2.0)
    assert {p for _, p in pad_track(sent, 6)} == {MEDIUM}
    assert performer.pads_down() == {6: (keys.MEDIUM, True)}
    performer.latch(6, keys.HARD)  # the other case: harder, without letting go
    sent = run_clock(performer, 2.5, start=2.01)
    assert {p for _, p in pad_track(sent, 6)} == {HARD}
    performer.latch(6, keys.HARD)  # the same case again: let go
    sent = run_clock(performer, 3.0, start=2.51)
    assert [p for _, p in pad_track(sent, 6)] == [0, 0]
    assert performer.pads_down() == {}


def test_leaving_latch_mode_lets_every_latched_pad_go():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    performer.latch(2, keys.MEDIUM)
    performer.latch(3, keys.HARD)
    performer.strike(4, keys.MEDIUM, 0.0)
    run_clock(performer, 0.05)
    performer.release_latched()
    assert set(performer.pads_down()) == {4}
    sent = run_clock(performer, 0.07, start=0.06)
    frame = next(op[1] for _, op in sent if op[0] == "pads")
    assert frame[pad_to_slot(2)] == frame[pad_to_slot(3)] == 0 and frame[pad_to_slot(4)] == MEDIUM


def test_a_button_is_pressed_once_and_released_after_its_hold():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    assert performer.press_button("play", 0.0)
    assert not performer.press_button("play", 0.05)  # a repeated key keeps it down
    sent = run_clock(performer, 1.0)
    releases = [(at, op) for at, op in sent if op[0] == "release"]
    assert len(releases) == 1 and releases[0][1] == ("release", "play")
    assert releases[0][0] >= 0.05 + performer.button_hold - 1e-9
    assert performer.buttons_down() == set()


def test_unplugging_forgets_everything():
    performer = Performer((MEDIUM, HARD), attack_scans=8)
    performer.latch(2, keys.MEDIUM)
    performer.press_button("rec", 0.0)
    performer.reset()
    assert run_clock(performer, 1.0) == []


# The view's composition ---------------------------------------------------------------------


@pytest.mark.parametrize("size", [(layout.MIN_COLS, layout.MIN_ROWS), (200, 60), (320, 100)])
def test_regions_fit_and_do_not_overlap(size):
    cols, rows = size
    cells = {}
    for name, (top, left, height, width) in layout.regions(cols, rows).items():
        assert height >= 1 and width >= 1 and top + height <= rows and left + width <= cols, name
        for r in range(top, top + height):
            for c in range(left, left + width):
                assert (r, c) not in cells, f"{name} overlaps {cells[(r, c)]} at {(r, c)}"
                cells[(r, c)] = name


@pytest.mark.parametrize(
    "size, fits",
    [
        ((layout.MIN_COLS, layout.MIN_ROWS), True),
        ((layout.MIN_COLS - 1, layout.MIN_ROWS), False),
        ((layout.MIN_COLS, layout.MIN_ROWS - 1), False),
        ((80, 24), False),
    ],
)
def test_minimum_size(size, fits):
    assert layout.fits(*size) == fits
    assert any(f"{size[0]} × {size[1]}" in line for line in layout.too_small_message(*size))


@pytest.mark.parametrize("width", [1, 3, 9, 60])
def test_wrapped_lines_fit_and_keep_every_character(width):
    lines = ["Error: no se pudo abrir /un/camino/muy/largo/config.toml", "", "\tCaused by:"]
    pieces = layout.wrap(lines, width)
    assert all(len(piece) <= width for piece in pieces)
    assert "".join(pieces).replace(" ", "") == "".join(line.expandtabs(4) for line in lines).replace(" ", "")


def busy_snapshot(defaults, **changes):
    """A snapshot with something in every part of the view, long lines included."""
    fb = Framebuffer()
    fb.draw_text(3, 23, "C1", 3)
    fields = dict(
        settings=defaults,
        leds=LedState(led_report(buttons={"play": 127, "group": 40}, pads={5: (127, 60, 0), 13: (10, 4, 0)})),
        screen_text=fb.to_ascii(),
        main_log=[bytes.fromhex("902440")] * 300,
        mackie_log=[bytes.fromhex("905e7f"), bytes.fromhex("f000006614010203040506070809101112f7")],
        stderr_lines=["x" * 500, "Maschine Mikro MK2 conectada."],
        pads_down={5: (keys.MEDIUM, True)},
        buttons_down={"play"},
        server_label="private JACK server 'zembrad-play-" + "9" * 40 + "'",
        help=True,
    )
    fields.update(changes)
    return layout.Snapshot(**fields)


def cell_text(spans, row, col):
    for span in spans:
        if span.row == row and span.col <= col < span.col + len(span.text):
            return span, span.text[col - span.col]
    return None, " "


@pytest.mark.parametrize("size", [(layout.MIN_COLS, layout.MIN_ROWS), (250, 70)])
def test_every_span_stays_inside_the_terminal(defaults, size):
    cols, rows = size
    for span in layout.compose(busy_snapshot(defaults), cols, rows):
        assert 0 <= span.row < rows and 0 <= span.col and span.col + len(span.text) <= cols, span


def test_pads_are_labelled_and_coloured_where_they_lie(defaults):
    spans = layout.compose(busy_snapshot(defaults, help=False), layout.MIN_COLS, layout.MIN_ROWS)
    for pad in range(1, 17):
        row, col = layout.pad_cell_origin(pad)
        span, _ = cell_text(spans, row, col)
        assert span.text.split()[:2] == [str(pad), names.note_name(35 + pad)]
        expected = {5: (127, 60, 0), 13: (10, 4, 0)}.get(pad, (0, 0, 0))
        assert span.bg == colours.pad_rgb(expected), f"pad {pad}"
        under, _ = cell_text(spans, row + 1, col)
        assert under.text.startswith(f"[{keys.pad_key(pad)}]")
        assert ("held" in under.text) == (pad == 5)
    # pad 13 top left, pad 1 bottom left, pad 4 bottom right
    assert layout.pad_cell_origin(13) == (min(layout.pad_cell_origin(p) for p in range(1, 17)))
    assert layout.pad_cell_origin(1)[0] == max(layout.pad_cell_origin(p)[0] for p in range(1, 17))
    assert layout.pad_cell_origin(4)[1] == max(layout.pad_cell_origin(p)[1] for p in range(1, 17))


def test_button_lights_and_held_keys(defaults):
    spans = layout.compose(busy_snapshot(defaults, help=False), layout.MIN_COLS, layout.MIN_ROWS)
    by_name = {s.text.strip(): s for s in spans if s.text.strip() in BUTTON_NAMES}
    assert by_name["play"].bg == colours.button_rgb(127)
    assert by_name["group"].bg == colours.button_rgb(40)
    assert by_name["rec"].bg is None
    keys_shown = [s for s in spans if s.text.strip() == "Spc"]
    assert len(keys_shown) == 1 and keys_shown[0].reverse  # play is down
    assert set(by_name) == set(BUTTON_NAMES)


def test_the_screen_is_drawn_verbatim_inside_its_box(defaults):
    snap = busy_snapshot(defaults, help=False)
    spans = layout.compose(snap, layout.MIN_COLS, layout.MIN_ROWS)
    top, left, _, _ = layout.regions(layout.MIN_COLS, layout.MIN_ROWS)["screen"]
    lines = snap.screen_text.split("\n")[:32]
    for k, line in enumerate(lines):
        span, _ = cell_text(spans, top + 1 + k, left)
        assert span.text == "│" + line + "│"


# Polish: wrapping, the unplugged screen, latch mode, the help's name, the demo's words ---------------


def test_driver_messages_wrap_at_word_boundaries():
    line = "Esperando a la Maschine Mikro MK2: hidapi error: no se encontró el dispositivo"
    for width in (14, 20, 33, 50):  # the longest word, indented, fits each
        pieces = layout.wrap([line], width)
        assert all(len(piece) <= width for piece in pieces), (width, pieces)
        # Every word arrives whole, on one piece, in its order.
        assert [word for piece in pieces for word in piece.split()] == line.split(), (width, pieces)
    # A word wider than the room is the one thing cut inside.
    assert layout.wrap(["abrir /un/camino/muy/largo.toml"], 12) == ["abrir", "  /un/camino", "  /muy/largo", "  .toml"]


def test_the_screen_panel_shows_the_controller_unplugged_not_its_last_picture(defaults):
    top, left, _, _ = layout.regions(layout.MIN_COLS, layout.MIN_ROWS)["screen"]
    plugged = busy_snapshot(defaults, help=False)
    last_picture = [line for line in plugged.screen_text.split("\n")[:32] if line.strip()]
    assert last_picture  # the snapshot's screen is not blank

    spans = layout.compose(busy_snapshot(defaults, help=False, plugged=False), layout.MIN_COLS, layout.MIN_ROWS)
    rows = [cell_text(spans, top + 1 + k, left)[0].text for k in range(32)]
    inside = [row[1:-1] for row in rows]
    assert not any(line in row for row in inside for line in last_picture)
    shown = " ".join(" ".join(inside).split())
    assert "The controller is unplugged" in shown and "u plugs it in again" in shown
    assert "unplugged" in cell_text(spans, top, left)[0].text  # the box's label says it too
    assert all(len(row) == layout.SCREEN_COLS + 2 for row in rows)


@pytest.mark.parametrize(
    "down, label",
    [
        (None, "[w] hold"),  # the next press holds it down
        ((keys.MEDIUM, True), "[w]up ⇧+"),  # the same key lets it up, with Shift it goes harder
        ((keys.HARD, True), "[w]- ⇧up"),  # held hard: the plain key is softer, Shift lets it up
    ],
)
def test_latch_mode_says_what_the_next_press_of_a_pad_does(defaults, down, label):
    pad = 9  # key w
    pads_down = {pad: down} if down else {}
    snap = busy_snapshot(defaults, help=False, latch_mode=True, pads_down=pads_down)
    spans = layout.compose(snap, layout.MIN_COLS, layout.MIN_ROWS)
    row, col = layout.pad_cell_origin(pad)
    assert cell_text(spans, row + 1, col)[0].text == label
    assert any(span.text == layout.LATCH_HINT for span in spans)
    # Out of latch mode, the cell keeps its plain form.
    plain = layout.compose(busy_snapshot(defaults, help=False, pads_down=pads_down), layout.MIN_COLS, layout.MIN_ROWS)
    assert cell_text(plain, row + 1, col)[0].text.startswith("[w]")
    assert not any(span.text == layout.LATCH_HINT for span in plain)


def test_play_help_names_itself_scripts_play():
    script = os.path.join(os.environ["ZEMBRAD_SOURCE_DIR"], "scripts", "play")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: scripts/play ")


@pytest.mark.parametrize(
    "environ, found",
    [
        ({"HOME": "home"}, "home/.config/zembrad/config.toml"),
        ({"HOME": "home", "XDG_CONFIG_HOME": "XDG"}, "xdg/zembrad/config.toml"),
        ({"HOME": "home", "XDG_CONFIG_HOME": ""}, "home/.config/zembrad/config.toml"),
        ({"HOME": "home", "XDG_CONFIG_HOME": "xdg"}, "home/.config/zembrad/config.toml"),  # relative: ignored
    ],
)
def test_play_finds_the_configuration_where_the_driver_does(tmp_path, environ, found):
    from zembrad_play import app

    for place in ("home/.config/zembrad", "xdg/zembrad"):
        (tmp_path / place).mkdir(parents=True)
        (tmp_path / place / "config.toml").write_text("")
    environ = {k: (str(tmp_path / v.lower()) if v == "XDG" or k == "HOME" else v) for k, v in environ.items()}
    assert app.user_config_path(environ) == str(tmp_path / found)


@pytest.mark.parametrize(
    "pads, words", [([5], "pad 5"), ([12, 5], "pads 12 and 5"), ([1, 2, 3], "pads 1, 2 and 3"), ([], "no pad")]
)
def test_demo_narration_names_pads_in_words(pads, words):
    import demo

    assert demo.pads_in_words(pads) == words
    assert demo.in_words("button CC", []) == "no button CC"
