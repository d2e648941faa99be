"""The stateful test: scripts of clients, file changes and a final SIGINT,
drawn by Hypothesis, against the real executable.

Each example starts a server of its own on a fresh fixture tree, its files of
sizes drawn around the server's thresholds, runs its steps, and ends in
`teardown`: either SIGINT at once, whatever the clients are doing
(`begin(sigint_at_end=True)`), or every client reads to its answer's end, a
probe request is answered, every client closes, the server's descriptors
come back to their count at start, and SIGINT stops it.

Besides single clients, a step may run many: clients one after another
(each reads its answer to the end and closes before the next connects), a
queue (both handlers held by clients that stop reading, connections queued
behind them, then the holders read on), a burst of connections opened at
once and maybe let go at once, and a turnover (every answered connection let
go at once while new ones open).

After every step every connection is checked (verdicts.py), every answer that
is due must have ended (bounds.py), queued connections must have been
answered in the order they were queued (queue_order.py), the server must be
alive, the trace so far must be whole lines (trace_lines.py) that the
server's threads can have written in the order of their steps
(trace_order.py), and every line on standard error must be one that the
steps can have caused (error_lines.py). At the end, the trace holds one
"Accepted" per connection, one "Socket consumed by client handler" per socket
handed over, and the lines of the orderly stop; every request cut short was
reported; the process has exited with status 0.
"""

import os
import shutil
import sys
import time

from hypothesis import strategies as st
from hypothesis.stateful import (Bundle, RuleBasedStateMachine, consumes, initialize, invariant,
                                 multiple, precondition, rule)

import bounds
import queue_order
from answers import HOLDS_FROM, Tree, answers_for, paths_named, reads_of
from clients import EAGER, SLOW, SLOW_READ, STOPPED, Connection, wait_readable
from drawn import (BURST, DRAWN, GROWTHS, HOLD_REQUEST, KEPT, LINGERING, NEAR, OFFSET, QUEUED,
                   REQUESTS, SEQUENTIAL, SIZES, size_of)
from error_lines import Causes, ErrorLines
from fixture import MUTABLE, ROOT, STAGING, Fixture
from server import Server
from trace_lines import TraceParser, Vocabulary, shown
from trace_order import TraceOrder
from verdicts import judge

PROBE = "missing"
MAX_OPEN = 10  # for the rules that open one connection
MAX_OPEN_IN_BURSTS = 24
MOST_PENDING = 8  # connections not yet accepted, well below the listen backlog (15)
TAKE_LIMIT = 0.05
BUSY_LIMIT = 0.5  # for a handler to begin an answer that will hold it
SEQUENCE_LIMIT = 2.0  # the bounds fail an answer that is due long before
TRACE_SHOWN = 4096  # of the trace read, what is kept for a failure to show
SETTLE_LIMIT = 60.0  # a safety net only: every wait below has a bound of its own
# A directory where the whole trace of each failing run is kept (trace-N),
# for a failure that the shown part of the trace does not explain.
KEEP_TRACES = os.environ.get("QUARROW_STATEFUL_KEEP_TRACES")
STOP_LINES = {b"SIGINT handled": 1, b"stop command, stopping dispatcher": 1, b"end of server": 1,
              b"Got command to stop": 2, b"end client handler": 2}


class Failure(AssertionError):
    pass


