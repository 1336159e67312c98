"""MIDI messages as the play view names them: notes by name, the main port's
button and encoder CCs by the configured button names, and the Mackie Control
port's messages by the Mackie Control button names."""

from zembrad_harness import midi

NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


def note_name(note):
    """36 is C1, 0 is C-2, 127 is G8, as the controller's screen names them."""
    return f"{NOTE_NAMES[note % 12]}{note // 12 - 2}"


def hex_bytes(data, limit=8):
    shown = " ".join(f"{b:02x}" for b in data[:limit])
    return shown + " …" if len(data) > limit else shown


def relative_steps(value):
    """A relative CC value in two's complement: 1 is one step right, 127 one step left."""
    return value - 128 if value >= 64 else value


def describe_main(data, button_ccs=None, encoder_cc=None):
    """One message of the main port: notes with their names, CCs with the button they stand for."""
    buttons = {cc: name for name, cc in (button_ccs or {}).items()}
    message = midi.decode(data)
    kind = message[0]
    if kind == "note_on":
        _, channel, note, velocity = message
        return f"Note On  ch{channel} {note_name(note)} ({note}) vel {velocity}"
    if kind == "note_off":
        _, channel, note, _ = message
        return f"Note Off ch{channel} {note_name(note)} ({note})"
    if kind == "poly_aftertouch":
        _, channel, note, value = message
        return f"Aftertouch ch{channel} {note_name(note)} ({note}) {value}"
    if kind == "cc":
        _, channel, number, value = message
        if number == encoder_cc:
            return f"CC {number} ch{channel} encoder {relative_steps(value):+d}"
        if number in buttons:
            state = {127: " pressed", 0: " released"}.get(value, "")
            return f"CC {number} ch{channel} {buttons[number]} {value}{state}"
        return f"CC {number} ch{channel} = {value}"
    if kind == "channel_pressure":
        return f"Channel pressure ch{message[1]} {message[2]}"
    if kind == "program":
        return f"Program ch{message[1]} {message[2]}"
    if kind == "pitch_bend":
        return f"Pitch bend ch{message[1]} {message[2]}"
    if kind == "sysex":
        return f"SysEx, {len(data)} bytes"
    return f"? {hex_bytes(data)}"


# The Mackie Control buttons by note, as the published protocol numbers them.
_STRIP_ROWS = (("Rec/Rdy", 0x00), ("Solo", 0x08), ("Mute", 0x10), ("Select", 0x18), ("V-Pot push", 0x20))
MACKIE_NOTES = {base + strip: f"{name} {strip + 1}" for name, base in _STRIP_ROWS for strip in range(8)}
MACKIE_NOTES.update({0x36 + k: f"F{k + 1}" for k in range(8)})
MACKIE_NOTES.update(
    {
        0x28: "Assign Track",
        0x29: "Assign Send",
        0x2A: "Assign Pan",
        0x2B: "Assign Plug-in",
        0x2C: "Assign EQ",
        0x2D: "Assign Instrument",
        0x2E: "Bank Left",
        0x2F: "Bank Right",
        0x30: "Channel Left",
        0x31: "Channel Right",
        0x32: "Flip",
        0x33: "Global View",
        0x34: "Name/Value",
        0x35: "SMPTE/Beats",
        0x46: "Shift",
        0x47: "Option",
        0x48: "Control",
        0x49: "Alt",
        0x50: "Save",
        0x51: "Undo",
        0x52: "Cancel",
        0x53: "Enter",
        0x54: "Marker",
        0x55: "Nudge",
        0x56: "Cycle",
        0x57: "Drop",
        0x58: "Replace",
        0x59: "Click",
        0x5A: "Solo",
        0x5B: "Rewind",
        0x5C: "Fast Forward",
        0x5D: "Stop",
        0x5E: "Play",
        0x5F: "Record",
        0x60: "Cursor Up",
        0x61: "Cursor Down",
        0x62: "Cursor Left",
        0x63: "Cursor Right",
        0x64: "Zoom",
        0x65: "Scrub",
    }
)
MACKIE_JOG_CC = 0x3C
MACKIE_HEADER = bytes([0xF0, 0x00, 0x00, 0x66, 0x14])
MACKIE_SYSEX = {
    0x00: "device query",
    0x01: "host connection query",
    0x02: "host connection reply",
    0x03: "host connection confirmation",
    0x13: "version request",
    0x14: "version reply",
}


def _printable(data):
    return "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in data)


def describe_mackie(data):
    """One message of the Mackie Control port: button presses by name, the jog wheel, the handshake."""
    data = bytes(data)
    message = midi.decode(data)
    kind = message[0]
    if kind == "sysex":
        if data.startswith(MACKIE_HEADER) and len(data) >= 7:
            command = data[5]
            name = MACKIE_SYSEX.get(command, f"command {command:02x}")
            body = data[6:-1] if data.endswith(b"\xf7") else data[6:]
            if command in (0x01, 0x03):
                return f"Mackie {name}, serial {_printable(body[:7])}"
            if command == 0x14:
                return f"Mackie {name} {_printable(body)}"
            return f"Mackie {name}"
        return f"SysEx, {len(data)} bytes"
    if kind in ("note_on", "note_off"):
        _, channel, note, velocity = message
        name = MACKIE_NOTES.get(note, f"note {note}")
        if kind == "note_off" or velocity == 0:
            return f"{name} released"
        return f"{name} pressed" if velocity == 127 else f"{name} vel {velocity}"
    if kind == "cc" and message[2] == MACKIE_JOG_CC:
        value = message[3]
        steps = value & 0x3F
        return f"Jog wheel {'-' if value & 0x40 else '+'}{steps}"
    return describe_main(data)
