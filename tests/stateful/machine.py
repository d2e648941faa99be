"""The stateful test: scripts of clients, file changes and a final SIGINT,
drawn by Hypothesis, against the real executable.

Each example starts a server of its own on a fresh fixture tree, its files of
sizes drawn around the server's thresholds, runs its steps, and ends as
ending.py says. The rules of single clients and of the files are here; those
of many clients at once are in crowds.py.

After every step every connection is checked (verdicts.py), every answer that
is due must have ended (bounds.py), queued connections must have been
answered in the order they were queued (queue_order.py), the server must be
alive, the trace so far must be whole lines (trace_lines.py) that the
server's threads can have written in the order of their steps
(trace_order.py), and every line on standard error must be one that the
steps can have caused (error_lines.py).
"""

import os
import shutil
import sys
import time

from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, consumes, initialize, invariant, multiple,
                                 precondition, rule)

import bounds
import queue_order
from answers import HOLDS_FROM, Tree, answers_for, paths_named, reads_of
from clients import EAGER, SLOW, SLOW_READ, STOPPED, Connection, wait_readable
from crowds import MAX_OPEN, TAKE_LIMIT, Crowds
from drawn import (DRAWN, GROWTHS, KEPT, NEAR, OFFSET, REQUESTS, SIZES, files, fresh, live,
                   partial, size_of)
from ending import Ending
from error_lines import Causes, ErrorLines
from fixture import MUTABLE, ROOT, STAGING, Fixture
from server import Server
from trace_lines import TraceParser, Vocabulary, shown
from trace_order import TraceOrder
from verdicts import judge

TRACE_SHOWN = 4096  # of the trace read, what is kept for a failure to show
# A directory where the whole trace of each failing run is kept (trace-N),
# for a failure that the shown part of the trace does not explain.
KEEP_TRACES = os.environ.get("QUARROW_STATEFUL_KEEP_TRACES")


class Failure(AssertionError):
    pass


