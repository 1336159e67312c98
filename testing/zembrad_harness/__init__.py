"""Test harness for zembrad: a virtual controller, a private JACK server, a
JACK peer that plays the DAW, a runner for the real binary, and what a running
process holds, read from /proc."""

from . import font, midi, procfs, reports, screen
from .controller import Connection, VirtualController
from .driver import Driver, binary_path, config_path, config_with, default_config, library_path, started_drivers
from .jack_fixtures import (
    JackPeer,
    JackServer,
    MidiEvent,
    PipeWireServer,
    libjack_is_pipewire,
    use_safe_pipewire_clients,
)
from .reports import (
    BUTTON_BITS,
    BUTTON_NAMES,
    LedState,
    expected_pressure,
    expected_velocity,
    led_report,
    pad_to_slot,
    slot_to_pad,
)
from .screen import Framebuffer

__all__ = [
    "BUTTON_BITS",
    "BUTTON_NAMES",
    "Connection",
    "Driver",
    "Framebuffer",
    "JackPeer",
    "JackServer",
    "LedState",
    "MidiEvent",
    "PipeWireServer",
    "VirtualController",
    "binary_path",
    "config_path",
    "config_with",
    "default_config",
    "expected_pressure",
    "expected_velocity",
    "font",
    "led_report",
    "library_path",
    "libjack_is_pipewire",
    "midi",
    "pad_to_slot",
    "procfs",
    "reports",
    "screen",
    "slot_to_pad",
    "started_drivers",
    "use_safe_pipewire_clients",
]
