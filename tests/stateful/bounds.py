"""How long the server may take, from the design's own timings.

- A connection that both handlers refuse (both busy at that moment) waits in
  the dispatcher's queue, and the oldest queued one is offered again only
  after QUEUE_RETRY without any new connection: the n-th in the queue is
  offered at the n-th such pause at the earliest, and one more pause is
  allowed for an offer that finds both handlers busy again for a moment.
- A handler serves one request at a time, so a request waits for the answers
  the same handler sends before it: each of those is allowed ANSWER_AHEAD.
- A handler whose client does not read waits in its send, for up to
  SEND_TIMEOUT since the client last took a byte; a run never keeps a client
  from reading for that long (its waits add up to WAIT_BUDGET at most), so no
  send times out, but while such a client holds a handler every other
  connection may wait behind it: the bounds start again once no client
  holds one (`free_since`).
- Within those, a request that has reached a free handler is answered within
  SERVE_SLACK: the watcher sees it at once, the answer is in memory or in the
  page cache, and the slack covers the scheduling of a shared machine (the
  slowest such answer seen in hundreds of runs on two busy processors took a
  third of it).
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
SERVE_SLACK = 0.75
ANSWER_AHEAD = 0.05
EXIT_LIMIT = 3.0
DESCRIPTOR_SLACK = 1.5
WAIT_BUDGET = 1.1
# A rest sent this long after the first part may find the lingering socket
# closed (its time was up); the server's kernel then answers it with a reset.
LATE_REST = 0.9 * LINGER

assert WAIT_BUDGET < SEND_TIMEOUT


def answer_deadline(connection, free_since, last_opened_at, queue_ahead):
    """When the answer to `connection` must have ended.

    `queue_ahead`: its place in the dispatcher's queue when it was queued
    (1 for the head), or None when it went to a handler at once."""
    start = max(connection.first_sent_at, free_since)
    allowed = SERVE_SLACK + ANSWER_AHEAD * connection.ahead
    if queue_ahead is not None:
        start = max(start, last_opened_at)
        allowed += QUEUE_RETRY * (queue_ahead + 1)
    return start + allowed


def descriptors_limit(queued):
    return DESCRIPTOR_SLACK + QUEUE_RETRY * queued
