"""Black-box tests of `off` and `status` against the instance lock's holder: they
name, and signal, only the process that holds the lock, and `off` returns only once
that process has closed its ports, emptied the pid file and let go of the lock."""

import subprocess

import jack

from test_control import HAND_OVER, LockHolder, alive, lock_is_held, pid_file, read, zembrad  # noqa: F401

FINISHED = "zembrad terminado."


def test_a_stale_pid_under_a_held_lock_is_neither_named_nor_signalled(home, zembrad):
    """An instance starting takes the lock while the file still names the one
    before it, whose number the system has since given to an unrelated process."""
    unrelated = subprocess.Popen(["sleep", "60"])
    holder = LockHolder(pid_file(home), content=str(unrelated.pid))
    try:
        result = zembrad("status")
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout.startswith("zembrad: apagado\n")

        result = zembrad("off")
        assert (result.returncode, result.stdout, result.stderr) == (0, "zembrad ya está apagado.\n", "")
        assert unrelated.poll() is None, "off signalled the unrelated process"
        assert holder.process.poll() is None
    finally:
        holder.close()
        unrelated.kill()
        unrelated.wait()


def test_a_holder_that_names_itself_is_named_and_stopped(home, zembrad):
    holder = LockHolder(pid_file(home))
    try:
        assert zembrad("status").stdout.startswith(f"zembrad: encendido (PID {holder.pid})\n")
        result = zembrad("off")
        assert (result.returncode, result.stdout, result.stderr) == (0, HAND_OVER, "")
        assert holder.process.wait(timeout=5) == -15
    finally:
        holder.close()


def test_off_returns_once_the_ports_are_closed_and_the_pid_file_emptied(home, zembrad, driver_factory, jack_server):
    driver = driver_factory()
    driver.wait_for_event("ready")
    watcher = jack.Client("watcher", servername=jack_server.name, no_start_server=True)
    try:
        assert watcher.get_ports("zembrad:"), "the driver's ports are not there"
        assert read(pid_file(home)) == str(driver.pid)

        result = zembrad("off")
        assert (result.returncode, result.stdout, result.stderr) == (0, HAND_OVER, "")
        # All of it before the lock went, so all of it seen as `off` returns.
        assert watcher.get_ports("zembrad:") == []
        assert read(pid_file(home)) == ""
        assert not lock_is_held(pid_file(home))
        driver.wait_for_line(FINISHED, exact=True)
        assert driver.wait() == 0
    finally:
        watcher.close()
