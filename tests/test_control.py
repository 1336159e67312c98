"""Black-box tests of background control: `on`, `off`, `status` and the
instance lock, run against the real binary with a private HOME, the virtual
controller and a private JACK server."""

import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import SOURCE_DIR
from zembrad_harness import Driver, binary_path
from zembrad_harness.procfs import alive, end_process

DEFAULT_CONFIG_FIXTURE = SOURCE_DIR / "zembrad/tests/data/config/default_config.toml"

HAND_OVER = "zembrad apagado. La controladora queda libre para el software de Native Instruments.\n"
NOT_CONNECTED = "La controladora no está conectada; se activará sola al enchufarla.\n"
STARTED = re.compile(r"zembrad encendido \(PID (\d+)\)\.\n")


def pid_file(home):
    return os.path.join(home, ".local", "state", "zembrad", "zembrad.pid")


def log_file(home):
    return os.path.join(home, ".local", "state", "zembrad", "zembrad.log")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def lock_is_held(path):
    """Whether some process holds the exclusive lock, asked without taking it for long."""
    try:
        # Non-blocking: a test may have put a FIFO there.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(0.02)


@pytest.fixture
def zembrad(request, home, controller):
    """zembrad(*args) runs one command with the test's HOME and the virtual
    controller, and with the JACK server when the test asks for one (an instance
    started in the background needs it); events off, so that a background instance
    does not stop when its standard input ends. Any instance left running is
    ended afterwards."""
    server = request.getfixturevalue("jack_server") if "jack_server" in request.fixturenames else None
    base = Driver(home, controller, server, events=False)

    def run(*args, env=None, unset=(), cwd=None, timeout=30, **options):
        """options go to subprocess.run, over the defaults (stdout=..., pass_fds=...)."""
        environment = base.environment()
        environment.update(env or {})
        for name in unset:
            environment.pop(name, None)
        settings = dict(
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            encoding="utf-8",
        )
        settings.update(options)
        return subprocess.run(
            [binary_path(), *args],
            env=environment,
            cwd=cwd or str(home),
            timeout=timeout,
            check=False,
            **settings,
        )

    yield run
    path = pid_file(home)
    if lock_is_held(path):
        text = read(path).strip()
        if text.isdigit():
            end_process(int(text))
        print(f"log:\n{read(log_file(home)) if os.path.exists(log_file(home)) else ''}")


def started_pid(result):
    match = STARTED.match(result.stdout)
    assert match, f"on did not start zembrad: {result!r}"
    return int(match.group(1))


class LockHolder:
    """A small process that holds the pid file's lock the way an instance does,
    with any content, optionally deaf to SIGTERM."""

    SCRIPT = r"""
import fcntl, os, signal, sys
path, content, ignore_term = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if ignore_term:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
os.makedirs(os.path.dirname(path), exist_ok=True)
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
os.ftruncate(fd, 0)
os.write(fd, content.replace("{pid}", str(os.getpid())).encode())
print("locked", flush=True)
sys.stdin.read()
"""

    def __init__(self, path, content="{pid}", ignore_sigterm=False):
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.SCRIPT, path, content, "1" if ignore_sigterm else "0"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            encoding="utf-8",
        )
        assert self.process.stdout.readline() == "locked\n"

    @property
    def pid(self):
        return self.process.pid

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def lock_holder(home):
    holders = []

    def hold(content="{pid}", ignore_sigterm=False):
        holder = LockHolder(pid_file(home), content, ignore_sigterm)
        holders.append(holder)
        return holder

    yield hold
    for holder in holders:
        holder.close()


def test_status_with_nothing_running_creates_nothing(home, controller, zembrad):
    result = zembrad("status")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"zembrad: apagado\nControladora: no conectada\nLog: {log_file(home)}\n"
    assert os.listdir(home) == []

    controller.plug()
    result = zembrad("status")
    assert result.stdout == f"zembrad: apagado\nControladora: conectada\nLog: {log_file(home)}\n"
    assert os.listdir(home) == []


