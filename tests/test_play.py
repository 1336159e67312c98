"""scripts/play as a person uses it: run under tmux (a private server, a fixed
window size), played with tmux send-keys, read with tmux capture-pane."""

import os
import re
import shlex
import signal
import subprocess
import time

import jack
import pytest
from conftest import MAIN_PORT, SOURCE_DIR

from zembrad_harness import Framebuffer, JackPeer, screen
from zembrad_harness.reports import expected_velocity
from zembrad_play import colours, layout, settings

PLAY = SOURCE_DIR / "scripts" / "play"
DRIVER_BINARY = os.environ.get("ZEMBRAD_BIN", "")
PRESSED, IDLE = (127, 60, 0), (10, 4, 0)

# A direct-colour variant of tmux's own entry, for the 24-bit path.
DIRECT_TERMINFO = r"""zplay-direct|tmux with direct colour,
	colors#0x1000000, pairs#0x10000, RGB,
	setab=\E[%?%p1%{8}%<%t4%p1%d%e48\:2\:\:%p1%{65536}%/%d\:%p1%{256}%/%{255}%&%d\:%p1%{255}%&%d%;m,
	setaf=\E[%?%p1%{8}%<%t3%p1%d%e38\:2\:\:%p1%{65536}%/%d\:%p1%{256}%/%{255}%&%d\:%p1%{255}%&%d%;m,
	use=tmux-256color,
"""


def scale(colour, level):
    return tuple(c * level // 127 for c in colour)


def default_text():
    return subprocess.run([DRIVER_BINARY, "--print-default-config"], capture_output=True, text=True, check=True).stdout


class Tmux:
    """One tmux server of our own, with one window of a fixed size running one command."""

    def __init__(self, workdir, cols=180, rows=50):
        self.workdir = workdir
        self.socket = f"zplay-{os.getpid()}-{os.urandom(3).hex()}"
        self.cols, self.rows = cols, rows
        self.conf = workdir / "tmux.conf"
        # The pane stays after the command ends, so its exit status and last screen can be read.
        self.conf.write_text("set -g remain-on-exit on\nset -g default-terminal tmux-256color\n")

    def tmux(self, *args, check=True, env=None):
        return subprocess.run(
            ["tmux", "-L", self.socket, "-f", str(self.conf), *args],
            capture_output=True,
            text=True,
            check=check,
            timeout=20,
            env=env,
        )

    def start(self, args, env=None, cwd=None, prefix=""):
        """Runs scripts/play with `args`. The terminal's modes are saved before and
        after, and the shell then waits for a line, so the terminal can be looked at
        while it is still alive (tmux hides the cursor of a finished pane)."""
        environment = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_PANE")}
        environment.update(env or {})
        before, after, status = (self.workdir / name for name in ("stty-before", "stty-after", "status"))
        play = " ".join(shlex.quote(str(a)) for a in [PLAY, "--no-build", *args])
        script = f"stty -g > {before}; {prefix}{play}; s=$?; stty -g > {after}; echo $s > {status}; read x; exit $s"
        command = f"sh -c {shlex.quote(script)}"
        size = ["-x", str(self.cols), "-y", str(self.rows)]
        # The server starts here, with this environment, and passes it on to the window.
        self.tmux("new-session", "-d", "-s", "play", *size, "-c", str(cwd or self.workdir), command, env=environment)
        return self

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "play", *keys)

    def text(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "play"] + (["-e"] if escapes else [])
        return self.tmux(*args).stdout

    def lines(self, escapes=False):
        return self.text(escapes).split("\n")

    def pane(self, variable):
        return self.tmux("display-message", "-p", "-t", "play", f"#{{{variable}}}").stdout.strip()

    def wait_for(self, predicate, timeout=20.0, what="the view"):
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            value = predicate(text)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise AssertionError(f"timed out waiting for {what}; the terminal shows:\n{text}")
            time.sleep(0.1)

    def wait_for_text(self, text, timeout=20.0):
        return self.wait_for(lambda shown: text in shown, timeout, repr(text))

    def wait_for_exit(self, timeout=30.0):
        """Waits until scripts/play has ended; returns its exit status."""
        status = self.workdir / "status"
        deadline = time.monotonic() + timeout
        while not status.exists() or not status.read_text().strip():
            if time.monotonic() >= deadline:
                raise AssertionError(f"scripts/play still running after {timeout} s:\n{self.text()}")
            time.sleep(0.1)
        return int(status.read_text())

    def play_pid(self):
        """The Python process of scripts/play (the shell's child)."""
        return children(int(self.pane("pane_pid")))[0]

    def kill(self):
        self.tmux("kill-server", check=False)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except FileNotFoundError:
        return []


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


