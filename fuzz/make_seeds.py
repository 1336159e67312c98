#!/usr/bin/python3
"""Writes the hand-made seeds of every fuzz target into fuzz/corpus/<target>/seed-*.

The seeds are the cases a reader would start from: real reports, the Mackie
Control handshake, the built-in configuration and its variants, typical command
lines. The fuzzers grow the rest of the corpus from them. Run it again after
changing the input layout of a target; it only rewrites files named seed-*.
"""
import pathlib
import struct

FUZZ = pathlib.Path(__file__).resolve().parent
ROOT = FUZZ.parent
DEFAULT_CONFIG = (ROOT / "zembrad/tests/data/config/default_config.toml").read_text(encoding="utf-8")


def write(target, name, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    directory = FUZZ / "corpus" / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"seed-{name}").write_bytes(bytes(data))


# --- fuzz_input: flags byte, then tagged operations --------------------------

def raw(report):
    return bytes([0, len(report)]) + bytes(report)


def buttons(word, encoder):
    return bytes([1]) + struct.pack("<I", word) + bytes([encoder])


def pads(values, second=None, order=0, coarse=False):
    """A synthesised pad report; values are indexed by slot."""
    frames = [values] + ([second] if second is not None else [])
    tag = 2 | (4 if second is not None else 0) | (8 if coarse else 0)
    out = bytes([tag])
    for frame in frames:
        out += bytes([order])
        for j in range(16):
            slot = ((j + (order >> 4)) % 16) ^ (order & 0x0F)
            out += bytes([frame[slot] >> 4]) if coarse else struct.pack("<H", frame[slot])
    return out


def frame(**slots):
    values = [0] * 16
    for key, value in slots.items():
        values[int(key[1:])] = value
    return values


def pad_report_bytes(*frames):
    out = [0x20]
    for values in frames:
        for slot in range(16):
            word = (slot << 12) | values[slot]
            out += [word & 0xFF, word >> 8]
    return out


RELEASE_ALL = bytes([3])

write("fuzz_input", "button-shift-play", b"\0" + raw([0x01, 0x09, 0, 0, 0, 5]) + raw([0x01, 0x08, 0, 0, 0, 5]))
write("fuzz_input", "encoder-turns",
      b"\0" + buttons(0, 0) + buttons(0, 15) + buttons(0, 0) + buttons(0, 8) + buttons(0, 0) + buttons(0, 9))
write("fuzz_input", "unknown-bits", b"\0" + buttons(1 << 9, 0) + buttons(0, 0) + buttons(0x700, 3) + RELEASE_ALL)
write("fuzz_input", "release-all-buttons", b"\0" + buttons(0x00800004, 2) + RELEASE_ALL + buttons(0x00800004, 2))
strike = pads(frame(s5=250)) + b"".join(pads(frame(s5=2500)) for _ in range(8)) + pads(frame(s5=2500))
write("fuzz_input", "strike-and-release", b"\0" + strike + pads(frame(s5=100)))
write("fuzz_input", "bounce", b"\0" + pads(frame(s0=250)) + pads(frame(s0=100)) + pads(frame(s0=0)))
write("fuzz_input", "window-closes-low", b"\0" + pads(frame(s3=250)) + b"".join(pads(frame(s3=150)) for _ in range(8)))
write("fuzz_input", "hanging-at-disconnect",
      b"\0" + pads(frame(s2=3300, s9=3300, s5=0)) * 9 + pads(frame(s2=3300, s9=3300, s5=3000)) + RELEASE_ALL)
write("fuzz_input", "two-frames-raw",
      b"\0" + raw(pad_report_bytes(frame(s1=4095), frame(s1=4095))) * 10 + raw(pad_report_bytes(frame(), frame())))
