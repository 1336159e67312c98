"""A JACK client beside the driver: it records the last messages that each of
the driver's ports sent, and in DAW mode echoes every Note On back to the
driver's main input as feedback, so the pads light without a DAW.

Only Note Ons are echoed: the pad of a sounding note shows the pressed colour
whatever the feedback says, so the echo of its Note Off would darken the pad
the moment it is let go and the echo would never be seen.
"""

import collections
import re

import jack
from zembrad_harness.jack_fixtures import DRIVER_CLIENT, close_client

HISTORY = 200  # messages kept per port


def is_note_on(data):
    return len(data) == 3 and data[0] & 0xF0 == 0x90 and data[2] > 0


class PortMonitor:
    def __init__(self, server_name, name="zembrad-play", driver_client=DRIVER_CLIENT):
        self.driver_client = driver_client
        self.client = jack.Client(name, servername=server_name, no_start_server=True)
        self.logs = {}  # driver port name -> deque of message bytes
        self._inputs = ()  # (driver port name, own input port)
        self._echo = None  # (driver port name whose notes are echoed, own output port)
        self.changes = 0  # grows with every message recorded
        self.server_lost = False
        self.client.set_process_callback(self._process)
        self.client.set_shutdown_callback(self._shutdown)
        self.client.activate()

    def watch(self, port_name):
        """Records what the driver sends on `port_name`."""
        own = self.client.midi_inports.register(f"from {port_name}")
        self.logs[port_name] = collections.deque(maxlen=HISTORY)
        self._inputs = self._inputs + ((port_name, own),)

    def echo(self, port_name):
        """Sends every Note On that arrives from `port_name` back to its input."""
        own = self.client.midi_outports.register(f"echo to {port_name}")
        self._echo = (port_name, own)

    def _process(self, frames):
        echoed = []
        echo = self._echo
        for name, port in self._inputs:
            for _, data in port.incoming_midi_events():
                data = bytes(data)
                self.logs[name].append(data)
                self.changes += 1
                if echo is not None and name == echo[0] and is_note_on(data):
                    echoed.append(data)
        if echo is not None:
            out = echo[1]
            out.clear_buffer()
            for data in echoed:
                out.write_midi_event(0, data)

    def _shutdown(self, status, reason):
        self.server_lost = True

    def messages(self, port_name):
        log = self.logs.get(port_name)
        return list(log) if log is not None else []

    def connect(self):
        """Connects to the driver's ports that exist and are not connected yet.
        Called again from time to time: the driver makes its ports again after
        a lost JACK server comes back.
        Returns True when every connection is in place."""
        if self.server_lost:
            return False
        try:
            done = True
            for name, own in self._inputs:
                theirs = f"{self.driver_client}:{name} out"
                done &= self._connect(own, theirs, theirs, own)
            if self._echo is not None:
                name, own = self._echo
                theirs = f"{self.driver_client}:{name} in"
                done &= self._connect(own, theirs, own, theirs)
            return done
        except jack.JackError:
            return False  # the ports are coming or going; the next round tries again

    def _connect(self, own, theirs, source, destination):
        if not self.client.get_ports(name_pattern="^" + re.escape(theirs) + "$"):
            return False
        if not any(port.name == theirs for port in self.client.get_all_connections(own)):
            self.client.connect(source, destination)
        return True

    def close(self):
        close_client(self.client)

