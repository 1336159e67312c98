"""Black-box tests of what a Linux desktop expects around the driver: errors that
say what to do (no JACK server, a failed `on`, a configuration that is not
UTF-8), the log's seams and rotation, the XDG folders, and where the background
instance runs."""

import os
import re
import subprocess
import uuid

import pytest

from conftest import SOURCE_DIR
from zembrad_harness import Driver, binary_path
from zembrad_harness.procfs import alive, end_process

HEADER = re.compile(r"=== zembrad en segundo plano: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}, PID (\d+) ===")
STARTED = re.compile(r"zembrad encendido \(PID (\d+)\)\.\n")
NO_CLIENT = "no se pudo crear el cliente CoreMIDI (OSStatus -10839)"
ROTATE_SIZE = 10 * 1024 * 1024


def state_dir(home):
    return os.path.join(home, ".local", "state", "zembrad")


def log_file(home):
    return os.path.join(state_dir(home), "zembrad.log")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def zembrad(request, home, controller):
    """zembrad(*args) runs one command with the test's HOME and the virtual
    controller, and the JACK server when the test asks for one; without one,
    JACK_DEFAULT_SERVER names a server that does not exist. Instances started by
    `on` are ended afterwards."""
    server = request.getfixturevalue("jack_server") if "jack_server" in request.fixturenames else None
    base = Driver(home, controller, server, events=False)
    started = []

    def run(*args, env=None, cwd=None, timeout=30):
        environment = base.environment()
        if server is None:
            environment["JACK_DEFAULT_SERVER"] = f"absent-{uuid.uuid4().hex[:12]}"
        environment.update(env or {})
        result = subprocess.run(
            [binary_path(), *args],
            env=environment,
            cwd=cwd or str(home),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            encoding="utf-8",
            timeout=timeout,
            check=False,
        )
        match = STARTED.match(result.stdout)
        if match:
            started.append(int(match.group(1)))
        return result

    yield run
    for pid in started:
        end_process(pid)


def started_pid(result):
    match = STARTED.match(result.stdout)
    assert match, f"on did not start zembrad: {result!r}"
    return int(match.group(1))


# Errors that say what to do ---------------------------------------------------------------------


def test_run_without_a_jack_server_names_the_server_and_how_to_start_one(zembrad):
    server = f"absent-{uuid.uuid4().hex[:12]}"
    result = zembrad("run", env={"JACK_DEFAULT_SERVER": server})
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "Configuración: configuración incluida"
    # The message stays as it is; the cause under it is new.
    lines = lines[1:]
    assert lines[:4] == [
        f"Error: {NO_CLIENT}",
        "",
        "Caused by:",
        f"    no está en marcha el servidor JACK «{server}» (el que nombra JACK_DEFAULT_SERVER).",
    ]
    hint = "\n".join(lines[4:])
    for what in ("jackd", "pw-jack zembrad run", "pipewire-jack", "/usr/share/doc/pipewire/README.Debian"):
        assert what in hint, (what, result.stderr)


def test_on_without_a_jack_server_shows_the_instances_error_as_the_cause(home, zembrad):
    result = zembrad("on")
    log = log_file(home)
    assert (result.returncode, result.stdout) == (1, "")
    lines = result.stderr.splitlines()
    assert lines[0] == f"Error: zembrad terminó al arrancar (exit status: 1). Revisa {log}"
    assert lines[1:4] == ["", "Caused by:", f"    Error: {NO_CLIENT}"]
    assert "no está en marcha el servidor JACK" in result.stderr
    # What it shows is what the log holds, from this attempt only.
    assert f"Error: {NO_CLIENT}\n" in read(log)


def test_on_with_an_invalid_configuration_shows_that_attempts_error_only(home, zembrad):
    config = os.path.join(home, ".config", "zembrad", "config.toml")
    write(config, "[midi]\nport_name = \"Café\"\n".encode("latin-1"))
    assert zembrad("on").returncode == 1
    write(config, b"[midi]\nchannel = 17\n")
    result = zembrad("on")
    log = log_file(home)
    assert result.returncode == 1
    first, rest = result.stderr.split("\n", 1)
    assert first == f"Error: zembrad terminó al arrancar (exit status: 1). Revisa {log}"
    assert rest.startswith(f"\nCaused by:\n    Error: error en {config}\n")
    assert "UTF-8" not in rest  # the first attempt's error stays in the log only
    assert "UTF-8" in read(log)


def test_configuration_that_is_not_utf8_says_so_with_its_line(home, zembrad):
    config = os.path.join(home, ".config", "zembrad", "config.toml")
    write(config, "# configuración de prueba\n[midi]\nport_name = \"Café\"\n".encode("latin-1"))
    result = zembrad("run")
    assert result.returncode == 1
    assert result.stderr == (
        f"Error: no se pudo leer {config}\n\nCaused by:\n"
        "    el archivo no está en UTF-8: el primer byte no válido (0xf3) está en la línea 1; guárdalo en UTF-8\n"
    )


def test_a_dangling_link_at_the_standard_place_is_an_error_naming_it(home, zembrad):
    config = os.path.join(home, ".config", "zembrad", "config.toml")
    os.makedirs(os.path.dirname(config))
    target = os.path.join(home, "moved-away.toml")
    os.symlink(target, config)
    result = zembrad("run")
    assert result.returncode == 1
    assert result.stderr == (
        f"Error: no se pudo leer {config}\n\nCaused by:\n"
        f"    0: es un enlace simbólico a {target}\n"
        "    1: No such file or directory (os error 2)\n"
    )