def test_on_status_off(home, zembrad, jack_server):
    result = zembrad("on")
    assert (result.returncode, result.stderr) == (0, "")
    pid = started_pid(result)
    assert result.stdout == f"zembrad encendido (PID {pid}).\n{NOT_CONNECTED}Log: {log_file(home)}\n"

    # The instance outlives the command, in a session of its own, holding the lock.
    assert alive(pid)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[1:-1] == [b"run"]
    assert os.getsid(pid) == pid
    assert lock_is_held(pid_file(home))
    assert read(pid_file(home)) == str(pid)
    assert "Configuración: configuración incluida\n" in read(log_file(home))

    result = zembrad("status")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"zembrad: encendido (PID {pid})\nControladora: no conectada\nLog: {log_file(home)}\n"

    result = zembrad("off")
    assert (result.returncode, result.stdout, result.stderr) == (0, HAND_OVER, "")
    assert not lock_is_held(pid_file(home))
    # The lock goes with the pid file's descriptor, a moment before the process
    # itself has finished exiting.
    wait_for(lambda: not alive(pid), timeout=5, what="the instance's end")
    # Emptied before the lock went: the file never names a process that has gone.
    assert read(pid_file(home)) == ""
    assert read(log_file(home)).endswith("zembrad terminado.\n")

    result = zembrad("status")
    assert result.stdout.startswith("zembrad: apagado\n")


def test_on_with_the_controller_plugged_connects_in_the_background(home, controller, zembrad, jack_server):
    controller.plug()
    result = zembrad("on")
    assert result.returncode == 0, result
    pid = started_pid(result)
    assert result.stdout == f"zembrad encendido (PID {pid}).\nLog: {log_file(home)}\n"
    wait_for(lambda: "Maschine Mikro MK2 conectada.\n" in read(log_file(home)), what="connection in the log")
    controller.wait_for_reader()

    result = zembrad("status")
    assert result.stdout == f"zembrad: encendido (PID {pid})\nControladora: conectada\nLog: {log_file(home)}\n"
    assert zembrad("off").stdout == HAND_OVER
    controller.wait_for_no_connection()


def test_log_is_appended_across_instances(home, zembrad, jack_server):
    for _ in range(2):
        assert zembrad("on").returncode == 0
        assert zembrad("off").returncode == 0
    log = read(log_file(home))
    assert log.count("Configuración: configuración incluida\n") == 2
    assert log.count("zembrad terminado.\n") == 2


def test_stale_pid_file_of_a_killed_instance_counts_as_off(home, zembrad, driver_factory, jack_server):
    killed = driver_factory()
    killed.wait_for_event("ready")
    killed.send_signal(signal.SIGKILL)
    killed.wait()
    assert read(pid_file(home)) == str(killed.pid)
    assert not lock_is_held(pid_file(home))

    assert zembrad("status").stdout.startswith("zembrad: apagado\n")
    assert zembrad("off").stdout == "zembrad ya está apagado.\n"

    result = zembrad("on")
    assert result.returncode == 0, result
    pid = started_pid(result)
    assert pid != killed.pid
    assert read(pid_file(home)) == str(pid)


@pytest.mark.parametrize("content", ["", "   \n", "abc", "12abc"], ids=["empty", "blank", "text", "trailing"])
def test_locked_pid_file_without_a_pid_counts_as_not_running(home, zembrad, lock_holder, content):
    holder = lock_holder(content)
    assert zembrad("status").stdout.startswith("zembrad: apagado\n")
    assert zembrad("off").stdout == "zembrad ya está apagado.\n"
    assert alive(holder.pid)

    # `on` starts an instance, which finds the lock taken and bows out at once.
    result = zembrad("on")
    log = log_file(home)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"Error: zembrad terminó al arrancar (exit status: 0). Revisa {log}\n"
    assert "zembrad ya está corriendo; esta instancia no hace nada.\n" in read(log)


def test_on_while_run_holds_the_lock_in_the_foreground(home, zembrad, driver, jack_server):
    driver.wait_for_event("ready")
    result = zembrad("on")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"zembrad ya está encendido (PID {driver.pid}).\n"
    # Nothing was started: not even the log was opened.
    assert not os.path.exists(log_file(home))
    assert read(pid_file(home)) == str(driver.pid)
    assert zembrad("status").stdout.startswith(f"zembrad: encendido (PID {driver.pid})\n")


def test_on_with_an_invalid_configuration_reports_the_early_exit(home, zembrad):
    config = os.path.join(home, ".config", "zembrad", "config.toml")
    os.makedirs(os.path.dirname(config))
    with open(config, "w", encoding="utf-8") as f:
        f.write("[midi]\nchannel = 17\n")

    result = zembrad("on")
    log = log_file(home)
    assert (result.returncode, result.stdout) == (1, "")
    # The line stays; the child's own error report, from the log, is its cause.
    assert result.stderr.startswith(
        f"Error: zembrad terminó al arrancar (exit status: 1). Revisa {log}\n\n"
        f"Caused by:\n    Error: error en {config}\n"
    )
    assert f"Error: error en {config}\n" in read(log)
    assert not lock_is_held(pid_file(home))


