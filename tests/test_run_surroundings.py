"""Black-box tests of `zembrad run` started in poor surroundings: a standard
descriptor closed, and a configuration path that names something other than a
small regular file."""

import os
import resource
import select
import signal
import subprocess
import time

import pytest

from zembrad_harness import Driver, binary_path


def pid_file(home):
    return os.path.join(home, ".local", "state", "zembrad", "zembrad.pid")


def read_until(fd, text, timeout=10.0):
    """Reads from `fd` until `text` has come; returns everything read."""
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"{text!r} did not come within {timeout} s; got {seen!r}"
        readable, _, _ = select.select([fd], [], [], remaining)
        if readable:
            chunk = os.read(fd, 4096)
            assert chunk, f"the stream ended before {text!r}; got {seen!r}"
            seen += chunk
    return seen.decode()


# With a standard descriptor closed at start, the pid file would take its number
# and collect whatever is written to that stream.
@pytest.mark.parametrize(
    "closed, watched, line",
    [
        (2, "stdout", "event:waiting\n"),
        (1, "stderr", "Esperando a la Maschine Mikro MK2"),
    ],
    ids=["stderr", "stdout"],
)
def test_run_with_a_closed_standard_descriptor_keeps_its_pid_file_clean(
    home, controller, jack_server, closed, watched, line
):
    driver = Driver(home, controller, jack_server)
    process = subprocess.Popen(
        driver.command(),
        env=driver.environment(),
        cwd=str(home),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE if watched == "stdout" else None,
        stderr=subprocess.PIPE if watched == "stderr" else None,
        preexec_fn=lambda: os.close(closed),
    )
    try:
        stream = process.stdout if watched == "stdout" else process.stderr
        # The line comes after the pid is written and after the start-up lines.
        read_until(stream.fileno(), line)
        with open(pid_file(home), encoding="utf-8") as f:
            assert f.read() == str(process.pid)

        status = subprocess.run(
            [binary_path(), "status"], env=driver.environment(), capture_output=True, text=True, timeout=30
        )
        assert status.stdout.startswith(f"zembrad: encendido (PID {process.pid})\n"), status

        process.send_signal(signal.SIGTERM)
        assert process.wait(10) == 0
        # Emptied as the lock went, and nothing of the streams went into it.
        with open(pid_file(home), encoding="utf-8") as f:
            assert f.read() == ""
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()
        stream.close()


def limited_memory():
    # Reading a device that never ends would grow without bound: stop it at 1 GiB.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def write_two_mib(path):
    with open(path, "w", encoding="utf-8") as f:
        f.write("#" * (2 << 20))


CONFIG_KINDS = {
    "dev_zero": ("un dispositivo de caracteres", lambda path: os.symlink("/dev/zero", path)),
    "fifo": ("una FIFO", os.mkfifo),
    "two_mib": (None, write_two_mib),
}


@pytest.mark.parametrize("kind", CONFIG_KINDS)
@pytest.mark.parametrize("where", ["named", "home"])
def test_a_configuration_that_is_not_a_small_regular_file_is_refused_at_once(home, where, kind):
    described, make = CONFIG_KINDS[kind]
    if where == "named":
        path = "/dev/zero" if kind == "dev_zero" else os.path.join(home, "config.toml")
        args = ["run", "--config", path]
    else:
        path = os.path.join(home, ".config", "zembrad", "config.toml")
        os.makedirs(os.path.dirname(path))
        args = ["run"]
    if path != "/dev/zero":
        make(path)
    driver = Driver(home, events=False)
    result = subprocess.run(
        [binary_path(), *args],
        env=driver.environment(),
        cwd=str(home),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        encoding="utf-8",
        preexec_fn=limited_memory,
        timeout=10,
    )
    cause = f"no es un archivo regular (es {described})" if described else "es demasiado grande (más de 1 MiB)"
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"Error: no se pudo leer {path}\n\nCaused by:\n    {cause}\n"
    assert not os.path.exists(pid_file(home))