write("fuzz_input", "two-frames-shuffled", b"\0" + pads(frame(s7=1000), frame(s7=3000), order=0x5A) * 12)
write("fuzz_input", "odd-reports", b"\0" + raw([]) + raw([0x02, 1, 2, 3]) + raw([0x01, 1, 2]) + raw([0x20] + [0xFF] * 40))
settings = struct.pack("<HHHIBB", 4094, 4093, 4095, struct.unpack("<I", struct.pack("<f", 1.0))[0], 0, 2)
write("fuzz_input", "edge-settings",
      b"\x01" + settings + pads(frame(s0=4095, s15=4094)) + pads(frame(s0=4093, s15=4095)) + pads(frame()))
write("fuzz_input", "coarse-pads", b"\0" + pads(frame(s4=3000), coarse=True) * 10 + pads(frame(), coarse=True))


# --- fuzz_mapper_feedback: configuration byte, then length-prefixed deliveries --

def deliveries(*chunks, config=0):
    out = bytes([config])
    for chunk in chunks:
        out += bytes([len(chunk)]) + bytes(chunk)
    return out


write("fuzz_mapper_feedback", "running-status", deliveries([0x90, 0x24, 0x7F, 0x24, 0x00]))
write("fuzz_mapper_feedback", "split-note", deliveries([0x90, 0x24], [0x7F]))
write("fuzz_mapper_feedback", "channel-6-and-clock", deliveries([0x95, 0x24, 0x40, 0x90, 0xF8, 0x24, 0x7F]))
write("fuzz_mapper_feedback", "sysex-clears-status",
      deliveries([0x90, 0x24, 0x7F, 0xF0, 0x7D, 0x01, 0xF7, 0x24, 0x7F]))
write("fuzz_mapper_feedback", "note-off-and-edges", deliveries([0x80, 0x24, 0x40, 0x90, 0x23, 0x7F, 0x90, 0x34, 0x7F]))
write("fuzz_mapper_feedback", "button-lights", deliveries([0xB0, 0x18, 0x40, 0xB0, 0x63, 0x7F, 0xBF, 0x76, 0x7F]))
write("fuzz_mapper_feedback", "program-change", deliveries([0xC0, 0x05, 0x90, 0x24, 0x01, 0xD0, 0x10, 0xE0, 1, 2]))
write("fuzz_mapper_feedback", "base-0", deliveries([0x90, 0x00, 0x7F, 0x90, 0x0F, 0x7F, 0x90, 0x10, 0x7F], config=1))
write("fuzz_mapper_feedback", "base-112", deliveries([0x90, 0x70, 0x7F, 0x9F, 0x7F, 0x7F], config=2))
write("fuzz_mapper_feedback", "no-buttons", deliveries([0xB0, 0x18, 0x7F], config=3))


# --- fuzz_mackie_feedback: flags byte, then tagged operations -----------------

HEADER = [0xF0, 0x00, 0x00, 0x66, 0x14]


def mackie(*ops, flags=0):
    out = bytes([flags])
    for op in ops:
        out += op
    return out


def fb(*data):
    data = bytes(data)
    assert len(data) < 0x80
    return bytes([len(data)]) + data


def press(bit, shift=False):
    return bytes([0x80 | (0x20 if shift else 0) | bit])


def turn(steps):
    return bytes([0xC0 | (steps & 0x0F)])


PLAY, REC, RESTART, ERASE, MUTE, SOLO, SAMPLING, NAV_LEFT, NAV_RIGHT = 3, 2, 7, 1, 24, 25, 13, 18, 17

write("fuzz_mackie_feedback", "handshake",
      mackie(fb(*HEADER, 0x00, 0xF7), fb(*HEADER, 0x02, *range(11), 0xF7), fb(*HEADER, 0x13, 0x00, 0xF7)))
write("fuzz_mackie_feedback", "split-query", mackie(fb(0xF0, 0x00, 0x00), fb(0x66, 0x14, 0x00, 0xF7)))
write("fuzz_mackie_feedback", "unanswered",
      mackie(fb(0xF0, 0x00, 0x00, 0x66, 0x15, 0x00, 0xF7), fb(*HEADER, 0xF7), fb(*HEADER, 0x20, *range(33), 0xF7)))