@pytest.fixture
def tmux_factory(tmp_path, home):
    started = []

    def make(cols=180, rows=50):
        session = Tmux(tmp_path, cols, rows)
        started.append(session)
        return session

    yield make
    for session in started:
        try:
            print(f"terminal at the end:\n{session.text()}")
        except subprocess.SubprocessError:
            pass
        session.kill()


def play_env(home, **extra):
    """No user configuration, and a default JACK server that is not running."""
    return {
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "COLORTERM": "",  # colours as the terminfo entry says, whatever the outer terminal is
        "JACK_DEFAULT_SERVER": f"zplay-none-{os.getpid()}",
        **extra,
    }


def wait_ready(term):
    """The driver has the controller and the view listens to its ports."""
    return term.wait_for(
        lambda text: text if "driver: connected" in text and "not connected yet" not in text else None,
        what="a connected driver",
    )


def cell_colours(line):
    """(character, background) for every column of a line captured with escapes;
    a background is ("256", index), ("rgb", (r, g, b)) or None for the default."""
    cells, background = [], None
    for match in re.finditer(r"\x1b\[([0-9;]*)m|(.)", line):
        if match.group(2) is not None:
            cells.append((match.group(2), background))
            continue
        params = [int(p) if p else 0 for p in match.group(1).split(";")]
        k = 0
        while k < len(params):
            if params[k] in (0, 49):
                background = None
            elif params[k] in (38, 48):
                extended = params[k + 1 : k + 5] if params[k + 1] == 2 else params[k + 1 : k + 3]
                if params[k] == 48:
                    background = ("rgb", tuple(extended[1:])) if extended[0] == 2 else ("256", extended[1])
                k += len(extended)
            elif 40 <= params[k] <= 47:
                background = ("basic", params[k] - 40)
            k += 1
    return cells


def pad_background(term, pad):
    row, col = layout.pad_cell_origin(pad)
    return cell_colours(term.lines(escapes=True)[row])[col][1]


def screen_lines(text):
    """The 32 lines of half blocks inside the view's screen box."""
    top, left, _, _ = layout.SCREEN_BOX
    return [line[left + 1 : left + 129] for line in text.split("\n")[top + 1 : top + 33]]


def preview_idle_screen():
    """The idle screen as `zembrad preview-ui` draws it, line for line."""
    lines = subprocess.run([DRIVER_BINARY, "preview-ui"], capture_output=True, text=True, check=True).stdout
    lines = lines.split("\n")
    first = lines.index("En reposo:") + 1
    return lines[first : first + 32]


def shown_screen(text):
    """The controller's screen read back from the view's half blocks."""
    fb = Framebuffer()
    for k, line in enumerate(screen_lines(text)):
        for x, char in enumerate(line):
            fb.set_pixel(x, 2 * k, char in "▀█")
            fb.set_pixel(x, 2 * k + 1, char in "▄█")
    return screen.describe(fb)


def assert_restored(term, tmp_path):
    assert (tmp_path / "stty-before").read_text() == (tmp_path / "stty-after").read_text(), "terminal modes changed"
    assert term.pane("alternate_on") == "0", "still on the alternate screen"
    assert term.pane("cursor_flag") == "1", "the cursor is hidden"


