"""The client connections of a run: what each sent and when, what it received,
and how it ended (an end of file, or a reset), as the test saw it.

Every connection has a small receive buffer, so that a client that stops
reading a large answer soon holds its handler in the send, and TCP_NODELAY,
so that each send leaves at once as one segment: on the loopback the
server's one read then returns a whole number of sends. Sockets are
non-blocking once connected; nothing here ever waits without a limit.
"""

import errno
import math
import select
import socket
import struct
import time

PORT = 6666
RECEIVE_BUFFER = 64 << 10
CONNECT_LIMIT = 5.0
SEND_LIMIT = 5.0
SLOW_READ = 16 << 10  # what a slow reader takes per step

EAGER, SLOW, STOPPED = "reads eagerly", "reads slowly", "has stopped reading"
END_OF_FILE, RESET = "an end of file", "a reset"


class Connection:
    def __init__(self, number, now, step):
        self.number = number
        self.opened_at = now
        self.opened_step = step
        self.sends = []  # (bytes, time, fixture step) for each send
        self.mode = EAGER
        self.paused = None  # how it last stopped reading eagerly, if it ever did
        self.paused_at = None  # when it last stopped reading eagerly
        self.eager_since = now  # when it last began to read eagerly
        self.received = bytearray()
        self.end = None
        self.ended_at = None
        self.ended_step = None
        self.let_go = None  # "closed" or "reset" once the client has let go
        self.queued_at = None  # place in the dispatcher's queue, if it was queued
        self.queued_number = None  # how many were queued before it in the run
        self.handed_at = None  # when the trace showed it handed over from the queue
        self.first_byte_at = None
        self.dispatched = False
        self.ahead = 0  # answers under way when its request went out
        self.rest = b""  # what a partial request has still to send
        self.nul_counted = False  # among the requests with a NUL byte in their path
        self.judged = False  # its end was seen, and found sound
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock.settimeout(CONNECT_LIMIT)
            self.sock.connect(("127.0.0.1", PORT))
            self.sock.setblocking(False)
        except BaseException:
            self.sock.close()
            raise

    def __repr__(self):
        return f"connection {self.number}"

    @property
    def sent(self):
        return [piece for piece, _, _ in self.sends]

    @property
    def first_sent_at(self):
        return self.sends[0][1] if self.sends else None

    @property
    def open(self):
        return self.let_go is None

    @property
    def waiting(self):
        """It sent something, and neither it nor the server has ended it."""
        return self.open and bool(self.sends) and self.end is None

    def read_as(self, mode, now):
        """Reads eagerly, slowly or not at all from now on."""
        if mode == self.mode:
            return
        if mode == EAGER:
            self.eager_since = now
        else:
            self.paused, self.paused_at = mode, now
        self.mode = mode

    def send(self, data, now, step):
        """Sends all of `data`; False when the server has gone from it."""
        self.sends.append((data, now, step))
        self.sock.settimeout(SEND_LIMIT)
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return False
        finally:
            self.sock.setblocking(False)
        return True

    def take(self, most, now, step):
        """Reads what has arrived, at most `most` bytes, without waiting;
        notes the end when it comes. Returns how many bytes came."""
        got = 0
        while self.end is None and got < most:
            try:
                chunk = self.sock.recv(min(65536, most - got))
            except BlockingIOError:
                break
            except ConnectionResetError:
                self._ended(RESET, now, step)
                break
            if not chunk:
                self._ended(END_OF_FILE, now, step)
                break
            if not self.received:
                self.first_byte_at = now
            self.received += chunk
            got += len(chunk)
        return got

    def _ended(self, how, now, step):
        self.end, self.ended_at, self.ended_step = how, now, step

    def close(self):
        self.let_go = "closed"
        self.sock.close()

    def reset(self):
        self.let_go = "reset"
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def describe(self):
        sends = ", ".join(f"{describe_bytes(piece)} at {at:.3f}s" for piece, at, _ in self.sends)
        ended = f"{self.end} at {self.ended_at:.3f}s" if self.end else "no end yet"
        route = ("queued" + (f", handed over at {self.handed_at:.3f}s" if self.handed_at
                             else "") if self.queued_at is not None
                 else "dispatched" if self.dispatched else "not yet dispatched")
        return (f"{self!r} (opened at {self.opened_at:.3f}s, {route}, {self.mode};"
                f" sent {sends or 'nothing'};"
                f" received {describe_bytes(self.received)}; {ended})")


def describe_bytes(data, limit=80):
    data = bytes(data)
    shown = repr(data[:limit])
    return shown if len(data) <= limit else f"{shown}... ({len(data)} bytes)"


def wait_readable(connections, seconds):
    """Sleeps until one of `connections` has something to read, at most
    `seconds`."""
    if not connections:
        time.sleep(max(0.0, seconds))
        return
    poller = select.poll()
    for connection in connections:
        poller.register(connection.sock, select.POLLIN)
    try:
        poller.poll(max(0, math.ceil(seconds * 1000)))  # not 0 for a wait under a millisecond
    except OSError as failure:
        if failure.errno != errno.EINTR:
            raise
