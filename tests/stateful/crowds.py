"""Rules of many clients at once, for QuarrowMachine (machine.py): what a
server sees only after many connections, or when they come together.

- Clients one after another, each reading its answer to the end and closing
  before the next connects: where each handler's lines for one connection
  must come in the order of its steps, and how one run sees hundreds of
  connections.
- A queue behind two clients that hold both handlers.
- A burst of connections opened at once, and maybe let go at once.
- A turnover: every connection that has sent something let go while new
  ones open.
- A file cut short under an answer under way.

Like every rule, each decides what it does, and how many connections stay
open, from the script alone, so that Hypothesis can replay a run; how the
server takes it is timing, which the checks allow for.
"""

from hypothesis import strategies as st
from hypothesis.stateful import multiple, precondition, rule

from clients import EAGER, STOPPED
from drawn import BURST, HOLD_REQUEST, KEPT, LINGERING, QUEUED, REQUESTS, SEQUENTIAL, live
from fixture import MUTABLE

MAX_OPEN = 10  # for the rules that open one connection at a time
MAX_OPEN_IN_BURSTS = 24
MOST_PENDING = 8  # connections not yet accepted, well below the listen backlog (15)
TAKE_LIMIT = 0.05
BUSY_LIMIT = 0.5  # for a handler to begin an answer that will hold it
SEQUENCE_LIMIT = 2.0  # the bounds fail an answer that is due long before


class Crowds:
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
            answered = self.settle(lambda: connection.end is not None, SEQUENCE_LIMIT,
                                   look_every=0.001)
            self._let_go(connection, "close")
            if not answered:
                return  # held up behind another client: the next would only queue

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

    # A turnover: every connection that has sent something, most of them
    # answered and lingering in their handler, let go at once (closed or
    # reset), and new ones opened right after, whose sockets will linger too:
    # the handlers close sockets while the listener accepts new ones, which
    # may get the same descriptors.
    @precondition(lambda self: any(c.sends for c in self.open_ones()))
    @rule(target=live, count=st.integers(1, 12), request=st.sampled_from(LINGERING),
          how=st.sampled_from(["close", "reset"]))
    def turnover(self, count, request, how):
        for connection in [c for c in self.open_ones() if c.sends]:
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

