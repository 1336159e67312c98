"""Black-box tests of the command line: help, the immediate actions, the
argument scan's messages and exit statuses, and the screen preview, checked
pixel by pixel against the layout drawn independently here."""

import os
import pathlib
import signal
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("ZEMBRAD_SOURCE_DIR", pathlib.Path(__file__).resolve().parent.parent))
DEFAULT_CONFIG_FIXTURE = SOURCE_DIR / "zembrad/tests/data/config/default_config.toml"

USAGE = (
    "zembrad: driver de la Maschine Mikro MK2 para macOS\n"
    "\n"
    "Uso:\n"
    "  zembrad on [--config RUTA]    enciende el driver en segundo plano\n"
    "  zembrad off                   lo apaga y libera la controladora para el software de NI\n"
    "  zembrad status                muestra si está encendido y si la controladora está conectada\n"
    "  zembrad run [--config RUTA]   lo ejecuta en primer plano (Ctrl-C para salir)\n"
    "  zembrad preview-ui            muestra en la terminal cómo se ve la pantalla\n"
    "  zembrad --print-default-config\n"
).encode()


def binary():
    path = os.environ.get("ZEMBRAD_BIN")
    if not path:
        pytest.fail("ZEMBRAD_BIN must name the zembrad binary")
    return path


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


def zembrad(home, *args, **kwargs):
    """Runs the binary with a private HOME and none of the switches set."""
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    argv = [binary()] + [a if isinstance(a, bytes) else a.encode() for a in args]
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, env=env, timeout=30, check=False, **kwargs)


def unknown(arg):
    return b"Error: argumento desconocido: " + arg.encode() + b"\n\n" + USAGE + b"\n"


def test_usage_text_is_502_bytes():
    assert len(USAGE) == 502
    assert USAGE.count(b"\n") == 9


@pytest.mark.parametrize(
    "args",
    [
        ["-h"],
        ["help"],
        ["--help"],
        ["run", "--config", "a.toml", "-h"],
        ["--help", "--bogus"],
        ["help", "--config"],
        ["--config", "a.toml", "off", "--help"],
    ],
)
def test_help_prints_exactly_the_usage(home, args):
    result = zembrad(home, *args)
    assert result.returncode == 0
    assert result.stdout == USAGE
    assert result.stderr == b""


@pytest.mark.parametrize("args", [["--print-default-config"], ["status", "--print-default-config", "x"]])
def test_print_default_config_writes_the_built_in_text(home, args):
    result = zembrad(home, *args)
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout == DEFAULT_CONFIG_FIXTURE.read_bytes()
    assert result.stdout.count(b"\n") == 106
    assert result.stdout.endswith(b"\n") and not result.stdout.endswith(b"\n\n")
    assert result.stdout.startswith("# Configuración por defecto de zembrad.\n".encode())


@pytest.mark.parametrize(
    "args, stderr",
    [
        (["--config"], b"Error: --config necesita una ruta\n"),
        (["run", "--config"], b"Error: --config necesita una ruta\n"),
        (["--bogus"], unknown("--bogus")),
        (["--bogus", "--help"], unknown("--bogus")),
        (["-H"], unknown("-H")),
        (["Help"], unknown("Help")),
        (["on", "off"], unknown("off")),
        (["run", "run"], unknown("run")),
        (["--config=a.toml"], unknown("--config=a.toml")),
        ([""], unknown("")),
        (["status", "--config", "a.toml"], b"Error: --config no se usa con `status`\n"),
        (["--config", "a.toml", "off"], b"Error: --config no se usa con `off`\n"),
        (["off", "--config", "a.toml", "x"], unknown("x")),
        # Not UTF-8: a clean report, the bytes shown escaped.
        ([b"\xff"], 'Error: argumento no válido (no es UTF-8): "\\xFF"\n'.encode()),
        (["run", "--config", b"a\xc3.toml"], 'Error: argumento no válido (no es UTF-8): "a\\xC3.toml"\n'.encode()),
    ],
)
def test_scan_failures(home, args, stderr):
    result = zembrad(home, *args)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == stderr


def test_arguments_after_an_immediate_action_are_not_examined(home):
    assert zembrad(home, "--help", b"\xff").stdout == USAGE
    # The --config check waits for the end of the scan, so the preview still runs.
    result = zembrad(home, "status", "--config", "a.toml", "preview-ui")
    assert result.returncode == 0
    assert result.stdout == zembrad(home, "preview-ui").stdout


