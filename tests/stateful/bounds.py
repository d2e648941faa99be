"""How long the server may take, from the design's own timings.

- A connection that both handlers refuse (both busy at that moment) waits in
  the dispatcher's queue, and the oldest queued one is offered again only
  after QUEUE_RETRY without any new connection: the head of the queue is
  handed over (the trace tells when) within a pause from when it became the
  head, the last connection opened and no client held a handler, and
  SPARE_RETRIES more pauses are allowed for offers that find both handlers
  busy for a moment (with the lingering sockets of a burst, say). Its answer
  is then due as if it had gone to that handler at once.
- A handler serves one request at a time, so a request waits for the answers
  the same handler sends before it: each of those is allowed ANSWER_AHEAD.
- A handler whose client does not read waits in its send, for up to
  SEND_TIMEOUT since the client last took a byte; a run never keeps a client
  from reading for that long (a client reads on after PAUSE_LIMIT at most), so
  no send times out, but while such a client holds a handler every other
  connection may wait behind it: the bounds start again once no client
  holds one (`free_since`).
- Within those, a request that has reached a free handler is answered within
  SERVE_SLACK: the watcher sees it at once, the answer is in memory or in the
  page cache, and the slack covers the scheduling of a shared machine (the
  slowest such answer seen in hundreds of runs on two busy processors took a
  third of it), and its bytes at ANSWER_RATE: each of them passes through
  the test twice (the wire and the trace).
- An answered connection whose client may still send lingers: its handler
  does not wait for it (a connection behind it on the same handler is still
  answered within the bounds above), and it is closed once its client is
  done, or after LINGER at the next request that handler serves.
- After SIGINT the process exits within EXIT_LIMIT once every client reads:
  the handlers finish the answers they are sending, leave whatever is
  queued or listed, and end.
- Once every client has closed, each socket the server still holds is
  readable (its client's end) and is closed when its handler looks at it,
  but a queued one only once it leaves the queue: DESCRIPTOR_SLACK plus one
  QUEUE_RETRY per queued socket.
"""

QUEUE_RETRY = 0.5
SEND_TIMEOUT = 10.0
LINGER = 1.0
SPARE_RETRIES = 3
SERVE_SLACK = 0.75
ANSWER_AHEAD = 0.05
ANSWER_RATE = 20 << 20  # bytes per second, a fifth of the slowest seen
EXIT_LIMIT = 3.0
DESCRIPTOR_SLACK = 1.5
WAIT_BUDGET = 1.1
# A client that has stopped reading, or reads slowly, for this long reads on,
# however long the run: well before its handler's send would time out, and
# before the connections queued behind it make the run's end long.
PAUSE_LIMIT = 2.0
# A rest sent this long after the first part may find the lingering socket
# closed (its time was up); the server's kernel then answers it with a reset.
LATE_REST = 0.9 * LINGER

assert WAIT_BUDGET < SEND_TIMEOUT and PAUSE_LIMIT < SEND_TIMEOUT / 2


def answer_deadline(connection, free_since, last_opened_at, queue_length, length):
    """When the answer to `connection`, of at most `length` bytes, must have
    ended; None while it waits in the queue (handover_deadline bounds that).

    `queue_length`: how many the queue holds, for a connection that the
    trace has not yet shown dispatched."""
    start = max(connection.first_sent_at, free_since)
    allowed = SERVE_SLACK + ANSWER_AHEAD * connection.ahead + length / ANSWER_RATE
    if connection.queued_at is not None:
        if connection.handed_at is None:
            return None
        start = max(start, connection.handed_at)
    elif not connection.dispatched:  # it may be queued behind the others
        start = max(start, last_opened_at)
        allowed += QUEUE_RETRY * (queue_length + 1 + SPARE_RETRIES)
    return start + allowed


def handover_deadline(head_since, free_since, last_opened_at):
    """When the head of the queue, the head since `head_since`, must have
    been handed over."""
    return max(head_since, free_since, last_opened_at) + QUEUE_RETRY * (1 + SPARE_RETRIES)


def descriptors_limit(queued):
    return DESCRIPTOR_SLACK + QUEUE_RETRY * (queued + SPARE_RETRIES)