def test_daw_mode_pad_strike_lights_the_pad_and_the_screen_and_q_quits(tmux_factory, tmp_path, home, jack_server, peer):
    term = tmux_factory().start(["--daw", "--server", jack_server.name], env=play_env(home))
    wait_ready(term)
    # The screen box shows what the driver drew, as the driver itself previews it.
    idle = preview_idle_screen()
    term.wait_for(lambda text: screen_lines(text) == idle, what="the idle screen of preview-ui")
    peer.listen(MAIN_PORT)
    assert f"zembrad:{MAIN_PORT} out / in" in term.text()
    assert pad_background(term, 1) == ("256", colours.nearest_256(colours.pad_rgb(IDLE)))

    term.keys("x")  # pad 1, medium
    medium, _ = settings.strike_pressures(settings.parse(default_text()))
    velocity = expected_velocity(medium)
    peer.wait_for_message(("note_on", 1, 36, velocity))
    peer.wait_for_message(("note_off", 1, 36, 0))
    # The echoed Note On leaves the pad at that level once it is let go.
    lit = ("256", colours.nearest_256(colours.pad_rgb(scale(PRESSED, velocity))))
    term.wait_for(lambda _: pad_background(term, 1) == lit, what=f"pad 1 in {lit}")
    view = term.wait_for(lambda text: (lambda s: s if s["note"] == "C1" else None)(shown_screen(text)), what="C1")
    assert view["status"] == f"VEL {velocity}"
    term.wait_for_text(f"Note On  ch1 C1 (36) vel {velocity}")

    # Buttons, Shift held with Tab, and the encoder, named as Mackie Control names them.
    term.keys("Space")
    term.wait_for_text("Play released")
    term.keys("Tab", "a", "Tab")  # Shift+restart is Cycle
    term.wait_for_text("Cycle released")
    term.keys("Right")
    term.wait_for_text("Jog wheel +1")

    term.keys("u")
    term.wait_for_text("controller: unplugged")
    term.wait_for_text("driver: waiting")
    term.keys("u")
    wait_ready(term)

    term.keys("q")
    assert term.wait_for_exit() == 0
    assert "zembrad run ended with exit status 0." in term.text()
    assert_restored(term, tmp_path)
    peer.assert_nothing_hanging(MAIN_PORT)


def test_own_server_config_and_feedback_from_a_daw_in_24_bit_colour(tmux_factory, tmp_path, home):
    (tmp_path / "terminfo.src").write_text(DIRECT_TERMINFO)
    subprocess.run(["tic", "-x", "-o", str(tmp_path / "terminfo"), str(tmp_path / "terminfo.src")], check=True)
    config = default_text().replace('port_name = "Mikro MK2 (zembrad)"', 'port_name = "Play Test"')
    (tmp_path / "mine.toml").write_text(config.replace("base_note = 36", "base_note = 48"))

    term = tmux_factory().start(
        ["--config", "mine.toml"],  # relative to the directory scripts/play was started in
        env=play_env(home),
        cwd=tmp_path,
        prefix=f"env TERM=zplay-direct TERMINFO={tmp_path / 'terminfo'} ",
    )
    text = wait_ready(term)
    assert "mine.toml" in text and "colours: 24-bit" in text
    assert "zembrad:Play Test out / in" in text
    server = re.search(r"private JACK server '([^']+)'", text).group(1)

    class Running:
        name = server

    daw = JackPeer(Running(), name="user-daw")  # a DAW started by the user after the view
    try:
        daw.listen("Play Test")
        daw.talk("Play Test")
        row, col = layout.pad_cell_origin(4)
        assert term.lines()[row][col : col + 8].split() == ["4", "D#2"]
        term.keys("B")  # pad 4, hard
        daw.wait_for_message(("note_on", 1, 51, 127))
        daw.wait_for_message(("note_off", 1, 51, 0))
        idle = ("rgb", colours.pad_rgb(IDLE))
        term.wait_for(lambda _: pad_background(term, 4) == idle, what="pad 4 idle again (no echo)")

        daw.note_on("Play Test", 1, 51, 100)
        lit = ("rgb", colours.pad_rgb(scale(PRESSED, 100)))
        term.wait_for(lambda _: pad_background(term, 4) == lit, what=f"pad 4 in {lit}")

        # Latch mode: the pad stays down; the other case presses harder (aftertouch); the same case lets go.
        term.keys("l", "s")  # pad 5
        daw.wait_for_message(lambda m: m[:3] == ("note_on", 1, 52))
        term.keys("S")
        daw.wait_for_message(("poly_aftertouch", 1, 52, 127))
        assert ("note_off", 1, 52, 0) not in daw.messages("Play Test")
        term.keys("S")
        daw.wait_for_message(("note_off", 1, 52, 0))
    finally:
        daw.close()

    term.keys("C-c")
    assert term.wait_for_exit() == 0
    assert_restored(term, tmp_path)
    with pytest.raises(jack.JackOpenError):  # the private server is gone with it
        jack.Client("probe", servername=server, no_start_server=True)


