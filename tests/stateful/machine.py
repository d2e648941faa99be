"""The stateful test: scripts of clients, file changes and a final SIGINT,
drawn by Hypothesis, against the real executable.

Each example starts a server of its own on a fresh fixture tree, runs its
steps, and ends in `teardown`: either SIGINT at once, whatever the clients
are doing (`begin(sigint_at_end=True)`), or every client reads to its
answer's end, a probe request is answered, every client closes, the server's
descriptors come back to their count at start, and SIGINT stops it. After
every step every connection is checked (verdicts.py), every answer that is
due must have ended (bounds.py), the server must be alive, and the trace so
far must be whole lines (trace_lines.py); at the end, the trace holds one
"Accepted" per connection accepted and the lines of the orderly stop, and the
process has exited with status 0.
"""

import shutil
import sys
import time

from hypothesis import strategies as st
from hypothesis.stateful import (Bundle, RuleBasedStateMachine, consumes, initialize, invariant,
                                 multiple, precondition, rule)

import bounds
from answers import HOLDS_FROM, Tree, answers_for, paths_named, reads_of
from clients import EAGER, SLOW, SLOW_READ, STOPPED, Connection, wait_readable
from fixture import MUTABLE, ROOT, STAGING, Fixture
from server import Server
from trace_lines import TraceParser, Vocabulary, shown
from verdicts import judge

REQUESTS = {
    "small": b"GET /small.bin HTTP/1.0\r\n\r\n",
    "medium": b"GET /medium.bin HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "large": b"GET /large.bin HTTP/1.0\r\n\r\n",
    "missing": b"GET /missing.bin HTTP/1.0\r\n\r\n",
    "root": b"GET / HTTP/1.0\r\n\r\n",
    "index": b"GET /withindex/ HTTP/1.0\r\n\r\n",
    "index_without_slash": b"GET /withindex HTTP/1.0\r\n\r\n",
    "no_index": b"GET /noindex/ HTTP/1.0\r\n\r\n",
    "nul_in_name": b"GET /small\x00.bin HTTP/1.0\r\n\r\n",
    "dot_dot": b"GET /noindex/../small.bin HTTP/1.0\r\n\r\n",
    "head": b"HEAD /small.bin HTTP/1.0\r\n\r\n",
    "lower_case_get": b"get /small.bin HTTP/1.0\r\n\r\n",
    "no_marker": b"GET /small.bin\r\n\r\n",
    "bare_line_feeds": b"GET /small.bin HTTP/1.0\n\n",
    "longer_than_a_read": b"GET /" + b"a" * 5000 + b" HTTP/1.0\r\n\r\n",
}
# Which of the sizes of its kind (fixture.MUTABLE) a replacement has.
SIZES = {"same": 0, "smaller": 1, "larger": 2}
# What a truncation keeps of a file of `size` bytes.
KEPT = {"nothing": lambda size: 0, "half": lambda size: size // 2,
        "all but one": lambda size: max(0, size - 1)}
# The requests as drawn: the mapped files twice as often as the rest, since
# an answer that is still under way when its file changes, or whose client
# stops reading it, is where a file answer can fail.
DRAWN = sorted(REQUESTS) + ["large", "medium"]
PROBE = "missing"
MAX_OPEN = 10
TAKE_LIMIT = 0.05
SETTLE_LIMIT = 60.0  # a safety net only: every wait below has a bound of its own
STOP_LINES = {b"SIGINT handled": 1, b"stop command, stopping dispatcher": 1, b"end of server": 1,
              b"Got command to stop": 2, b"end client handler": 2}


class Failure(AssertionError):
    pass