def test_closed_standard_output_ends_the_process_by_sigpipe(home):
    # Python ignores SIGPIPE and, with restore_signals off, so does the child at
    # start: the binary must restore the default action itself.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = zembrad(home, "preview-ui", stdout=write_end, restore_signals=False)
    finally:
        os.close(write_end)
    assert result.returncode == -signal.SIGPIPE
    assert result.stderr == b""


def test_failed_write_to_standard_output_is_an_error(home):
    with open("/dev/full", "wb") as full:
        result = zembrad(home, "--help", stdout=full)
    assert result.returncode == 1
    assert result.stderr == (
        b"Error: no se pudo escribir en la salida est\xc3\xa1ndar\n\nCaused by:\n"
        b"    No space left on device (os error 28)\n"
    )


# ---- preview-ui ---------------------------------------------------------------

LABELS = ["En reposo", "Tocando un pad", "Tras pulsar un botón"]

# Column bytes of the glyphs that the demo screens use; bit r is row r.
GLYPHS = {
    "#": [0x14, 0x7F, 0x14, 0x7F, 0x14],
    "-": [0x08, 0x08, 0x08, 0x08, 0x08],
    "0": [0x3E, 0x51, 0x49, 0x45, 0x3E],
    "1": [0x00, 0x42, 0x7F, 0x40, 0x00],
    "2": [0x42, 0x61, 0x51, 0x49, 0x46],
    "3": [0x21, 0x41, 0x45, 0x4B, 0x31],
    "A": [0x7E, 0x11, 0x11, 0x11, 0x7E],
    "C": [0x3E, 0x41, 0x41, 0x41, 0x22],
    "D": [0x7F, 0x41, 0x41, 0x22, 0x1C],
    "E": [0x7F, 0x49, 0x49, 0x49, 0x41],
    "H": [0x7F, 0x08, 0x08, 0x08, 0x7F],
    "I": [0x00, 0x41, 0x7F, 0x41, 0x00],
    "K": [0x7F, 0x08, 0x14, 0x22, 0x41],
    "L": [0x7F, 0x40, 0x40, 0x40, 0x40],
    "M": [0x7F, 0x02, 0x0C, 0x02, 0x7F],
    "N": [0x7F, 0x04, 0x08, 0x10, 0x7F],
    "O": [0x3E, 0x41, 0x41, 0x41, 0x3E],
    "P": [0x7F, 0x09, 0x09, 0x09, 0x06],
    "R": [0x7F, 0x09, 0x19, 0x29, 0x46],
    "T": [0x01, 0x01, 0x7F, 0x01, 0x01],
    "V": [0x1F, 0x20, 0x40, 0x20, 0x1F],
    "Y": [0x07, 0x08, 0x70, 0x08, 0x07],
    " ": [0, 0, 0, 0, 0],
}


class Screen:
    """A 128 x 64 picture with the few shapes of the layout."""

    def __init__(self):
        self.px = [[False] * 128 for _ in range(64)]

    def rect(self, x, y, w, h, on):
        for row in range(y, min(y + h, 64)):
            for col in range(x, min(x + w, 128)):
                self.px[row][col] = on

    def rounded_rect(self, x, y, w, h, on):
        self.rect(x + 1, y, w - 2, h, on)
        self.rect(x, y + 1, w, h - 2, on)

    def rounded_frame(self, x, y, w, h, on):
        self.rect(x + 1, y, w - 2, 1, on)
        self.rect(x + 1, y + h - 1, w - 2, 1, on)
        self.rect(x, y + 1, 1, h - 2, on)
        self.rect(x + w - 1, y + 1, 1, h - 2, on)

    def text(self, x, y, text, scale, on):
        for k, char in enumerate(text):
            for i, column in enumerate(GLYPHS[char]):
                for r in range(7):
                    if column >> r & 1:
                        self.rect(x + scale * (6 * k + i), y + scale * r, scale, scale, on)