class QuarrowMachine(Crowds, Ending, RuleBasedStateMachine):
    executable = None  # set by stateful_test.py
    examples = 0
    steps = 0
    connections_seen = 0
    most_connections = 0  # in one run
    longest = 0.0  # seconds, of one run
    slowest = 0.0  # seconds, see note_latency

    def __init__(self):
        super().__init__()
        QuarrowMachine.examples += 1
        self.failed = False
        self.sigint_at_end = False
        self.waited = 0.0
        self.connections = []  # in the order they were opened, which is the order accepted
        self.active = []  # those the client has not let go, pruned as it looks
        self.holding = False
        self.free_since = 0.0
        self.calm_since = 0.0  # since when no client holds a handler, nor gets a long answer
        self.last_opened_at = 0.0
        self.queue = []
        self.head_since = 0.0  # when the head of the queue became its head
        self.queued = []  # every connection queued, in the order queued
        self.dispatcher_read = 0  # the dispatcher's lines of the trace taken so far
        self.dispatches = 0  # its "dispatch command" lines among them
        self.current = None  # the connection the dispatcher's last "dispatch command" was for
        self.trace_data = bytearray()  # the trace from byte trace_dropped on
        self.trace_dropped = 0
        self.causes = Causes()
        self.errors = ErrorLines(self.causes)
        shutil.rmtree(ROOT, ignore_errors=True)
        shutil.rmtree(STAGING, ignore_errors=True)
        self.fixture = Fixture()
        self.fixture.create()
        self.tree = Tree(self.fixture)
        self.vocabulary = Vocabulary()
        self.vocabulary.fixture = self.fixture
        self.parser = TraceParser(self.vocabulary)
        self.order = TraceOrder()
        self.kept = None  # where the whole trace goes, when it is to be kept
        if KEEP_TRACES:
            self.kept = open(os.path.join(KEEP_TRACES, f"trace-{self.examples}"), "wb")
        self.origin = time.monotonic()
        self.server = Server(self.executable)
        self.descriptors_at_start = self.server.descriptors()

    def now(self):
        return time.monotonic() - self.origin

    def open_ones(self):
        self.active = [c for c in self.active if c.open]
        return self.active

    # ------------------------------------------------------------ the rules

    @initialize(sigint_at_end=st.booleans(), sizes=SIZES)
    def begin(self, sigint_at_end, sizes):
        self.sigint_at_end = sigint_at_end
        self.fixture.place_mutable({name: size_of(name, *drawn) for name, drawn in sizes.items()})

    @precondition(lambda self: len(self.open_ones()) < MAX_OPEN)
    @rule(targets=(fresh, live))
    def open_connection(self):
        return self._open()

    def _open(self, settle=True):
        try:
            connection = Connection(len(self.connections), self.now(), self.fixture.step)
        except OSError as failure:
            self.fail(f"connect failed: {failure}")
        self.connections.append(connection)
        self.active.append(connection)
        self.last_opened_at = connection.opened_at
        # Until the trace shows it taken by a handler or queued (for at most
        # TAKE_LIMIT): so that which handler takes a connection depends on
        # what the handlers do, not on how soon the next step comes, and a
        # script replays alike.
        if settle:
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
        return multiple(*sorted(self.names_asked(connection) & set(MUTABLE)))

    def names_asked(self, connection):
        if not connection.sends:
            return set()
        first = connection.sends[0][2]
        return {answer.inode.name for read in reads_of(connection.sent)
                for answer in answers_for(read, self.tree, first, self.fixture.step)
                if answer.inode is not None}

    def _send(self, connection, data):
        if not connection.open:
            return False
        if not connection.sends:
            connection.ahead = sum(c.waiting for c in self.open_ones())
        connection.send(data, self.now(), self.fixture.step)
        reads = reads_of(connection.sent)
        self.vocabulary.add_reads(reads)
        for read in reads:
            self.vocabulary.paths |= paths_named(read, self.tree)
        if not connection.nul_counted and any(b"\0" in read for read in reads):
            connection.nul_counted = True
            self.causes.nul_requests += 1
        return True

    @rule(connection=live)
    def read_slowly(self, connection):
        connection.read_as(SLOW, self.now())

    @rule(connection=live)
    def stop_reading(self, connection):
        connection.read_as(STOPPED, self.now())

    @rule(connection=live)
    def resume_reading(self, connection):
        connection.read_as(EAGER, self.now())

    @rule(connection=consumes(live))
    def close(self, connection):
        self._let_go(connection, "close")

    @rule(connection=consumes(live))
    def reset(self, connection):
        self._let_go(connection, "reset")

    def _let_go(self, connection, how):
        """Closes or resets `connection`, counting what the server may then
        report."""
        if not connection.open:
            return
        if connection.end is None:
            self.causes.let_go_early += 1
        if how == "reset":
            self.causes.resets += 1
            connection.reset()
        else:
            connection.close()

    # Lets time pass while the clients stay as they are (an idle connection
    # stays idle): past the queue's retry, past a lingering socket's time;
    # only once some client has sent something, since until then nothing of
    # the server's waits on time. A run waits bounds.WAIT_BUDGET in all at
    # most; a wait that would go past it is cut to what is left.
    @precondition(lambda self: self.waited < bounds.WAIT_BUDGET
                  and any(c.sends for c in self.open_ones()))
    @rule(seconds=st.sampled_from([0.02, 0.1, 0.3, 0.6, 1.1]))
    def wait(self, seconds):
        seconds = min(seconds, bounds.WAIT_BUDGET - self.waited)
        self.waited += seconds
        self.pump(seconds)

    # A file that some request asked for changes under the server: moved
    # over by a new file (as mv does) of a size drawn as at the start,
    # truncated in place, grown in place.
    @rule(name=files, near=NEAR, offset=OFFSET)
    def replace(self, name, near, offset):
        self.fixture.replace(name, size_of(name, near, offset))

    @rule(name=files, keep=st.sampled_from(list(KEPT)))
    def truncate(self, name, keep):
        # Each answer under way, or still to come, from that file may fail.
        # (Also those of clients that have let go: the server may still be
        # sending.)
        path = f"{ROOT}/{name}"
        self.causes.cut[path] = self.causes.cut.get(path, 0) + sum(
            1 for c in self.connections if c.end is None and name in self.names_asked(c))
        self.fixture.truncate(name, KEPT[keep](self.fixture.current(name).size))

    @rule(name=files, by=st.sampled_from(GROWTHS))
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
            # The trace first: what it shows took place before whatever the
            # clients read next, a hand-over from the queue before its answer.
            if self.server.sigint_at is None and not self.server.alive():
                self.fail(f"the server has ended (status {self.server.exit_status()})")
            self.read_trace(final=False)
            self.read_errors()
            self.read_connections()
            self.check()
            left = until - self.now()
            if left <= 0:
                return
            wait_readable([c for c in self.active if c.open and c.end is None
                           and c.mode == EAGER], min(left, 0.02))

    def read_connections(self):
        for connection in self.open_ones():
            if connection.mode != EAGER and self.now() - connection.paused_at > bounds.PAUSE_LIMIT:
                connection.read_as(EAGER, self.now())  # so that no send of the server times out
            if connection.mode == STOPPED:
                continue
            answered = connection.first_byte_at is not None
            most = SLOW_READ if connection.mode == SLOW else 64 << 20
            connection.take(most, self.now(), self.fixture.step)
            if not answered and connection.first_byte_at is not None:
                self.check_queue_order(connection)

    def check(self):
        now = self.now()
        active = self.open_ones()
        expected = {c: self.expected(c) for c in active if c.sends}
        holders = [c for c, answers in expected.items() if c.waiting and c.mode != EAGER
                   and max(a.length for a in answers) >= HOLDS_FROM]
        if holders:
            self.holding = True
        elif self.holding:
            self.holding, self.free_since = False, now
        if holders or any(c.waiting and max(a.length for a in answers) >= queue_order.LONG_ANSWER
                          for c, answers in expected.items()):
            self.calm_since = None
        elif self.calm_since is None:
            self.calm_since = now
        self.check_queue_moves(now)
        for connection in active:
            if connection.judged:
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
                                         len(self.queue),
                                         max(a.length for a in expected[connection]))
            if due is not None and now > due:
                allowed = due - connection.first_sent_at
                self.fail(f"{connection!r}: no end of its answer {allowed:.2f}s"
                          f" after its request (due at {due:.3f}s, now {now:.3f}s)", connection)

    def check_queue_moves(self, now):
        if not self.queue or self.holding or self.server.sigint_at is not None:
            return
        due = bounds.handover_deadline(self.head_since, self.free_since, self.last_opened_at)
        if now > due:
            self.fail(f"{self.queue[0]!r}, at the head of the queue since"
                      f" {self.head_since:.3f}s, not handed over by {due:.3f}s (now {now:.3f}s)",
                      self.queue[0])

    def check_queue_order(self, connection):
        if connection.queued_number is None or self.server.sigint_at is not None:
            return
        for earlier in self.queued[:connection.queued_number]:
            if earlier.sends and queue_order.answered_after(earlier, self.expected(earlier),
                                                            self.calm_since):
                self.fail(f"{connection!r}, queued after {earlier!r}, was answered first,"
                          f" although {earlier!r} was handed over"
                          f" {connection.first_byte_at - earlier.handed_at:.3f}s before and"
                          f" all was calm since {self.calm_since:.3f}s", earlier)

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

    def read_trace(self, final):
        data = self.server.trace.take()
        self.trace_data += data
        if self.kept:
            self.kept.write(data)
        try:
            self.parser.feed(self.trace_data, final)
            self.order.feed(self.parser.lines)
            self.parser.lines.clear()
            if final:
                self.order.check_finished()
        except AssertionError as failure:
            self.fail(f"the trace: {failure}")
        self.forget_read_trace()
        for line in self.parser.dispatcher[self.dispatcher_read:]:
            self.dispatcher_read += 1
            if line == b"dispatch command":
                self.current = self.connections[self.dispatches]
                self.current.dispatched = True
                self.dispatches += 1
            elif line == b"All handlers are busy":
                if not self.queue:
                    self.head_since = self.now()
                self.queue.append(self.current)
                self.current.queued_at = len(self.queue)
                self.current.queued_number = len(self.queued)
                self.queued.append(self.current)
            else:
                self.queue.pop(0).handed_at = self.head_since = self.now()

    def forget_read_trace(self):
        """Drops the trace that has been read, but for what a failure shows."""
        drop = self.parser.position - TRACE_SHOWN
        if drop < 1 << 20:
            return
        del self.trace_data[:drop]
        self.parser.position -= drop
        self.trace_dropped += drop

    def read_errors(self):
        wrong = self.errors.feed(self.server.errors.take())
        if wrong:
            self.fail(f"standard error: {wrong}")

    def let_everything_go(self):
        """The end of a run, whatever happened: clients, server, trace kept."""
        for connection in self.open_ones():
            connection.close()
        self.server.kill()
        if self.kept:
            self.kept.close()
            if not self.failed:
                os.remove(self.kept.name)
        QuarrowMachine.longest = max(QuarrowMachine.longest, self.now())
        QuarrowMachine.connections_seen += len(self.connections)
        QuarrowMachine.most_connections = max(QuarrowMachine.most_connections,
                                              len(self.connections))

    def settle(self, done, limit, look_every=0.02):
        """Pumps until `done()`, for at most `limit`; whether it came."""
        until = self.now() + limit
        while not done():
            if self.now() > until:
                return False
            self.pump(look_every)
        return True

    # ------------------------------------------------------------- failures

    def fail(self, text, connection=None):
        self.failed = True
        details = [f"at {self.now():.3f}s: {text}"]
        if connection is not None:
            details.append(connection.describe())
            details += [f"  may be answered with: {a} ({a.length} bytes; what came agrees with"
                        f" its first {a.first_difference(connection.received)})"
                        for a in (self.expected(connection) if connection.sends else [])]
        details.append("the last 40 connections, in the order opened:")
        details += [f"  {c.describe()}" for c in self.connections[-40:]]
        at = self.parser.position
        details.append(f"trace up to byte {self.trace_dropped + at} of"
                       f" {self.trace_dropped + len(self.trace_data)} read:"
                       f" {shown(self.trace_data[max(0, at - 600):at + 200], 900)}")
        errors = b"\n".join(self.errors.lines[-20:]).decode(errors="replace")
        details.append(f"standard error: {errors!r}")
        text = "\n".join(details)
        # Also as it happens: a failure of timing that a replay does not
        # repeat reaches the user only as Hypothesis's report of a flaky test.
        print(f"stateful: failure seen: {text}", file=sys.stderr, flush=True)
        raise Failure(text)
