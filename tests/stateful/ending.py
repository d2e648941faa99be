"""How a run of QuarrowMachine (machine.py) ends, and what is checked then:
SIGINT at once, whatever the clients are doing, or every client reads to its
answer's end, a probe request is answered, every client closes, the server's
descriptors come back to their count at start, and SIGINT stops it. Then
the process has exited with status 0, the trace holds the lines of the
orderly stop, one "Accepted" per connection, one "Socket consumed by client
handler" per socket handed over, and every request cut short in it was
reported on standard error.
"""

import sys
import time

import bounds
from clients import EAGER
from drawn import REQUESTS

PROBE = "missing"
SETTLE_LIMIT = 60.0  # a safety net only: every wait below has a bound of its own


def settle_limit(queued):
    """The safety net with room for the queue, which hands one connection on
    per QUEUE_RETRY: a burst that queued a hundred takes nearly a minute to
    drain, each of them within its own bound."""
    return SETTLE_LIMIT + bounds.descriptors_limit(queued)
STOP_LINES = {b"SIGINT handled": 1, b"stop command, stopping dispatcher": 1, b"end of server": 1,
              b"Got command to stop": 2, b"end client handler": 2}


class Ending:
    def teardown(self):
        try:
            # Not after a failed step: the checks below would only hide it.
            if not self.failed and sys.exc_info()[0] is None:
                if self.sigint_at_end:
                    self.stop_at_once()
                else:
                    self.finish_in_order()
                self.check_counts()
        finally:
            self.let_everything_go()

    def finish_in_order(self):
        for connection in self.open_ones():
            connection.read_as(EAGER, self.now())
        if not self.settle(lambda: not any(c.waiting for c in self.open_ones()),
                           settle_limit(len(self.queue))):
            self.fail("answers still under way after the safety net's limit")
        probe = self._open()
        self._send(probe, REQUESTS[PROBE])
        if not self.settle(lambda: not probe.waiting, settle_limit(len(self.queue))):
            self.fail("the probe request was not answered")
        for connection in self.open_ones():
            self._let_go(connection, "close")
        limit = bounds.descriptors_limit(len(self.queue))
        until = self.now() + limit
        while (held := self.server.descriptors()) != self.descriptors_at_start:
            if self.now() > until:
                self.fail(f"{held} descriptors held {limit:.1f}s after every client closed,"
                          f" {self.descriptors_at_start} at start")
            time.sleep(0.01)
            self.read_trace(final=False)
        self.sigint_and_exit()
        counts = self.parser.counts
        for line in (b"Accepted", b"Handled by listener"):
            if counts[line] != len(self.connections):
                self.fail(f"{counts[line]} {line.decode()!r} lines for"
                          f" {len(self.connections)} connections")
        if counts[b"Got command to execute"] != self.order.consumed:
            self.fail(f"{counts[b'Got command to execute']} requests served of"
                      f" {self.order.consumed} sockets taken, all of which had ended")

    def stop_at_once(self):
        self.sigint_and_exit()
        accepted = self.parser.counts[b"Accepted"]
        answered = sum(bool(c.received) for c in self.connections)
        dispatched = self.parser.counts[b"dispatch command"]
        if not answered <= accepted == dispatched <= len(self.connections):
            self.fail(f"{accepted} \"Accepted\" lines, {self.parser.counts[b'dispatch command']}"
                      f" \"dispatch command\" lines, {answered} connections answered of"
                      f" {len(self.connections)}")

    def check_counts(self):
        """Once the process has exited and both its outputs are read."""
        if self.order.consumed != self.order.handed:
            self.fail(f"{self.order.consumed} sockets taken by handlers, of"
                      f" {self.order.handed} the dispatcher handed over")
        if self.order.cut_short() > self.errors.failed_requests:
            self.fail(f"{self.order.cut_short()} requests cut short in the trace, but"
                      f" {self.errors.failed_requests} failures reported")

    def sigint_and_exit(self):
        self.server.sigint(self.now())
        for connection in self.open_ones():
            connection.read_as(EAGER, self.now())
        if not self.settle(lambda: self.server.exit_status() is not None, bounds.EXIT_LIMIT):
            self.fail(f"no exit within {bounds.EXIT_LIMIT}s of SIGINT")
        if not self.settle(lambda: all(c.end or not c.open for c in self.connections), 1.0):
            self.fail("connections still open after the server's exit")
        status = self.server.exit_status()
        if status != 0:
            self.fail(f"exit status {status} after SIGINT")
        if not self.server.trace.wait_closed(1.0) or not self.server.errors.wait_closed(1.0):
            self.fail("the trace's or the errors' pipe is still open after the exit")
        self.read_trace(final=True)
        self.read_errors()
        for line, times in STOP_LINES.items():
            if self.parser.counts[line] != times:
                self.fail(f"{self.parser.counts[line]} {line!r} lines in the orderly stop,"
                          f" not {times}")

