"""What a running process holds, read from /proc: threads, file descriptors,
memory and CPU time; whether it is still alive, and its end."""

import os
import signal
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_state(pid):
    """The process's state letter, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def alive(pid):
    """Running, or stopped: neither gone nor a zombie."""
    return process_state(pid) not in (None, "Z")


def end_process(pid):
    """SIGTERM, then SIGKILL, 5 s each; for processes that are not our children."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not alive(pid):
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 5
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def thread_names(pid):
    names = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8", errors="replace") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended while we looked
    return names


def descriptors(pid):
    """{fd: what it points at} ("socket:[…]", "pipe:[…]", a path, …)."""
    table = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            table[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return table


def descriptor_kind(target):
    """"socket:[123]" -> "socket", "/dev/shm/jack_sem…" -> "jack shm", "/x/zembrad.pid" -> "zembrad.pid"."""
    if ":[" in target:
        return target.split(":[", 1)[0]
    if target.startswith("anon_inode:"):
        return target
    if target.startswith("/dev/shm/jack"):
        return "jack shm"
    return os.path.basename(target.removesuffix(" (deleted)"))


def descriptor_kinds(table):
    """How many descriptors of each kind, e.g. {"socket": 4, "pipe": 5, "jack shm": 8}."""
    kinds = {}
    for target in table.values():
        kind = descriptor_kind(target)
        kinds[kind] = kinds.get(kind, 0) + 1
    return dict(sorted(kinds.items()))


def memory_kib(pid):
    """{"VmRSS": kib, "VmHWM": kib, …} from /proc/<pid>/status."""
    values = {}
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.startswith("Vm") or name.startswith("Rss"):
                parts = rest.split()
                if parts and parts[0].isdigit():
                    values[name] = int(parts[0])
    return values


def cpu_seconds(pid, tid=None):
    """utime + stime of the process (or of one of its threads), in seconds."""
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path, encoding="utf-8", errors="replace") as f:
        fields = f.read().rpartition(")")[2].split()
    # After the command name: state is field 3, utime field 14, stime field 15.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_cpu_seconds(pid):
    """{(tid, name): cpu seconds} for every thread of the process."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8", errors="replace") as f:
                name = f.read().strip()
            result[(int(tid), name)] = cpu_seconds(pid, tid)
        except OSError:
            pass
    return result


def settled(measure, pid, quiet=0.5, timeout=10.0, interval=0.05):
    """measure(pid) once it has kept the same value for `quiet` seconds (or when
    `timeout` runs out, the last value)."""
    deadline = time.monotonic() + timeout
    value = measure(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(interval)
        now = measure(pid)
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return value


def slope(points):
    """Least-squares slope of [(x, y), …]; 0 for fewer than two distinct x."""
    n = len(points)
    if n < 2:
        return 0.0
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / sxx


class MemorySampler:
    """Samples VmRSS and VmHWM of a process every `interval` seconds on a thread of its own."""

    def __init__(self, pid, interval=0.5):
        self.pid = pid
        self.interval = interval
        self.samples = []  # (monotonic time, rss kib, hwm kib)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="memory-sampler", daemon=True)

    def start(self):
        self.sample()
        self._thread.start()
        return self

    def sample(self):
        try:
            values = memory_kib(self.pid)
        except OSError:
            return None
        point = (time.monotonic(), values.get("VmRSS", 0), values.get("VmHWM", 0))
        self.samples.append(point)
        return point

    def _run(self):
        while not self._stop.wait(self.interval):
            if self.sample() is None:
                return

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        self.sample()

    def summary(self, since=None):
        """Start, end and peak RSS, peak HWM, and the RSS slope in KiB per minute
        (over the samples taken at or after `since`, a monotonic time)."""
        points = [p for p in self.samples if since is None or p[0] >= since] or self.samples
        if not points:
            return {}
        t0 = points[0][0]
        return {
            "rss_start": points[0][1],
            "rss_end": points[-1][1],
            "rss_max": max(p[1] for p in points),
            "hwm_end": points[-1][2],
            "slope_kib_per_min": slope([((t - t0) / 60.0, rss) for t, rss, _ in points]),
            "samples": len(points),
        }


def thread_schedstat(pid):
    """{tid: (cpu nanoseconds, times scheduled)} for every thread, from
    /proc/<pid>/task/<tid>/schedstat: exact where utime and stime count 10 ms ticks."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="utf-8") as f:
                ran, _, scheduled = f.read().split()[:3]
            result[int(tid)] = (int(ran), int(scheduled))
        except (OSError, ValueError):
            pass
    return result