write("fuzz_mackie_feedback", "thirteen-unanswered", mackie(*[fb(0xF0, 0x01, n, 0xF7) for n in range(13)]))
write("fuzz_mackie_feedback", "long-sysex", mackie(fb(*HEADER, 0x00, *([0x11] * 120)), fb(*([0x22] * 100), 0xF7)))
write("fuzz_mackie_feedback", "sysex-cut-by-note", mackie(fb(0xF0, 0x00, 0x00, 0x90, 0x5E, 0x7F)))
write("fuzz_mackie_feedback", "transport",
      mackie(fb(0x90, 0x5E, 0x7F), press(PLAY), press(PLAY), fb(0x90, 0x5E, 0x00, 0x80, 0x5E, 0x40), press(PLAY),
             press(PLAY), fb(0x90, 0x5F, 0x01), press(REC), fb(0x90, 0x5F, 0x7F), press(REC), press(REC), press(REC)))
write("fuzz_mackie_feedback", "selected-strip",
      mackie(fb(0x90, 0x1A, 0x7F, 0x90, 0x12, 0x7F), press(MUTE), press(SOLO), press(SAMPLING), press(MUTE),
             fb(0x90, 0x1A, 0x00), press(SOLO), press(SAMPLING), press(NAV_LEFT), press(NAV_LEFT)))
write("fuzz_mackie_feedback", "strip-edges",
      mackie(fb(0x90, 0x18, 0x7F), press(NAV_LEFT), press(NAV_LEFT), fb(0x90, 0x18, 0x00, 0x90, 0x1F, 0x7F),
             press(NAV_RIGHT), press(NAV_RIGHT), fb(0x90, 0x19, 0x7F, 0x90, 0x1C, 0x7F)))
write("fuzz_mackie_feedback", "shift-layer",
      mackie(fb(0x90, 0x5E, 0x7F), press(RESTART, True), press(RESTART), press(RESTART), press(RESTART),
             press(ERASE, True), press(ERASE), press(0, True), press(0)))
write("fuzz_mackie_feedback", "encoder-jog", mackie(turn(3), turn(14), turn(8), turn(9)))
write("fuzz_mackie_feedback", "encoder-cc", mackie(turn(3), turn(14), flags=2))
write("fuzz_mackie_feedback", "debug-lines", mackie(fb(0x90, 0x5E, 0x7F, 0xB0, 0x10, 0x01, 0xE0, 1, 2), flags=1))


# --- fuzz_config_parse: the file text ------------------------------------------

def replaced(old, new, text=DEFAULT_CONFIG):
    assert old in text, old
    return text.replace(old, new, 1)


MINIMAL = """[midi]
port_name = "m"
channel = 16
[pads]
base_note = 112
aftertouch = { channel = {} }
on_threshold = 4095
off_threshold = 4094
attack_scans = 0
full_scale = 4096
velocity_curve = 1
idle_color = [0, 0, 0]
pressed_color = [255, 255, 255]
[encoder]
cc = 127
[buttons]
"""

write("fuzz_config_parse", "default", DEFAULT_CONFIG)
write("fuzz_config_parse", "minimal", MINIMAL)
write("fuzz_config_parse", "minimal-logic",
      MINIMAL + '[logic]\nenabled = true\nport_name = "c"\n[logic.buttons]\nplay = "play"\n'
      '[logic.shift_buttons]\nplay = "stop"\n')
write("fuzz_config_parse", "logic-off-unknown-names",
      replaced("enabled = true", "enabled = false", replaced('f3 = "f3"', 'f3 = "f9"\nbogus = "x"')))