def test_a_terminal_too_small_gets_a_message_until_it_grows(tmux_factory, tmp_path, home, jack_server):
    term = tmux_factory(cols=100, rows=30).start(["--server", jack_server.name], env=play_env(home))
    term.wait_for_text(f"needs at least {layout.MIN_COLS} × {layout.MIN_ROWS}")
    assert "100 × 30" in term.text() and "┌─ screen" not in term.text()
    term.tmux("resize-window", "-t", "play", "-x", "180", "-y", "50")
    wait_ready(term)
    assert "┌─ screen" in term.text()
    term.keys("q")
    assert term.wait_for_exit() == 0
    assert_restored(term, tmp_path)


@pytest.mark.parametrize("how", ["q", "C-c", "SIGTERM", "SIGHUP"])
def test_every_way_out_stops_the_driver_with_sigint_and_restores_the_terminal(
    tmux_factory, tmp_path, home, jack_server, how
):
    env = play_env(home, LD_LIBRARY_PATH=str(tmp_path / "lib"), XDG_RUNTIME_DIR=str(tmp_path))
    term = tmux_factory().start(["--server", jack_server.name], env=env)
    wait_ready(term)
    play = term.play_pid()
    (driver,) = [pid for pid in children(play) if os.path.basename(command_of(pid)[0]) == b"zembrad"]
    passed = environ_of(driver)
    assert passed[b"LD_LIBRARY_PATH"] == str(tmp_path / "lib").encode()
    assert passed[b"XDG_RUNTIME_DIR"] == str(tmp_path).encode()

    if how.startswith("SIG"):
        os.kill(play, getattr(signal, how))
    else:
        term.keys(how)
    assert term.wait_for_exit() == 0
    text = term.text()
    assert "zembrad: zembrad terminado." in text  # the driver's own last line: it stopped cleanly
    assert "zembrad run ended with exit status 0." in text
    assert not os.path.exists(f"/proc/{driver}")
    assert_restored(term, tmp_path)


def test_the_drivers_errors_and_exit_status_are_shown(tmux_factory, tmp_path, home, jack_server):
    bad = tmp_path / "bad.toml"
    bad.write_text(default_text().replace("channel = 1", "channel = 99"))
    first = subprocess.run(
        [DRIVER_BINARY, "run", "--config", str(bad)], capture_output=True, text=True, env={"HOME": str(home)}
    )
    assert first.returncode == 1
    error = first.stderr.splitlines()[0]

    term = tmux_factory().start(["--server", jack_server.name, "--config", str(bad)], env=play_env(home))
    term.wait_for_text("driver: ended, exit status 1")
    top, left, _, width = layout.regions(180, 50)["stderr"]
    shown = "".join(line[left : left + width].rstrip() for line in term.lines()[top + 1 : top + 8])
    assert error.replace(" ", "") in shown.replace(" ", "")
    term.keys("q")
    assert term.wait_for_exit() == 1
    assert f"zembrad: {error}" in term.text()
    assert "zembrad run ended with exit status 1." in term.text()
    assert_restored(term, tmp_path)