def test_on_passes_a_relative_configuration_as_its_resolved_path(home, zembrad, jack_server):
    real = os.path.join(home, "real")
    os.makedirs(real)
    with open(os.path.join(real, "config.toml"), "w", encoding="utf-8") as f:
        f.write(read(DEFAULT_CONFIG_FIXTURE))
    os.symlink(os.path.join("real", "config.toml"), os.path.join(home, "link.toml"))

    result = zembrad("on", "--config", "link.toml", cwd=str(home))
    assert result.returncode == 0, result
    pid = started_pid(result)
    resolved = os.path.realpath(os.path.join(real, "config.toml"))
    assert f"Configuración: {resolved}\n" in read(log_file(home))
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[1:-1] == [b"run", b"--config", resolved.encode()]


def test_on_with_a_missing_configuration_starts_nothing(home, zembrad):
    result = zembrad("on", "--config", "missing.toml")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "Error: no existe missing.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"
    )
    assert not lock_is_held(pid_file(home))
    assert not os.path.exists(pid_file(home))


def test_off_with_nothing_running(home, zembrad):
    result = zembrad("off")
    assert (result.returncode, result.stdout, result.stderr) == (0, "zembrad ya está apagado.\n", "")
    assert os.listdir(home) == []


def test_off_gives_up_on_an_instance_that_ignores_sigterm(home, zembrad, lock_holder):
    holder = lock_holder(ignore_sigterm=True)
    started = time.monotonic()
    result = zembrad("off")
    waited = time.monotonic() - started
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"Error: zembrad (PID {holder.pid}) no se detuvo en 5 segundos\n"
    # It waited the whole time, and sent nothing stronger than SIGTERM.
    assert waited >= 5.0
    assert holder.process.poll() is None
    assert lock_is_held(pid_file(home))


def test_two_runs_started_together_get_one_lock(home, controller, jack_server):
    for round_number in range(50):
        print(f"round {round_number}")
        drivers = [Driver(home, controller, jack_server) for _ in range(2)]
        try:
            for driver in drivers:
                driver.start()
            for driver in drivers:
                driver.wait_for_line("event:", "stdout")
            outcomes = sorted(driver.events()[0] for driver in drivers)
            assert outcomes == ["busy", "ready"], f"round {round_number}"
            loser = next(d for d in drivers if d.events()[0] == "busy")
            winner = next(d for d in drivers if d is not loser)
            assert loser.wait() == 0
            assert "zembrad ya está corriendo; esta instancia no hace nada." in loser.output()[1]
            assert winner.running
            assert read(pid_file(home)) == str(winner.pid)
        finally:
            for driver in drivers:
                driver.stop()


@pytest.mark.parametrize("command", ["on", "off", "status"])
@pytest.mark.parametrize("home_value", [None, ""], ids=["unset", "empty"])
def test_commands_need_home(zembrad, command, home_value):
    if home_value is None:
        result = zembrad(command, unset=("HOME",))
    else:
        result = zembrad(command, env={"HOME": home_value})
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: la variable HOME no está definida\n"


# ---- When the machine misbehaves ----------------------------------------------------

NOT_WRITTEN = (
    "Error: no se pudo escribir en la salida estándar\n\nCaused by:\n    No space left on device (os error 28)\n"
)


@pytest.mark.parametrize("command", ["status", "off", "on"])
def test_commands_fail_when_standard_output_cannot_be_written(home, zembrad, jack_server, command):
    with open("/dev/full", "w", encoding="utf-8") as full:
        result = zembrad(command, stdout=full)
    assert (result.returncode, result.stderr) == (1, NOT_WRITTEN)
    if command == "on":
        # The instance came up all the same; only the report of it was lost.
        assert lock_is_held(pid_file(home))


def not_regular(path, kind):
    return f"Error: no se pudo abrir {path}\n\nCaused by:\n    no es un archivo regular (es {kind})\n"


@pytest.mark.parametrize("command", ["on", "run", "status", "off"])
def test_pid_file_linked_to_a_users_file_is_refused_untouched(home, zembrad, command):
    notes = os.path.join(home, "notes.txt")
    with open(notes, "w", encoding="utf-8") as f:
        f.write("mis notas\n")
    os.makedirs(os.path.dirname(pid_file(home)))
    os.symlink(notes, pid_file(home))

    result = zembrad(command)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == not_regular(pid_file(home), "un enlace simbólico")
    assert read(notes) == "mis notas\n"
    assert not os.path.exists(log_file(home))


