"""Whether the trace so far is one that the server's threads can write: each
thread's lines in the order of its steps, whoever carries a step out.

The trace names no thread. The listener's, the dispatcher's and the SIGINT
monitor's lines are their own texts, so they are followed one by one. The two
handlers write the same texts, and so do the two watchers: which pair wrote a
line is told by what each pair can do next, so the check follows every way of
sharing the lines out between them that their steps allow (`states`), and
fails when none is left.

What each thread's steps allow, and what a thread may do only once another
thread's step has gone out:
- the listener: "start of server", "Binded", "Listening", then passes of
  "Waiting to accept", "Accepted" (none when an accept failed), the
  dispatcher's lines of that connection's `dispatch`, "Handled by listener";
  after the last "Waiting to accept", the dispatcher's stop line, then "end of
  server". Its accept loop ends only after a SIGINT's line;
- the dispatcher: "dispatch command" within the listener's `dispatch` call,
  "All handlers are busy" right after it in that call, "Handled undispatched
  client" only while a socket is queued, and "stop command, stopping
  dispatcher" once the listener has left its loop;
- a handler: its start line, then steps one at a time: the line of a socket
  it took, or a `command` block, whole (from "Got command to execute" to its
  last line, or cut short where the request failed); a block serves a socket
  that the handler's lines have shown taken and not yet served; then "Got
  command to stop" (handler 1 first, after the dispatcher's stop line) and
  "end client handler";
- a watcher: "start watcher", then passes ("Watch loop start" to "end of
  check_selector"), each ending in "Watch loop end", or in "exit watcher" once
  its handler has taken `stop`; a pass that hands a socket over ("Sending
  command to client handler") holds at most one block of its handler, which
  begins after that line and is over by the pass's end ("Watch loop end"). A
  handed socket that was answered and lingers has no block.
Nothing else about the order of different threads' lines is promised.
"""

from collections import deque

from trace_lines import CONTENTS, GET_COMMAND


class OrderError(AssertionError):
    pass


# The listener.
L_START, L_STARTED, L_BOUND, L_LISTENING, L_WAITING, L_ACCEPTED, L_DISPATCHED, L_STOPPING, \
    L_END = range(9)
LISTENER_NEXT = {
    (L_START, b"start of server"): L_STARTED,
    (L_STARTED, b"Binded"): L_BOUND,
    (L_BOUND, b"Listening"): L_LISTENING,
    (L_LISTENING, b"Waiting to accept"): L_WAITING,
    (L_WAITING, b"Waiting to accept"): L_WAITING,  # the accept failed (and was reported)
    (L_WAITING, b"Accepted"): L_ACCEPTED,
    (L_DISPATCHED, b"Handled by listener"): L_LISTENING,
    (L_STOPPING, b"end of server"): L_END,
}
LISTENER_LINES = {line for _, line in LISTENER_NEXT}

# A handler: outside its blocks, then the states of a block, the last one
# B_DONE.
H_NEW, H_IDLE, H_STOPPING, H_END = range(4)
(B_GOT, B_READ, B_GET, B_KIND_FILE, B_KIND_OTHER, B_FULL, F_START, F_PATH, F_SIZE, F_OPENED,
 F_ROOT, F_SIZE_AGAIN, F_CONTENTS, F_CLOSED, B_DONE) = range(10, 25)
BLOCK_NEXT = {
    (B_GOT, b"Odczytano: "): B_READ,
    (B_READ, b"Closing socket"): B_DONE,  # "Unknown"
    (B_READ, GET_COMMAND): B_GET,
    (B_GET, b"Closing socket"): B_DONE,  # 404
    (B_GET, b"Kind: ORDINARY_FILE"): B_KIND_FILE,
    (B_GET, b"Kind: DIRECTORY"): B_KIND_OTHER,
    (B_GET, b"Kind: SPECIAL_FILE"): B_KIND_OTHER,
    (B_KIND_FILE, b"Full path: '"): B_FULL,
    (B_FULL, b"Handle_File start"): F_START,
    (B_KIND_OTHER, b"Handle_File start"): F_START,  # its index file
    (B_KIND_OTHER, b"Closing socket"): B_DONE,  # the directory page
    (F_START, b"Path:   "): F_PATH,
    (F_PATH, b"File size:  "): F_SIZE,
    (F_SIZE, b"File opened"): F_OPENED,
    (F_OPENED, b"Root path: "): F_ROOT,
    (F_ROOT, b"File size:  "): F_SIZE_AGAIN,
    (F_SIZE_AGAIN, CONTENTS): F_CONTENTS,
    (F_CONTENTS, b"Closed file"): F_CLOSED,
    (F_CLOSED, b"Closed socket"): B_DONE,
}
BLOCK_LINES = {line for _, line in BLOCK_NEXT}

# A watcher.
(W_NEW, W_PASS, W_COUNT, W_SET, W_CHECK, W_WAIT, W_WOKE, W_SENT, W_SENT_BLOCK,
 W_END) = range(10)
