"""MIDI messages as the DAW side sees them, decoded into readable tuples.

Channels are counted 1..16, as the configuration counts them.
"""

_KINDS = {
    0x80: "note_off",
    0x90: "note_on",
    0xA0: "poly_aftertouch",
    0xB0: "cc",
    0xC0: "program",
    0xD0: "channel_pressure",
    0xE0: "pitch_bend",
}


def decode(data):
    """One JACK MIDI event -> a tuple.

    ("note_on", ch, note, vel), ("note_off", ch, note, vel),
    ("poly_aftertouch", ch, note, value), ("cc", ch, number, value),
    ("program", ch, number), ("channel_pressure", ch, value),
    ("pitch_bend", ch, value 0..16383), ("sysex", bytes), or ("other", bytes).
    """
    data = bytes(data)
    if not data:
        return ("other", data)
    status = data[0]
    if status == 0xF0:
        return ("sysex", data)
    kind = _KINDS.get(status & 0xF0)
    channel = (status & 0x0F) + 1
    if kind is None or any(b & 0x80 for b in data[1:]):
        return ("other", data)
    if kind in ("program", "channel_pressure"):
        return (kind, channel, data[1]) if len(data) == 2 else ("other", data)
    if len(data) != 3:
        return ("other", data)
    if kind == "pitch_bend":
        return (kind, channel, data[1] | (data[2] << 7))
    return (kind, channel, data[1], data[2])


def note_on(channel, note, velocity):
    return bytes([0x90 | (channel - 1), note, velocity])


def note_off(channel, note, velocity=0):
    return bytes([0x80 | (channel - 1), note, velocity])


def control_change(channel, number, value):
    return bytes([0xB0 | (channel - 1), number, value])


def hanging(messages, button_ccs=None, ignore_ccs=()):
    """What is left held at the end of a decoded message stream.

    Returns (notes, ccs): the (channel, note) pairs whose last Note On
    (velocity > 0) was never followed by a Note Off or a Note On with
    velocity 0, and the (channel, cc) pairs whose last value was 127 with no
    0 after it. Only CC numbers in button_ccs are checked when it is given;
    ignore_ccs (e.g. the encoder's relative CC, whose 127 means one step left)
    are never checked.
    """
    notes = {}
    ccs = {}
    for message in messages:
        kind = message[0]
        if kind == "note_on" and message[3] > 0:
            notes[(message[1], message[2])] = True
        elif kind in ("note_on", "note_off"):
            notes.pop((message[1], message[2]), None)
        elif kind == "cc":
            channel, number, value = message[1:]
            if number in ignore_ccs or (button_ccs is not None and number not in button_ccs):
                continue
            if value == 127:
                ccs[(channel, number)] = True
            elif value == 0:
                ccs.pop((channel, number), None)
    return sorted(notes), sorted(ccs)