@pytest.mark.parametrize("which", ["pid file", "log"])
def test_a_fifo_in_place_of_a_file_never_blocks_on(home, zembrad, which):
    path = pid_file(home) if which == "pid file" else log_file(home)
    os.makedirs(os.path.dirname(path))
    os.mkfifo(path)
    # Nobody ever opens the other end: an open that waited for it would hang here.
    result = zembrad("on", timeout=10)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == not_regular(path, "una FIFO")
    assert not lock_is_held(pid_file(home))


def test_off_never_signals_a_program_whose_locked_pid_file_is_linked_in(home, zembrad, tmp_path):
    other = str(tmp_path / "other" / "app.pid")
    holder = LockHolder(other)
    try:
        os.makedirs(os.path.dirname(pid_file(home)))
        os.symlink(other, pid_file(home))
        for command in ("off", "status"):
            result = zembrad(command)
            assert (result.returncode, result.stdout) == (1, "")
            assert result.stderr == not_regular(pid_file(home), "un enlace simbólico")
        # Told to end by closing its input, it ends normally: no SIGTERM reached it.
        holder.process.stdin.close()
        assert holder.process.wait(10) == 0
        assert read(other) == str(holder.pid)
    finally:
        holder.close()


def test_state_folders_are_private_and_an_open_one_is_tightened(home, zembrad, jack_server):
    result = zembrad("on")
    assert result.returncode == 0, result
    state = os.path.dirname(pid_file(home))
    for folder in (os.path.join(home, ".local"), os.path.dirname(state), state):
        assert os.stat(folder).st_mode & 0o7777 == 0o700, folder
    assert zembrad("off").returncode == 0

    # As an earlier version could leave it under umask 000.
    os.chmod(state, 0o777)
    assert zembrad("status").returncode == 0
    assert os.stat(state).st_mode & 0o7777 == 0o700


def hidden_instances(path):
    """Processes whose command line names `path`, as given or resolved (`on` hands the
    instance a resolved path); each is ended before this returns."""
    names = {path.encode(), os.path.realpath(path).encode()}
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            if entry.isdigit() and any(name in cmdline for name in names):
                found.append(int(entry))
        except OSError:
            pass
    for pid in found:
        end_process(pid)
    return found


def test_on_with_a_fifo_configuration_leaves_no_process(home, zembrad):
    fifo = os.path.join(home, "config.toml")
    os.mkfifo(fifo)
    result = zembrad("on", "--config", fifo, timeout=10)
    # No instance hides anywhere, lock or not.
    assert hidden_instances(fifo) == []
    assert not lock_is_held(pid_file(home))
    log = log_file(home)
    assert (result.returncode, result.stdout) == (1, "")
    child_error = f"Error: no se pudo leer {fifo}\n\nCaused by:\n    no es un archivo regular (es una FIFO)\n"
    # The child's error, from the log, is the cause, its lines indented under it.
    assert result.stderr == (
        f"Error: zembrad terminó al arrancar (exit status: 1). Revisa {log}\n\nCaused by:\n"
        + "".join(f"    {line}\n" for line in child_error.splitlines())
    )
    assert child_error in read(log)


def test_on_with_the_events_switch_set_starts_an_instance_that_keeps_running(home, zembrad, jack_server):
    result = zembrad("on", env={"ZEMBRAD_EVENTS": ""})
    assert result.returncode == 0, result
    pid = started_pid(result)
    with open(f"/proc/{pid}/environ", "rb") as f:
        names = [entry.split(b"=", 1)[0] for entry in f.read().split(b"\0")]
    assert b"ZEMBRAD_EVENTS" not in names
    assert b"HOME" in names
    wait_for(lambda: "Esperando a la Maschine Mikro MK2" in read(log_file(home)), what="waiting in the log")
    assert alive(pid)
    assert "zembrad terminado." not in read(log_file(home))
    assert zembrad("status").stdout.startswith(f"zembrad: encendido (PID {pid})\n")


def test_on_hands_no_descriptor_of_its_caller_to_the_instance(home, zembrad, jack_server):
    # A pipe that the caller reads to its end, like a shell's command substitution.
    marker = os.path.join(home, "marker")
    marker_fd = os.open(marker, os.O_WRONLY | os.O_CREAT, 0o600)
    read_end, write_end = os.pipe()
    try:
        result = zembrad("on", pass_fds=(marker_fd, write_end))
        assert result.returncode == 0, result
        pid = started_pid(result)
        os.close(write_end)
        write_end = None
        readable, _, _ = select.select([read_end], [], [], 5)
        assert readable, "the instance still holds the caller's pipe"
        assert os.read(read_end, 1) == b""
        held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        assert marker not in held
    finally:
        os.close(marker_fd)
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