class QuarrowMachine(RuleBasedStateMachine):
    executable = None  # set by stateful_test.py
    examples = 0
    steps = 0
    slowest = 0.0  # seconds, see note_latency

    fresh = Bundle("fresh")  # opened, nothing sent yet
    partial = Bundle("partial")  # the first part of a request sent
    live = Bundle("live")  # not closed by the client
    files = Bundle("files")  # names of files that requests asked for

    def __init__(self):
        super().__init__()
        QuarrowMachine.examples += 1
        self.failed = False
        self.sigint_at_end = False
        self.waited = 0.0
        self.connections = []
        self.holding = False
        self.free_since = 0.0
        self.last_opened_at = 0.0
        self.queue = []
        self.dispatcher_read = 0  # the dispatcher's lines of the trace taken so far
        self.current = None  # the connection the dispatcher's last "dispatch command" was for
        self.trace_data = bytearray()
        shutil.rmtree(ROOT, ignore_errors=True)
        shutil.rmtree(STAGING, ignore_errors=True)
        self.fixture = Fixture()
        self.fixture.create()
        self.tree = Tree(self.fixture)
        self.vocabulary = Vocabulary()
        self.vocabulary.fixture = self.fixture
        self.parser = TraceParser(self.vocabulary)
        self.origin = time.monotonic()
        self.server = Server(self.executable)
        self.descriptors_at_start = self.server.descriptors()

    def now(self):
        return time.monotonic() - self.origin

    # ------------------------------------------------------------ the rules

    @initialize(sigint_at_end=st.booleans())
    def begin(self, sigint_at_end):
        self.sigint_at_end = sigint_at_end

    @precondition(lambda self: sum(c.open for c in self.connections) < MAX_OPEN)
    @rule(targets=(fresh, live))
    def open_connection(self):
        return self._open()

    def _open(self):
        try:
            connection = Connection(len(self.connections), self.now(), self.fixture.step)
        except OSError as failure:
            self.fail(f"connect failed: {failure}")
        self.connections.append(connection)
        self.last_opened_at = connection.opened_at
        # Until the trace shows it taken by a handler or queued (for at most
        # TAKE_LIMIT): so that which handler takes a connection depends on
        # what the handlers do, not on how soon the next step comes, and a
        # script replays alike.
        self.settle(lambda: self.taken(connection), TAKE_LIMIT, look_every=0.001)
        return connection

    def taken(self, connection):
        counts = self.parser.counts
        handed = (counts[b"dispatch command"] - counts[b"All handlers are busy"]
                  + counts[b"Handled undispatched client"])
        return connection.dispatched and (
            connection.queued_at is not None
            or counts[b"Socket consumed by client handler"] >= handed)

    # A whole request, and the rest of a partial one, return the names of the
    # fixture's files that the server may answer it with, for the changes
    # below: a change to a file that no request asks for changes nothing.
    @rule(target=files, connection=consumes(fresh), request=st.sampled_from(DRAWN))
    def send_request(self, connection, request):
        self._send(connection, REQUESTS[request])
        return self.files_of(connection)

    @rule(target=partial, connection=consumes(fresh),
          request=st.sampled_from(sorted(REQUESTS)), cut=st.integers(1, 10_000))
    def send_part(self, connection, request, cut):
        whole = REQUESTS[request]
        at = 1 + (cut - 1) % (len(whole) - 1)
        if not self._send(connection, whole[:at]):
            return multiple()
        connection.rest = whole[at:]
        return connection

    @rule(target=files, connection=consumes(partial))
    def send_rest(self, connection):
        self._send(connection, connection.rest)
        return self.files_of(connection)

    def files_of(self, connection):
        """From the script alone, never from what the server did so far: the
        rules a run can draw must not depend on timing, or Hypothesis could
        not replay it."""
        if not connection.sends:
            return multiple()
        first = connection.sends[0][2]
        names = {answer.inode.name for read in reads_of(connection.sent)
                 for answer in answers_for(read, self.tree, first, self.fixture.step)
                 if answer.inode is not None}
        return multiple(*sorted(names & set(MUTABLE)))

    def _send(self, connection, data):
        if not connection.open:
            return False
        if not connection.sends:
            connection.ahead = sum(c.waiting for c in self.connections)
        connection.send(data, self.now(), self.fixture.step)
        reads = reads_of(connection.sent)
        self.vocabulary.add_reads(reads)
        for read in reads:
            self.vocabulary.paths |= paths_named(read, self.tree)
        return True

    @rule(connection=live)
    def read_slowly(self, connection):
        connection.mode = connection.paused = SLOW

    @rule(connection=live)
    def stop_reading(self, connection):
        connection.mode = connection.paused = STOPPED

    @rule(connection=live)
    def resume_reading(self, connection):
        connection.mode = EAGER

    @rule(connection=consumes(live))
    def close(self, connection):
        if connection.open:
            connection.close()

    @rule(connection=consumes(live))
    def reset(self, connection):
        if connection.open:
            connection.reset()

    # Lets time pass while the clients stay as they are (an idle connection
    # stays idle): past the queue's retry, past a lingering socket's time;
    # only once some client has sent something, since until then nothing of
    # the server's waits on time. A run waits bounds.WAIT_BUDGET in all at
    # most; a wait that would go past it is cut to what is left.
    @precondition(lambda self: self.waited < bounds.WAIT_BUDGET
                  and any(c.open and c.sends for c in self.connections))
    @rule(seconds=st.sampled_from([0.02, 0.1, 0.3, 0.6, 1.1]))
    def wait(self, seconds):
        seconds = min(seconds, bounds.WAIT_BUDGET - self.waited)
        self.waited += seconds
        self.pump(seconds)

    # A file that some request asked for changes under the server: moved
    # over by a new file (as mv does) of one of the sizes of its kind
    # (fixture.MUTABLE), truncated in place, grown in place.
    @rule(name=files, size=st.sampled_from(list(SIZES)))
    def replace(self, name, size):
        self.fixture.replace(name, MUTABLE[name][SIZES[size]])

    @rule(name=files, keep=st.sampled_from(list(KEPT)))
    def truncate(self, name, keep):
        self.fixture.truncate(name, KEPT[keep](self.fixture.current(name).size))

    @rule(name=files, by=st.sampled_from([1, 4096, 100_000]))
    def grow(self, name, by):
        self.fixture.grow(name, by)

    # ------------------------------------------------------- the invariants

    @invariant()
    def sound(self):
        QuarrowMachine.steps += 1
        self.pump(0)

    def pump(self, seconds):
        """Reads every connection as its client reads, and checks everything,
        for `seconds` (once when 0)."""
        until = self.now() + seconds
        while True:
            self.read_connections()
            self.check()
            left = until - self.now()
            if left <= 0:
                return
            wait_readable([c for c in self.connections if c.open and c.end is None
                           and c.mode == EAGER], min(left, 0.02))

    def read_connections(self):
        for connection in self.connections:
            if not connection.open or connection.mode == STOPPED:
                continue
            most = SLOW_READ if connection.mode == SLOW else 64 << 20
            connection.take(most, self.now(), self.fixture.step)

    def check(self):
        now = self.now()
        if self.server.sigint_at is None and not self.server.alive():
            self.fail(f"the server has ended (status {self.server.exit_status()})")
        self.read_trace(final=False)
        expected = {c: self.expected(c) for c in self.connections if c.open and c.sends}
        holders = [c for c, answers in expected.items() if c.waiting and c.mode != EAGER
                   and max(a.length for a in answers) >= HOLDS_FROM]
        if holders:
            self.holding = True
        elif self.holding:
            self.holding, self.free_since = False, now
        for connection in self.connections:
            if not connection.open or connection.judged:
                continue
            verdict = judge(connection, expected.get(connection, []), self.server.sigint_at)
            if verdict:
                self.fail(f"{connection!r}: {verdict}", connection)
            connection.judged = connection.end is not None
            if connection.judged:
                self.note_latency(connection)
            if self.holding or self.server.sigint_at is not None or not connection.waiting \
                    or connection.mode != EAGER:
                continue
            due = bounds.answer_deadline(connection, self.free_since, self.last_opened_at,
                                         self.queue_place(connection))
            if now > due:
                allowed = due - connection.first_sent_at
                self.fail(f"{connection!r}: no end of its answer {allowed:.2f}s"
                          f" after its request (due at {due:.3f}s, now {now:.3f}s)", connection)

    def note_latency(self, connection):
        """The slowest answer of the whole test that no queue or holder
        delayed, for the summary: how near the bounds come."""
        if not connection.sends or self.server.sigint_at is not None:
            return
        if (not connection.dispatched or connection.queued_at is not None or connection.paused
                or self.holding or self.free_since > connection.first_sent_at):
            return
        taken = connection.ended_at - connection.first_sent_at
        QuarrowMachine.slowest = max(QuarrowMachine.slowest, taken)

    def expected(self, connection):
        last = connection.ended_step if connection.end else self.fixture.step
        first = connection.sends[0][2]
        answers = []
        for read in reads_of(connection.sent):
            answers += answers_for(read, self.tree, first, last)
        return answers

    def queue_place(self, connection):
        if connection.queued_at is not None:
            return connection.queued_at
        if not connection.dispatched:  # the trace has not told yet
            return len(self.queue) + 1
        return None

    def read_trace(self, final):
        data, _ = self.server.trace.snapshot(len(self.trace_data))
        self.trace_data += data
        try:
            self.parser.feed(self.trace_data, final)
        except AssertionError as failure:
            self.fail(f"the trace: {failure}")
        for line in self.parser.dispatcher[self.dispatcher_read:]:
            self.dispatcher_read += 1
            if line == b"dispatch command":
                self.current = self.connections[self.parser.counts[b"dispatch command"] - 1]
                self.current.dispatched = True
            elif line == b"All handlers are busy":
                self.queue.append(self.current)
                self.current.queued_at = len(self.queue)
            else:
                self.queue.pop(0)

    # ---------------------------------------------------------- the ending

    def teardown(self):
        try:
            # Not after a failed step: the checks below would only hide it.
            if not self.failed and sys.exc_info()[0] is None:
                if self.sigint_at_end:
                    self.stop_at_once()
                else:
                    self.finish_in_order()
        finally:
            for connection in self.connections:
                if connection.open:
                    connection.close()
            self.server.kill()

    def settle(self, done, limit, look_every=0.02):
        until = self.now() + limit
        while not done():
            if self.now() > until:
                return False
            self.pump(look_every)
        return True

    def finish_in_order(self):
        for connection in self.connections:
            connection.mode = EAGER
        if not self.settle(lambda: not any(c.waiting for c in self.connections), SETTLE_LIMIT):
            self.fail("answers still under way after the safety net's limit")
        probe = self._open()
        self._send(probe, REQUESTS[PROBE])
        if not self.settle(lambda: not probe.waiting, SETTLE_LIMIT):
            self.fail("the probe request was not answered")
        for connection in self.connections:
            if connection.open:
                connection.close()
        limit = bounds.descriptors_limit(len(self.queue))
        until = self.now() + limit
        while (held := self.server.descriptors()) != self.descriptors_at_start:
            if self.now() > until:
                self.fail(f"{held} descriptors held {limit:.1f}s after every client closed,"
                          f" {self.descriptors_at_start} at start")
            time.sleep(0.01)
            self.read_trace(final=False)
        self.sigint_and_exit()
        if self.parser.counts[b"Accepted"] != len(self.connections):
            self.fail(f"{self.parser.counts[b'Accepted']} \"Accepted\" lines for"
                      f" {len(self.connections)} connections")

    def stop_at_once(self):
        self.sigint_and_exit()
        accepted = self.parser.counts[b"Accepted"]
        answered = sum(bool(c.received) for c in self.connections)
        dispatched = self.parser.counts[b"dispatch command"]
        if not answered <= accepted == dispatched <= len(self.connections):
            self.fail(f"{accepted} \"Accepted\" lines, {self.parser.counts[b'dispatch command']}"
                      f" \"dispatch command\" lines, {answered} connections answered of"
                      f" {len(self.connections)}")

    def sigint_and_exit(self):
        self.server.sigint(self.now())
        for connection in self.connections:
            connection.mode = EAGER
        if not self.settle(lambda: self.server.exit_status() is not None, bounds.EXIT_LIMIT):
            self.fail(f"no exit within {bounds.EXIT_LIMIT}s of SIGINT")
        if not self.settle(lambda: all(c.end or not c.open for c in self.connections), 1.0):
            self.fail("connections still open after the server's exit")
        status = self.server.exit_status()
        if status != 0:
            self.fail(f"exit status {status} after SIGINT")
        if not self.server.trace.wait_closed(1.0):
            self.fail("the trace's pipe is still open after the exit")
        self.read_trace(final=True)
        for line, times in STOP_LINES.items():
            if self.parser.counts[line] != times:
                self.fail(f"{self.parser.counts[line]} {line!r} lines in the orderly stop,"
                          f" not {times}")

    # ------------------------------------------------------------- failures

    def fail(self, text, connection=None):
        self.failed = True
        details = [f"at {self.now():.3f}s: {text}"]
        if connection is not None:
            details.append(connection.describe())
            details += [f"  may be answered with: {a} ({a.length} bytes; what came agrees with"
                        f" its first {a.first_difference(connection.received)})"
                        for a in self.expected(connection)]
        details.append("connections:")
        details += [f"  {c.describe()}" for c in self.connections]
        at = self.parser.position
        details.append(f"trace up to byte {at} of {len(self.trace_data)} read:"
                       f" {shown(self.trace_data[max(0, at - 600):at + 200], 900)}")
        errors = self.server.error_text()
        details.append(f"standard error: {errors[-2000:]!r}")
        text = "\n".join(details)
        # Also as it happens: a failure of timing that a replay does not
        # repeat reaches the user only as Hypothesis's report of a flaky test.
        print(f"stateful: failure seen: {text}", file=sys.stderr, flush=True)
        raise Failure(text)
