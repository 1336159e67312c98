#!/usr/bin/python3
"""zembrad without the hardware: a short scripted session against the virtual controller.

Run by scripts/demo after it has built the driver. It plays a few pad strikes,
a button, the encoder and some DAW feedback, and after each step prints what
the DAW side received and the controller's screen as text; then it stops the
driver with Ctrl-C (SIGINT) as a user would.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import jack

from zembrad_harness import (
    Driver,
    JackPeer,
    JackServer,
    PipeWireServer,
    VirtualController,
    binary_path,
    libjack_is_pipewire,
    use_safe_pipewire_clients,
)
from zembrad_harness.reports import pad_to_slot, slot_to_pad
from zembrad_play.names import MACKIE_JOG_CC, MACKIE_NOTES, note_name

MAIN_PORT = "Mikro MK2 (zembrad)"
CONTROL_PORT = "Mikro MK2 (zembrad) Control"
DRIVER_CLIENT = "zembrad"


def in_words(noun, items):
    """A list as a sentence says it: ("pad", [12, 5]) -> "pads 12 and 5"."""
    shown = [str(item) for item in items]
    if not shown:
        return f"no {noun}"
    if len(shown) == 1:
        return f"{noun} {shown[0]}"
    return f"{noun}s {', '.join(shown[:-1])} and {shown[-1]}"


def pads_in_words(pads):
    """[5] -> "pad 5"; [12, 5] -> "pads 12 and 5"; [1, 2, 3] -> "pads 1, 2 and 3"."""
    return in_words("pad", pads)


def heading(text):
    print(f"\n\033[1m== {text}\033[0m")


def describe_message(message):
    kind = message[0]
    if kind == "note_on":
        return f"Note On   ch {message[1]:<2} note {message[2]:<3} ({note_name(message[2])}) velocity {message[3]}"
    if kind == "note_off":
        return f"Note Off  ch {message[1]:<2} note {message[2]:<3} ({note_name(message[2])})"
    if kind == "poly_aftertouch":
        return f"Aftertouch ch {message[1]:<2} note {message[2]:<3} pressure {message[3]}"
    if kind == "cc":
        return f"CC        ch {message[1]:<2} number {message[2]:<3} value {message[3]}"
    if kind == "channel_pressure":
        return f"Channel pressure ch {message[1]} value {message[2]}"
    return f"{kind} {message[1:]}"


def describe_mackie(message):
    kind = message[0]
    if kind == "note_on" and message[2] in MACKIE_NOTES:
        action = "pressed" if message[3] else "released"
        return f"Mackie Control: {MACKIE_NOTES[message[2]]} button {action}"
    if kind == "cc" and message[2] == MACKIE_JOG_CC:
        value = message[3]
        steps = value & 0x3F
        return f"Mackie Control: jog wheel {'-' if value & 0x40 else '+'}{steps}"
    return describe_message(message)


class Demo:
    def __init__(self, build_dir, pause, stream=True):
        self.build_dir = os.path.abspath(build_dir)
        self.pause = pause
        self.workdir = tempfile.mkdtemp(prefix="zembrad-demo-")
        self.server = None
        self.own_server = False
        self.driver = None
        self.daw = None
        # As the hardware does, the controller streams its pads all the time.
        self.controller = VirtualController(os.path.join(self.workdir, "mikro.sock"), stream=stream)
        self.seen = {MAIN_PORT: 0, CONTROL_PORT: 0}
        self.lines_shown = (0, 0)

    # Setting up ------------------------------------------------------------------------

    def jack_env(self):
        """Use the JACK server that runs already; otherwise start a private one."""
        if os.environ.get("JACK_DEFAULT_SERVER") is None and self._server_running() and not self._driver_client_exists():
            print("Using the JACK server that is already running: the ports appear in your DAW too.")
            # What libjack (or PipeWire's JACK layer) needs to find that server.
            # Under pw-jack, LD_LIBRARY_PATH leads the driver to PipeWire's libjack (with
            # jackd's it would find no server), and PipeWire's libjack reads its settings
            # from XDG_CONFIG_HOME, since the driver runs with a HOME of its own.
            passed = {
                name: value
                for name, value in os.environ.items()
                if name.startswith(("JACK_", "PIPEWIRE_"))
                or name in ("LD_LIBRARY_PATH", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS")
            }
            if libjack_is_pipewire():
                use_safe_pipewire_clients(os.path.join(self.workdir, "config"))  # the DAW side's only
            return {**passed, "JACK_NO_START_SERVER": "1"}, None
        if libjack_is_pipewire():
            # Started under pw-jack: jackd's clients could not reach this process.
            self.server = PipeWireServer(log_path=os.path.join(self.workdir, "pipewire.log"))
            self.server.start()
            self.own_server = True
            print("Started a private PipeWire daemon (dummy driver); both sides use its JACK layer.")
            return self.server.env, self.server
        self.server = JackServer(log_path=os.path.join(self.workdir, "jackd.log"))
        self.server.start()
        self.own_server = True
        print(f"Started a private JACK server (dummy backend) named {self.server.name!r}.")
        return self.server.env, self.server

    @staticmethod
    def _server_running():
        try:
            probe = jack.Client("zembrad-demo-probe", no_start_server=True)
        except jack.JackOpenError:
            return False
        probe.close()
        return True

    @staticmethod
    def _driver_client_exists():
        probe = jack.Client("zembrad-demo-probe", no_start_server=True)
        try:
            return any(port.name.startswith(DRIVER_CLIENT + ":") for port in probe.get_ports())
        finally:
            probe.close()

    def start(self):
        os.environ["ZEMBRAD_BUILD_DIR"] = self.build_dir
        os.environ.setdefault("ZEMBRAD_BIN", os.path.join(self.build_dir, "zembrad", "zembrad"))
        env, server = self.jack_env()

        heading("Plugging in the virtual Maschine Mikro MK2 and starting `zembrad run`")
        print(f"Driver: {binary_path()}")
        self.controller.plug()
        home = os.path.join(self.workdir, "home")
        self.driver = Driver(home, self.controller, server, events=True, env=env).start()
        self.driver.wait_for_event("ready", timeout=20)
        self.driver.wait_for_event("connected", timeout=20)
        self.controller.wait_for_reader()
        self.show_driver_lines()

        self.daw = JackPeer(server if server else _DefaultServer(), name="zembrad-demo-daw")
        for port in (MAIN_PORT, CONTROL_PORT):
            self.daw.listen(port)
        self.daw.talk(MAIN_PORT)
        print(f"The DAW side listens on {DRIVER_CLIENT}:{MAIN_PORT} out and {DRIVER_CLIENT}:{CONTROL_PORT} out,")
        print(f"and sends feedback to {DRIVER_CLIENT}:{MAIN_PORT} in.")
        self.controller.wait_for_status("READY")
        self.show_screen()

    # Showing -----------------------------------------------------------------------------

    def show_driver_lines(self):
        """Prints the driver's lines written since the last call."""
        stdout, stderr = self.driver.output()
        for line in stderr[self.lines_shown[1] :]:
            print(f"  zembrad (stderr): {line}")
        for line in stdout[self.lines_shown[0] :]:
            print(f"  zembrad (stdout): {line}")
        self.lines_shown = (len(stdout), len(stderr))

    def show_midi(self):
        shown = False
        for port in (MAIN_PORT, CONTROL_PORT):
            events = self.daw.events(port)
            for event in events[self.seen[port] :]:
                describe = describe_mackie if port == CONTROL_PORT else describe_message
                print(f"  DAW got on {port!r:<31} {event.data.hex(' '):<10} {describe(event.message)}")
                shown = True
            self.seen[port] = len(events)
        if not shown:
            print("  DAW got nothing")

    def show_screen(self):
        screen = self.controller.screen_ascii().split("\n")[:-1]
        print("  +" + "-" * 128 + "+")
        for line in screen:
            print("  |" + line + "|")
        print("  +" + "-" * 128 + "+")

    def show_lights(self):
        leds = self.controller.leds
        lit = ", ".join(f"{name} {value}" for name, value in leds.lit_buttons().items()) or "none"
        print(f"  Button lights: {lit}")
        coloured = [f"pad {pad} {colour}" for pad, colour in leds.pads.items() if colour != (10, 4, 0)]
        print(f"  Pads: all idle (10, 4, 0) except {', '.join(coloured)}" if coloured else "  Pads: all idle (10, 4, 0)")

    def step(self, title, action, wait_midi=None, wait_screen=None):
        heading(title)
        action()
        if wait_midi:
            self.daw.wait_for(wait_midi, timeout=5)
        if wait_screen:
            self.controller.wait_for_screen(wait_screen, timeout=5)
        time.sleep(0.1)  # let the last redraw reach the screen
        self.show_midi()
        self.show_screen()
        if self.pause:
            time.sleep(self.pause)

    # The performance ---------------------------------------------------------------------------

    def strike(self, pad, pressure):
        before = len(self.daw.events(MAIN_PORT))

        def note_off_arrived(events):
            mine = [e for e in events if e.port == MAIN_PORT][before:]
            return any(e.message[0] == "note_off" for e in mine)

        note = 36 + pad - 1
        self.step(
            f"Striking pad {pad} with raw pressure {pressure} (note {note}, {note_name(note)})",
            lambda: self.controller.strike(pad, pressure, scans=12),
            wait_midi=note_off_arrived,
            wait_screen=lambda view: view["note"] == note_name(note) and view["status"].startswith("VEL"),
        )

    def play(self):
        self.strike(1, 1750)
        self.strike(6, 3300)
        self.strike(16, 2500)

        self.step(
            "Pressing and releasing GROUP (a CC on the main port)",
            lambda: (self.controller.press("group"), self.controller.release("group")),
            wait_midi=lambda events: sum(e.message[:3] == ("cc", 1, 28) for e in events) >= 2,
            wait_screen=lambda view: view["status"] == "GROUP",
        )
        self.step(
            "Pressing PLAY (taken by the Mackie Control mode: it goes to the Control port)",
            lambda: (self.controller.press("play"), self.controller.release("play")),
            wait_midi=lambda events: any(e.port == CONTROL_PORT for e in events),
            wait_screen=lambda view: view["status"] == "PLAY",
        )
        self.step(
            "Turning the encoder two steps to the right",
            lambda: self.controller.turn(2),
            wait_screen=lambda view: view["status"] == "ENC +2",
        )
        self.step(
            "Turning the encoder one step to the left",
            lambda: self.controller.turn(-1),
            wait_screen=lambda view: view["status"] == "ENC -1",
        )

        def feedback():
            self.daw.note_on(MAIN_PORT, 1, 40, 127)  # pad 5 at full level
            self.daw.note_on(MAIN_PORT, 1, 47, 40)  # pad 12 dimmer
            self.daw.cc(MAIN_PORT, 1, 28, 127)  # lights GROUP

        heading("The DAW sends feedback: Note On 40 (pad 5), Note On 47 velocity 40 (pad 12), CC 28 (GROUP light)")
        feedback()
        self.controller.wait_for_leds(
            lambda leds: leds.pad(5) == (127, 60, 0) and leds.pad(12) == (40, 18, 0) and leds.button("group") == 127
        )
        slots = self.controller.wait_for_screen(
            lambda view: view["pads"][pad_to_slot(5)]["dot"] and view["pads"][pad_to_slot(12)]["dot"]
        )
        self.show_lights()
        dots = [slot_to_pad(slot) for slot, cell in enumerate(slots["pads"]) if cell["dot"]]
        print(f"  The screen's pad map shows a feedback dot on {pads_in_words(dots)}")
        self.show_screen()

    # Stopping ---------------------------------------------------------------------------

    def stop(self):
        """Stops the driver as a user would; returns True when everything ended cleanly."""
        heading("Stopping the driver with Ctrl-C (SIGINT)")
        self.driver.interrupt()
        status = self.driver.wait(15)
        try:
            self.controller.wait_for(
                lambda: self.controller.leds.is_dark() and self.controller.framebuffer.is_blank(), timeout=5
            )
            dark = True
        except AssertionError:
            dark = False
        self.show_driver_lines()
        print(f"  Exit status {status}.")
        if dark:
            print("  The controller's lights are dark and its screen is blank.")
        else:
            print(f"  The controller was left lit: {self.controller.leds!r}")
            self.show_screen()
        notes, ccs = self.daw.hanging(MAIN_PORT)
        if notes or ccs:
            held = (
                in_words("note", sorted(note for _, note in notes)),
                in_words("button CC", sorted(cc for _, cc in ccs)),
            )
            print(f"  Left held on the DAW side: {'; '.join(held)}")
        else:
            print("  No note and no button was left held on the DAW side.")
        return status == 0 and dark and not notes and not ccs

    def close(self):
        if self.driver is not None:
            self.driver.stop()
        if self.daw is not None:
            self.daw.close()
        self.controller.unplug()
        if self.own_server:
            if isinstance(self.server, PipeWireServer):
                self.server.remove()
            else:
                self.server.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


class _DefaultServer:
    """Stands for the JACK server that was already running."""

    name = None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/demo", help="the CMake build directory (default build/demo)")
    parser.add_argument("--pause", type=float, default=0.0, help="seconds to wait after each step")
    parser.add_argument("--no-stream", dest="stream", action="store_false",
                        help="send pad reports only when a pad changes, instead of every 1.33 ms as the hardware does")
    options = parser.parse_args()

    demo = Demo(options.build_dir, options.pause, stream=options.stream)
    try:
        demo.start()
        demo.play()
        clean = demo.stop()
    except (AssertionError, RuntimeError) as error:
        print(f"\nThe demo failed: {error}", file=sys.stderr)
        if demo.driver is not None:
            print(demo.driver.transcript(), file=sys.stderr)
        return 1
    finally:
        demo.close()
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
