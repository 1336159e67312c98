"""The virtual controller's stream, seen from a bare handle: what the hardware
sends while it is plugged in, touched or not, and what a full queue does."""

import os
import socket
import time

from zembrad_harness import VirtualController, pad_to_slot
from zembrad_harness.controller import SCANS_PER_REPORT
from zembrad_harness.reports import PAD_REPORT_ID


def frames_of(report):
    """The pressures by slot of each frame of a pad report."""
    assert report[0] == PAD_REPORT_ID and len(report) == 1 + 32 * SCANS_PER_REPORT, report.hex()
    frames = []
    for k in range(SCANS_PER_REPORT):
        frame = [None] * 16
        for j in range(16):
            word = int.from_bytes(report[1 + 32 * k + 2 * j : 3 + 32 * k + 2 * j], "little")
            frame[word >> 12] = word & 0x0FFF
        frames.append(frame)
    return frames


def open_handle(controller):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(controller.socket_path)
    controller.wait_for(lambda: controller.connections(), what="the handle to be accepted")
    return sock


def read_report(sock, timeout=2.0):
    sock.settimeout(timeout)
    return sock.recv(512)


def test_the_stream_carries_the_current_pressures_untouched_or_not(short_dir):
    with VirtualController(os.path.join(short_dir, "mikro.sock"), stream=True) as controller:
        handle = open_handle(controller)
        handle.send(b"R")  # a reading handle, as the driver's first read says
        controller.wait_for(lambda: controller.reader, what="the reader")
        for _ in range(5):  # untouched: reports keep coming, every pad at zero
            assert frames_of(read_report(handle)) == [[0] * 16] * SCANS_PER_REPORT

        controller.set_pressure(6, 2500)
        deadline = time.monotonic() + 2
        while frames_of(read_report(handle))[0][pad_to_slot(6)] != 2500:
            assert time.monotonic() < deadline
        frames = frames_of(read_report(handle))
        assert frames == [[2500 if slot == pad_to_slot(6) else 0 for slot in range(16)]] * SCANS_PER_REPORT
        sent = controller.first_scan_at_or_above(6, 200, since=0)
        assert sent is not None and controller.first_scan_at_or_above(6, 2600, since=0) is None

        before = controller.scans_sent
        controller.scan(10)  # waits for ten scans to be carried
        assert controller.scans_sent >= before + 10
        handle.close()


def test_a_handle_that_does_not_read_loses_reports_without_stopping_the_stream(short_dir):
    with VirtualController(os.path.join(short_dir, "mikro.sock"), stream=True) as controller:
        silent = open_handle(controller)
        silent.send(b"R")
        controller.wait_for(lambda: controller.counters["stream_dropped"] >= 10, what="reports to be dropped")
        reader = controller.reader
        # About hidraw's 64 reports (the kernel counts a packet's overhead its own way), the rest lost.
        assert 48 <= reader.sent <= 80, reader
        assert reader.dropped >= 10
        # The stream goes on: once the handle reads again, fresh reports arrive.
        queued = reader.sent
        for _ in range(queued):
            read_report(silent)
        controller.wait_for(lambda: reader.sent > queued, what="the stream to go on")
        silent.close()


def test_unplugging_stops_the_stream_and_plugging_starts_it_again(short_dir):
    controller = VirtualController(os.path.join(short_dir, "mikro.sock"), stream=True)
    controller.plug()
    handle = open_handle(controller)
    read_report(handle)
    controller.unplug()
    reports = controller.counters["stream_reports"]
    time.sleep(0.05)
    assert controller.counters["stream_reports"] == reports
    controller.plug()
    controller.wait_for(lambda: controller.counters["stream_reports"] > reports, what="the stream to start again")
    controller.unplug()
    handle.close()