def test_on_config_gives_the_real_reason_a_path_cannot_be_resolved(home, zembrad):
    os.symlink("loop.toml", os.path.join(home, "loop.toml"))
    result = zembrad("on", "--config", "loop.toml")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "Error: no se pudo resolver loop.toml\n\nCaused by:\n    Too many levels of symbolic links (os error 40)\n"
    )
    assert not os.path.exists(os.path.join(state_dir(home), "zembrad.pid"))  # nothing started


# The log ------------------------------------------------------------------------------------------


def test_each_background_run_starts_its_part_of_the_log_with_a_dated_line_and_its_pid(
    home, zembrad, jack_server
):
    pids = []
    for _ in range(2):
        result = zembrad("on")
        assert result.returncode == 0, result
        pids.append(started_pid(result))
        assert zembrad("off").returncode == 0
    lines = read(log_file(home)).splitlines()
    headers = [i for i, line in enumerate(lines) if HEADER.fullmatch(line)]
    assert [int(HEADER.fullmatch(lines[i]).group(1)) for i in headers] == pids
    # Each part opens with its header: nothing of the run comes before it.
    assert headers[0] == 0
    for start, end in zip(headers, headers[1:] + [len(lines)]):
        part = lines[start + 1 : end]
        assert part[0] == "Configuración: configuración incluida"
        assert part[-1] == "zembrad terminado."


def test_on_moves_a_log_above_ten_mebibytes_aside_keeping_one_copy(home, zembrad, jack_server):
    log = log_file(home)
    old = log + ".1"
    write(old, b"the copy before\n")
    write(log, b"x" * (ROTATE_SIZE + 1))
    result = zembrad("on")
    assert result.returncode == 0, result
    pid = started_pid(result)
    assert os.path.getsize(old) == ROTATE_SIZE + 1
    assert zembrad("off").returncode == 0
    lines = read(log).splitlines()
    assert HEADER.fullmatch(lines[0]) and int(HEADER.fullmatch(lines[0]).group(1)) == pid
    # At the limit, the log stays as it is.
    write(log, b"y" * ROTATE_SIZE)
    assert zembrad("on").returncode == 0
    assert zembrad("off").returncode == 0
    assert os.path.getsize(old) == ROTATE_SIZE + 1
    assert read(log).startswith("y" * ROTATE_SIZE + "=== zembrad en segundo plano")


def test_a_link_planted_as_the_old_copy_is_refused(home, zembrad, tmp_path):
    log = log_file(home)
    write(log, b"x" * (ROTATE_SIZE + 1))
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    os.symlink(victim, log + ".1")
    result = zembrad("on")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"Error: no se pudo abrir {log}.1\n\nCaused by:\n    no es un archivo regular (es un enlace simbólico)\n"
    )
    assert victim.read_text() == "precious\n"
    assert os.path.getsize(log) == ROTATE_SIZE + 1


# The background instance --------------------------------------------------------------------------


def test_background_instance_runs_in_the_root_folder_with_a_home_resolved_before(home, zembrad, jack_server):
    folder = os.path.join(home, "drive")
    os.makedirs(folder)
    # HOME given relative to the caller's folder: the instance, in "/", still finds
    # the same pid file, so status and off reach it.
    result = zembrad("on", cwd=folder, env={"HOME": ".."})
    assert result.returncode == 0, result
    pid = started_pid(result)
    assert os.readlink(f"/proc/{pid}/cwd") == "/"
    with open(f"/proc/{pid}/environ", "rb") as f:
        environment = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    assert environment[b"HOME"] == str(home).encode()
    assert zembrad("status").stdout.startswith(f"zembrad: encendido (PID {pid})\n")
    assert zembrad("off").returncode == 0


# XDG ------------------------------------------------------------------------------------------------


def test_xdg_folders_name_the_configuration_the_pid_file_and_the_log(home, zembrad, jack_server, tmp_path):
    config_home = tmp_path / "xdg-config"
    state_home = tmp_path / "xdg-state"
    config = config_home / "zembrad" / "config.toml"
    config.parent.mkdir(parents=True)
    config.write_text(read(SOURCE_DIR / "zembrad/tests/data/config/default_config.toml"))
    env = {"XDG_CONFIG_HOME": str(config_home), "XDG_STATE_HOME": str(state_home)}
    log = state_home / "zembrad" / "zembrad.log"

    result = zembrad("on", env=env)
    assert result.returncode == 0, result
    pid = started_pid(result)
    assert result.stdout.endswith(f"Log: {log}\n")
    assert (state_home / "zembrad" / "zembrad.pid").read_text() == str(pid)
    assert f"Configuración: {config}\n" in read(log)
    status = zembrad("status", env=env).stdout
    assert status == f"zembrad: encendido (PID {pid})\nControladora: no conectada\nLog: {log}\n"
    assert zembrad("off", env=env).returncode == 0
    assert not os.path.exists(state_dir(home))


@pytest.mark.parametrize("value", ["", "relative/state"], ids=["empty", "relative"])
def test_empty_or_relative_xdg_folders_are_ignored(home, zembrad, value):
    env = {"XDG_CONFIG_HOME": value, "XDG_STATE_HOME": value}
    result = zembrad("status", env=env)
    assert result.stdout.endswith(f"Log: {log_file(home)}\n")
    assert not os.path.exists(os.path.join(home, "relative"))
