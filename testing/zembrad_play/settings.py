"""What the play view needs to know of the driver's configuration: port names,
the channel and base note, the pad settings that decide a strike, and the
button CCs. Read from the same TOML text that the driver reads."""

import dataclasses
import tomllib


class SettingsError(Exception):
    pass


@dataclasses.dataclass
class Settings:
    port_name: str
    channel: int
    base_note: int
    on_threshold: int
    full_scale: int
    velocity_curve: float
    attack_scans: int
    button_ccs: dict
    encoder_cc: int
    mackie_port_name: str | None  # None when [logic] is off
    source: str = "built-in"

    def pad_note(self, pad):
        return (self.base_note + pad - 1) & 0x7F


def parse(text, source="built-in"):
    """Settings from a configuration text; SettingsError when it cannot be read.

    Only what the view needs is looked at: checking the file is the driver's job.
    """
    try:
        document = tomllib.loads(text)
        midi, pads, encoder = document["midi"], document["pads"], document["encoder"]
        logic = document.get("logic", {})
        return Settings(
            port_name=str(midi["port_name"]),
            channel=int(midi["channel"]),
            base_note=int(pads["base_note"]),
            on_threshold=int(pads["on_threshold"]),
            full_scale=int(pads["full_scale"]),
            velocity_curve=float(pads["velocity_curve"]),
            attack_scans=int(pads["attack_scans"]),
            button_ccs={str(name): int(cc) for name, cc in document.get("buttons", {}).items()},
            encoder_cc=int(encoder["cc"]),
            mackie_port_name=str(logic["port_name"]) if logic.get("enabled") else None,
            source=source,
        )
    except tomllib.TOMLDecodeError as error:
        raise SettingsError(f"{source}: {error}") from None
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise SettingsError(f"{source}: missing or wrong value {error}") from None


RAW_MAX = 4095


def strike_pressures(settings):
    """(medium, hard) raw pressures: medium gives the middle of the velocity
    range under the configured curve, hard the top of it (as far as 12 bits reach)."""
    on = min(max(settings.on_threshold, 1), RAW_MAX)
    span = max(settings.full_scale, on + 1) - on
    curve = settings.velocity_curve if settings.velocity_curve > 0 else 1.0
    medium = round(on + span * 0.5 ** (1 / curve))
    hard = min(on + span, RAW_MAX)
    return min(max(medium, on), RAW_MAX), hard