class QuarrowMachine(RuleBasedStateMachine):
    executable = None  # set by stateful_test.py
    examples = 0
    steps = 0
    connections_seen = 0
    most_connections = 0  # in one run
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

    # Clients one after another, each reading its answer to the end and
    # closing before the next connects: where each handler's lines for one
    # connection must come in the order of its steps, and how a server sees
    # many connections in one run.
    @precondition(lambda self: len(self.open_ones()) < MAX_OPEN)
    @rule(requests=st.lists(st.sampled_from(SEQUENTIAL), min_size=1, max_size=3),
          count=st.integers(2, 40))
    def one_after_another(self, requests, count):
        for number in range(count):
            # The request follows the connect at once, as most clients send
            # it: the handler's wake-up and the request race.
            connection = self._open(settle=False)
            self._send(connection, REQUESTS[requests[number % len(requests)]])
            if not self.settle(lambda: connection.end is not None, SEQUENCE_LIMIT,
                               look_every=0.001):
                return  # held up behind another client: the next would only queue
            self._let_go(connection, "close")

    # A queue: both handlers held by clients that stop reading an answer too
    # large for the sockets' buffers, `count` connections queued behind them,
    # each sending its request, then the holders read on. The queue is then
    # handed over one socket per half second of quiet.
    @precondition(lambda self: len(self.open_ones()) + 2 <= MAX_OPEN)
    @rule(target=live, count=st.integers(2, 5), request=st.sampled_from(QUEUED))
    def queue_up(self, count, request):
        holders = []
        for _ in range(2):
            served = self.parser.counts[b"Got command to execute"]
            holder = self._open()
            holder.read_as(STOPPED, self.now())
            self._send(holder, HOLD_REQUEST)
            holders.append(holder)
            self.settle(lambda: self.parser.counts[b"Got command to execute"] > served,
                        BUSY_LIMIT, look_every=0.001)
        self.holding = True
        queued = []
        for _ in range(min(count, MAX_OPEN_IN_BURSTS - len(self.open_ones()))):
            connection = self._open()
            self._send(connection, REQUESTS[request])
            queued.append(connection)
        for holder in holders:
            holder.read_as(EAGER, self.now())
        self.pump(0)
        return multiple(*queued)

    # A burst: `count` connections opened one right after the other, each
    # sending its request at once, and, but for "kept", let go all at once as
    # soon as the server has accepted them.
    @precondition(lambda self: len(self.open_ones()) < MAX_OPEN_IN_BURSTS - 1)
    @rule(target=live, count=st.integers(2, 12), request=st.sampled_from(sorted(BURST)),
          then=st.sampled_from(["kept", "closed", "reset"]))
    def burst(self, count, request, then):
        opened = self._burst(count, BURST[request])
        if then == "kept":
            return multiple(*opened)
        self.settle(lambda: self.parser.counts[b"Accepted"] >= len(self.connections), TAKE_LIMIT,
                    look_every=0.001)
        for connection in opened:
            self._let_go(connection, "close" if then == "closed" else "reset")
        self.pump(0)
        return multiple()

    def _burst(self, count, request):
        opened = []
        for _ in range(min(count, MAX_OPEN_IN_BURSTS - len(self.open_ones()))):
            # Past its backlog the listener's kernel may complete handshakes
            # out of the order of the connects, and the trace would no longer
            # tell which connection each "dispatch command" is for.
            self.settle(lambda: len(self.connections) - self.parser.counts[b"Accepted"]
                        < MOST_PENDING, TAKE_LIMIT, look_every=0.001)
            connection = self._open(settle=False)
            self._send(connection, request)
            opened.append(connection)
        return opened

    # A turnover: every connection whose answer has ended, most of them
    # lingering in their handler, let go at once (closed or reset), and new
    # ones opened right after, whose sockets will linger too: the handlers
    # close sockets while the listener accepts new ones, which may get the
    # same descriptors.
    @precondition(lambda self: any(c.sends for c in self.open_ones()))
    @rule(target=live, count=st.integers(1, 12), request=st.sampled_from(LINGERING),
          how=st.sampled_from(["close", "reset"]))
    def turnover(self, count, request, how):
        for connection in [c for c in self.open_ones() if c.end is not None]:
            self._let_go(connection, how)
        opened = self._burst(count, BURST[request])
        self.pump(0)
        return multiple(*opened)

    # A file cut short under an answer that is under way: its client stops
    # reading, the answer begins, the file is truncated, the client reads
    # on. A mapped body then finds its pages gone, or the file short after
    # the send.
    @precondition(lambda self: len(self.open_ones()) < MAX_OPEN)
    @rule(target=live, request=st.sampled_from(["large", "medium"]),
          keep=st.sampled_from(list(KEPT)))
    def cut_under_answer(self, request, keep):
        connection = self._open()
        connection.read_as(STOPPED, self.now())
        served = self.parser.counts[b"Got command to execute"]
        self._send(connection, REQUESTS[request])
        self.settle(lambda: self.parser.counts[b"Got command to execute"] > served, BUSY_LIMIT,
                    look_every=0.001)
        for name in sorted(self.names_asked(connection) & set(MUTABLE)):
            self.truncate(name, keep)
        connection.read_as(EAGER, self.now())
        return connection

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
            if queue_order.answered_after(earlier, self.expected(earlier), self.calm_since):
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

    # ---------------------------------------------------------- the ending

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
            for connection in self.open_ones():
                connection.close()
            self.server.kill()
            if self.kept:
                self.kept.close()
                if not self.failed:
                    os.remove(self.kept.name)
            QuarrowMachine.connections_seen += len(self.connections)
            QuarrowMachine.most_connections = max(QuarrowMachine.most_connections,
                                                  len(self.connections))

    def settle(self, done, limit, look_every=0.02):
        until = self.now() + limit
        while not done():
            if self.now() > until:
                return False
            self.pump(look_every)
        return True

    def finish_in_order(self):
        for connection in self.open_ones():
            connection.read_as(EAGER, self.now())
        if not self.settle(lambda: not any(c.waiting for c in self.open_ones()), SETTLE_LIMIT):
            self.fail("answers still under way after the safety net's limit")
        probe = self._open()
        self._send(probe, REQUESTS[PROBE])
        if not self.settle(lambda: not probe.waiting, SETTLE_LIMIT):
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

    # ------------------------------------------------------------- failures

    def fail(self, text, connection=None):
        self.failed = True
        details = [f"at {self.now():.3f}s: {text}"]
        if connection is not None:
            details.append(connection.describe())
            details += [f"  may be answered with: {a} ({a.length} bytes; what came agrees with"
                        f" its first {a.first_difference(connection.received)})"
                        for a in self.expected(connection)]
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