write("fuzz_config_parse", "logic-same-port", replaced('"Mikro MK2 (zembrad) Control"', '"Mikro MK2 (zembrad)"'))
write("fuzz_config_parse", "channel-0", replaced("channel = 1", "channel = 0"))
write("fuzz_config_parse", "channel-300", replaced("channel = 1", "channel = 300"))
write("fuzz_config_parse", "base-113", replaced("base_note = 36", "base_note = 113"))
write("fuzz_config_parse", "thresholds-equal", replaced("off_threshold = 120", "off_threshold = 200"))
write("fuzz_config_parse", "curve-nan", replaced("velocity_curve = 2.5", "velocity_curve = nan"))
write("fuzz_config_parse", "curve-int", replaced("velocity_curve = 2.5", "velocity_curve = 2"))
write("fuzz_config_parse", "cc-twice", replaced("play = 24", "play = 14"))
write("fuzz_config_parse", "cc-128", replaced("mute = 118", "mute = 128"))
write("fuzz_config_parse", "unknown-key", replaced("velocity_curve = 2.5", "velocity = 2.0"))
write("fuzz_config_parse", "short-colour", replaced("idle_color = [10, 4, 0]", "idle_color = [10, 4]"))
write("fuzz_config_parse", "unknown-variant", replaced('aftertouch = "poly"', 'aftertouch = "mono"'))
write("fuzz_config_parse", "record-as-array", replaced("[encoder]\n", "").replace("cc = 14\n", "") + "encoder = [14]\n")
write("fuzz_config_parse", "dotted-and-inline",
      'midi = { port_name = "a", channel = 2, }\npads.base_note = 0\npads.aftertouch = "off"\n'
      'pads.on_threshold = 2\npads.off_threshold = 1\npads.attack_scans = 255\npads.full_scale = 65535\n'
      'pads.velocity_curve = 1e-3\npads.idle_color = [0x7f, 0o17, 0b1]\npads.pressed_color = [1,2,3,]\n'
      'encoder.cc = 0\nbuttons."shift" = 1\nbuttons.\'erase\' = 2\n')
write("fuzz_config_parse", "toml-1.1-strings", replaced('port_name = "Mikro MK2 (zembrad)"',
                                                        'port_name = "Mikro \\e\\x41 \\u00e9 \\U0001F600"'))
write("fuzz_config_parse", "multiline-strings",
      replaced('port_name = "Mikro MK2 (zembrad)"', 'port_name = """\nMikro\\\n   MK2 ""\ncafé"""'))
write("fuzz_config_parse", "missing-buttons", DEFAULT_CONFIG.split("[buttons]")[0])
write("fuzz_config_parse", "crlf-bom", "\ufeff" + MINIMAL.replace("\n", "\r\n"))


# --- fuzz_cli_scan: arguments separated by NUL --------------------------------

def argv(*args):
    return b"\0".join(a if isinstance(a, bytes) else a.encode("utf-8") for a in args)


COMMAND_LINES = {
    "none": [],
    "run": ["run"],
    "on-config": ["on", "--config", "/home/ana/zembrad.toml"],
    "config-run": ["--config", "run"],
    "two-configs": ["run", "--config", "a.toml", "--config", "b.toml"],
    "off-status": ["off", "status"],
    "run-run": ["run", "run"],
    "status-config": ["status", "--config", "x"],
    "config-preview": ["--config", "x", "preview-ui"],
    "config-alone": ["--config"],
    "help-after-unknown": ["bogus", "--help"],
    "unknown-after-help": ["-h", "bogus"],
    "help-word": ["help"],
    "upper-case": ["-H"],
    "print-default": ["--print-default-config"],
    "not-utf8": [b"\xff\xfe"],
    "config-not-utf8": ["--config", b"caf\xe9.toml"],
    "control-chars": ["\x1b[2J", "\x7f"],
    "spanish-path": ["on", "--config", "configuración/año.toml"],
}
for name, args in COMMAND_LINES.items():
    write("fuzz_cli_scan", name, argv(*args))