WATCHER_NEXT = {
    (W_NEW, b"start watcher"): W_PASS,
    (W_PASS, b"Watch loop start"): W_COUNT,
    (W_COUNT, b"There is "): W_SET,
    (W_SET, b"setting to read sockets"): W_CHECK,
    (W_CHECK, b"start of check_selector"): W_WAIT,
    (W_WAIT, b"end of check_selector"): W_WOKE,
    (W_WOKE, b"Sending command to client handler"): W_SENT,
}
WATCHER_LINES = {line for _, line in WATCHER_NEXT} | {b"Watch loop end", b"exit watcher"}

# One way of sharing the lines out: (handler 1, handler 2, watcher 1,
# watcher 2, sockets listed by 1, by 2, blocks cut short).
H1, H2, W1, W2, LISTED1, LISTED2, CUT = range(7)
MOST_STATES = 20_000  # far more than any trace needs; past it the check is broken


def _set(state, pairs):
    values = list(state)
    for field, value in pairs:
        values[field] = value
    return tuple(values)


def _ended_block(handler_state):
    """What a handler that leaves its block in `handler_state` counts as cut
    short (0 or 1)."""
    return 1 if handler_state >= B_GOT and handler_state != B_DONE else 0


class TraceOrder:
    def __init__(self):
        self.listener = L_START
        self.dispatching = False  # the dispatcher's last line began the listener's current call
        self.stopped = False  # the dispatcher's stop line is out
        self.queued = 0
        self.handed = 0  # sockets handed to a handler, as the dispatcher's lines tell
        self.consumed = 0
        self.sigints = 0
        self.states = {(H_NEW, H_NEW, W_NEW, W_NEW, 0, 0, 0)}
        self.recent = deque(maxlen=30)
        self.lines_read = 0

    def feed(self, lines):
        for kind, number in lines:
            self.lines_read += 1
            self.recent.append(kind if number is None else kind + str(number).encode())
            self._line(kind, number)

    def check_finished(self):
        """Once the process has exited: every thread has ended."""
        if self.listener != L_END:
            self._fail(f"the trace ends with the listener {self._listener_state()}")
        if not any(state[H1] == state[H2] == H_END and state[W1] in (W_END, W_SENT)
                   and state[W2] in (W_END, W_SENT) for state in self.states):
            self._fail("the trace ends before every handler and watcher has ended")

    def cut_short(self):
        """The fewest blocks cut short in any way the lines can be shared:
        each was a request that failed, which the handler reports."""
        return min(state[CUT] for state in self.states)

    # ------------------------------------------------------------ the lines

    def _line(self, kind, number):
        if kind == b"SIGINT handled":
            self.sigints += 1
        elif kind in LISTENER_LINES:
            self._listener(kind)
        elif kind in (b"dispatch command", b"All handlers are busy",
                      b"Handled undispatched client", b"stop command, stopping dispatcher"):
            self._dispatcher(kind)
        elif kind == b"start client handler with id: ":
            self._pairs(kind, lambda state: self._started(state, number))
        elif kind == b"Socket consumed by client handler":
            self.consumed += 1
            if self.consumed > self.handed + (1 if self.queued else 0):
                self._fail(f"{self.consumed} sockets taken by handlers, but the dispatcher"
                           f" has handed over only {self.handed}")
            self._pairs(kind, self._taken)
        elif kind == b"Got command to execute":
            self._pairs(kind, self._block_begins)
        elif kind in BLOCK_LINES:
            self._pairs(kind, lambda state: self._block_goes_on(state, kind))
        elif kind == b"Got command to stop":
            self._pairs(kind, self._stop)
        elif kind == b"end client handler":
            self._pairs(kind, lambda state: self._handler_ends(state))
        elif kind in WATCHER_LINES:
            self._pairs(kind, lambda state: self._watcher(state, kind))
        else:
            self._fail(f"a line of no thread: {kind!r}")

    def _listener(self, kind):
        after = LISTENER_NEXT.get((self.listener, kind))
        if after is None:
            self._fail(f"the listener writes {kind!r} {self._listener_state()}")
        if kind == b"Handled by listener":
            self.dispatching = False
        self.listener = after

    def _listener_state(self):
        return ("before any line", "after \"start of server\"", "after \"Binded\"",
                "between connections", "waiting to accept", "after \"Accepted\", before"
                " the dispatcher's \"dispatch command\"", "in its dispatch call",
                "after the dispatcher's stop", "after \"end of server\"")[self.listener]

    def _dispatcher(self, kind):
        if self.stopped:
            self._fail(f"the dispatcher writes {kind!r} after its stop line")
        if kind == b"dispatch command":
            if self.listener != L_ACCEPTED:
                self._fail(f"\"dispatch command\" while the listener is {self._listener_state()}")
            self.listener, self.dispatching = L_DISPATCHED, True
            self.handed += 1
        elif kind == b"All handlers are busy":
            if not self.dispatching:
                self._fail("\"All handlers are busy\" outside a dispatch call, or twice in one")
            self.dispatching = False
            self.handed -= 1
            self.queued += 1
        elif kind == b"Handled undispatched client":
            if not self.queued:
                self._fail("\"Handled undispatched client\" with no socket queued")
            self.dispatching = False
            self.queued -= 1
            self.handed += 1
        else:
            if self.listener != L_WAITING or not self.sigints:
                self._fail(f"the dispatcher stops while the listener is {self._listener_state()}"
                           f" ({self.sigints} SIGINT lines)")
            self.listener, self.stopped = L_STOPPING, True

    # The pairs: each of these gives the states that follow `state` (a list).

    def _pairs(self, kind, successors):
        following = set()
        for state in self.states:
            following.update(successors(state))
        if not following:
            self._fail(f"no handler or watcher can write {kind!r} now", kind)
        if len(following) > MOST_STATES:
            self._fail(f"{len(following)} ways to share the lines out: the check has gone wrong")
        self.states = following

    @staticmethod
    def _started(state, number):
        field = H1 if number == 1 else H2
        return [_set(state, [(field, H_IDLE)])] if state[field] == H_NEW else []

    @staticmethod
    def _taken(state):
        # Between two of the handler's steps, or in place of what is left of
        # a block that failed.
        found = []
        for handler, listed in ((H1, LISTED1), (H2, LISTED2)):
            now = state[handler]
            if now == H_IDLE or now >= B_GOT:
                found.append(_set(state, [(handler, H_IDLE), (listed, state[listed] + 1),
                                          (CUT, state[CUT] + _ended_block(now))]))
        return found

    @staticmethod
    def _block_begins(state):
        found = []
        for handler, watcher, listed in ((H1, W1, LISTED1), (H2, W2, LISTED2)):
            if state[watcher] == W_SENT and state[listed] > 0 and state[handler] == H_IDLE:
                found.append(_set(state, [(handler, B_GOT), (watcher, W_SENT_BLOCK),
                                          (listed, state[listed] - 1)]))
        return found

    @staticmethod
    def _block_goes_on(state, kind):
        found = []
        for handler in (H1, H2):
            after = BLOCK_NEXT.get((state[handler], kind))
            if after is not None:
                found.append(_set(state, [(handler, after)]))
        return found

    def _stop(self, state):
        if not self.stopped:
            return []
        found = []
        for handler in (H1, H2):
            now = state[handler]
            if (now == H_IDLE or now >= B_GOT) and (handler == H1 or state[H1] in (H_STOPPING,
                                                                                   H_END)):
                found.append(_set(state, [(handler, H_STOPPING),
                                          (CUT, state[CUT] + _ended_block(now))]))
        return found

    @staticmethod
    def _handler_ends(state):
        return [_set(state, [(handler, H_END)]) for handler in (H1, H2)
                if state[handler] == H_STOPPING]

    @staticmethod
    def _watcher(state, kind):
        found = []
        for watcher, handler in ((W1, H1), (W2, H2)):
            now = state[watcher]
            if kind == b"Watch loop end":
                if now in (W_WOKE, W_SENT):
                    found.append(_set(state, [(watcher, W_PASS)]))
                elif now == W_SENT_BLOCK:
                    # The pass is over, and so is its block.
                    block = state[handler]
                    changes = [(watcher, W_PASS)]
                    if block >= B_GOT:
                        changes += [(handler, H_IDLE), (CUT, state[CUT] + _ended_block(block))]
                    found.append(_set(state, changes))
            elif kind == b"exit watcher":
                if now == W_WOKE and state[handler] in (H_STOPPING, H_END):
                    found.append(_set(state, [(watcher, W_END)]))
            else:
                after = WATCHER_NEXT.get((now, kind))
                if after is not None:
                    found.append(_set(state, [(watcher, after)]))
        return found

    # ------------------------------------------------------------- failures

    def _fail(self, text, kind=None):
        shown = b" | ".join(self.recent).decode(errors="replace")
        ways = "; ".join(self._describe(state) for state in sorted(self.states)[:4])
        raise OrderError(f"line {self.lines_read} out of order: {text}; the lines up to it:"
                         f" {shown}; how the handlers and watchers stood before it: {ways}"
                         + (f" (and {len(self.states) - 4} more ways)" if len(self.states) > 4
                            else ""))

    @staticmethod
    def _describe(state):
        def handler(value):
            if value < B_GOT:
                return ("not started", "between steps", "stopping", "ended")[value]
            return "in a block" if value != B_DONE else "at the end of a block"

        def watcher(value):
            return ("not started", "between passes", "in a pass", "in a pass", "in a pass",
                    "waiting", "woken", "handing a socket over", "in a handed block",
                    "ended")[value]
        return (f"handler 1 {handler(state[H1])} with {state[LISTED1]} listed, watcher 1"
                f" {watcher(state[W1])}, handler 2 {handler(state[H2])} with {state[LISTED2]}"
                f" listed, watcher 2 {watcher(state[W2])}")