def reference_screen(status, pressed, pressure, feedback, note, channel):
    s = Screen()
    s.rect(0, 0, 128, 9, True)
    s.text(3, 1, "MIKRO MK2", 1, False)
    ch = f"CH {channel}"
    s.text(125 - (6 * len(ch) - 1), 1, ch, 1, False)
    s.text(3, 13, "NOTE", 1, True)
    s.text(3, 23, note, 3, True)
    s.rounded_frame(3, 47, 72, 6, True)
    s.rect(5, 49, min(68 * max(pressure) // 4095, 68), 2, True)
    s.text(3, 56, status, 1, True)
    for slot in range(16):
        x, y = 81 + 12 * (slot % 4), 14 + 12 * (slot // 4)
        if pressed[slot]:
            s.rounded_rect(x, y, 10, 10, True)
            continue
        s.rounded_frame(x, y, 10, 10, True)
        if feedback[slot]:
            s.rect(x + 4, y + 4, 2, 2, True)
        h = min(8 * pressure[slot] // 4095, 8)
        s.rect(x + 1, y + 9 - h, 8, h, True)
    return s.px


def with_slots(values, default):
    row = [default] * 16
    for slot, value in values.items():
        row[slot] = value
    return row


REFERENCE = [
    reference_screen("READY", with_slots({}, False), with_slots({}, 0), with_slots({}, 0), "--", 1),
    reference_screen(
        "VEL 103", with_slots({13: True}, False), with_slots({13: 3050}, 0), with_slots({0: 100, 5: 100}, 0), "C#1", 1
    ),
    reference_screen("NOTE REPEAT", with_slots({}, False), with_slots({6: 1800}, 0), with_slots({}, 0), "D#2", 10),
]

HALF_BLOCKS = {" ": (False, False), "\u2580": (True, False), "\u2584": (False, True), "\u2588": (True, True)}


def decode_screen(lines):
    """The pixels of 32 lines of half-block characters."""
    assert len(lines) == 32
    px = [[False] * 128 for _ in range(64)]
    for n, line in enumerate(lines):
        assert len(line) == 128, f"line {n} has {len(line)} characters"
        for x, char in enumerate(line):
            assert char in HALF_BLOCKS, f"unexpected character {char!r} in line {n}"
            px[2 * n][x], px[2 * n + 1][x] = HALF_BLOCKS[char]
    return px


@pytest.fixture
def preview(home):
    result = zembrad(home, "preview-ui")
    assert result.returncode == 0
    assert result.stderr == b""
    text = result.stdout.decode("utf-8")
    # Each block: the label and ":", 32 lines of 128 characters, then an empty line.
    blocks = text.split("\n\n")
    assert blocks[-1] == "", "the output ends with the empty line after the last screen"
    assert len(blocks) == 4
    screens = []
    for label, block in zip(LABELS, blocks):
        lines = block.split("\n")
        assert lines[0] == f"{label}:"
        screens.append(decode_screen(lines[1:]))
    # Nothing else was printed: the pieces put back together give the output.
    assert text == "".join(f"{label}:\n{block.split(chr(10), 1)[1]}\n\n" for label, block in zip(LABELS, blocks))
    return screens


def lit(px, x0, y0, w, h):
    return sum(px[y][x] for y in range(y0, y0 + h) for x in range(x0, x0 + w))


def dark_columns_in_title(px, x0):
    return [x for x in range(x0, 128) if not all(px[y][x] for y in range(9))]


def meter_width(px):
    return sum(px[49][x] and px[50][x] for x in range(5, 73))


def test_preview_matches_the_layout_pixel_for_pixel(preview):
    for label, screen, reference in zip(LABELS, preview, REFERENCE):
        for y in range(64):
            assert screen[y] == reference[y], f"{label}: row {y} differs"


def test_preview_idle_screen(preview):
    px = preview[0]
    assert lit(px, 0, 0, 128, 1) == 128 and lit(px, 0, 8, 128, 1) == 128  # title bar rows 0..8
    assert lit(px, 0, 9, 128, 4) == 0
    dark = dark_columns_in_title(px, 60)
    assert (dark[0], dark[-1]) == (102, 123)  # "CH 1"; the last column of "1" is empty
    assert meter_width(px) == 0
    for slot in range(16):
        x, y = 81 + 12 * (slot % 4), 14 + 12 * (slot // 4)
        assert lit(px, x, y, 10, 10) == 32, f"slot {slot}: an empty frame"
        assert lit(px, x + 1, y + 1, 8, 8) == 0


def test_preview_playing_screen(preview):
    px = preview[1]
    assert meter_width(px) == 50
    assert lit(px, 93, 50, 10, 10) == 96  # slot 13 filled, corners cut
    for slot, (x, y) in {0: (81, 14), 5: (93, 26)}.items():
        assert lit(px, x + 1, y + 1, 8, 8) == 4 and lit(px, x + 4, y + 4, 2, 2) == 4, f"slot {slot}: centre dot"


def test_preview_after_button_screen(preview):
    px = preview[2]
    dark = dark_columns_in_title(px, 60)
    assert (dark[0], dark[-1]) == (96, 124)  # "CH 10"
    assert meter_width(px) == 29
    x, y = 105, 26  # slot 6
    assert [lit(px, x + 1, row, 8, 1) for row in range(y + 1, y + 9)] == [0, 0, 0, 0, 0, 8, 8, 8]
