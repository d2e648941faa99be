"""Whether what a connection received, and how it ended, is sound.

- Bytes: what has come so far is a prefix of one of the answers the server
  may give to what it read (answers.py): never a foreign byte.
- A clean end (end of file): only after a whole answer. A connection that
  sent nothing is never ended by the server, and one that sent something is
  not left without an answer, unless SIGINT came first: the server then
  leaves what is queued or listed, and the process's exit closes it.
- A reset: only where the design sends one, after any prefix of the answer
  (the server's kernel drops what it had not sent yet):
  - the answer failed once its first row had gone out (the file shrank); its
    body may then end in zero bytes, which a copy made after the cut took
    from the rest of the page the cut fell in, before the check after the
    body found the file short;
  - the client sent its rest so late that its lingering socket may have been
    closed already (bounds.LATE_REST);
  - the request failed before any row (a NUL in its path), and the client
    sent more than the one read took: the close finds those bytes unread;
  - after SIGINT, for a connection that never got its answer (its unread
    request), or whose answered socket was still lingering with bytes of
    its client unread when the process ended.
"""

from answers import holds_whole_head, reads_of
from bounds import LATE_REST
from clients import END_OF_FILE, RESET, describe_bytes


def lingers(connection):
    """Whether the server may have kept the socket after the answer: what it
    read did not hold a whole head, or the client sent more than it read."""
    total = sum(len(piece) for piece in connection.sent)
    return any(not holds_whole_head(read) or len(read) < total
               for read in reads_of(connection.sent))


def late_rest(connection):
    first = connection.first_sent_at
    return any(at - first >= LATE_REST and (connection.ended_at is None or at < connection.ended_at)
               for _, at, _ in connection.sends[1:])


def judge(connection, expected, sigint_at):
    """None when sound; otherwise what is wrong."""
    received = connection.received
    after_sigint = sigint_at is not None and connection.end is not None \
        and connection.ended_at >= sigint_at
    if not connection.sends:
        if received:
            return f"bytes came on a connection that sent nothing: {describe_bytes(received)}"
        if connection.end and not after_sigint:
            return f"the server ended a connection that sent nothing, with {connection.end}"
        return None
    fitting = [answer for answer in expected if answer.starts(received)]
    cut = [answer for answer in expected if answer not in fitting and answer.starts_cut(received)]
    if not fitting and not cut:
        return ("bytes that no answer of the request can carry; it may be answered with: "
                + "; ".join(str(answer) for answer in expected))
    if connection.end == END_OF_FILE:
        if any(answer.whole(received) for answer in fitting):
            return None
        if not fitting:
            return ("a clean end after zero bytes in place of the file's, which only a cut"
                    " answer may carry: " + "; ".join(str(answer) for answer in cut))
        if after_sigint and not received:
            return None
        return (f"a clean end after {len(received)} bytes of an answer, which is one of: "
                + "; ".join(f"{answer} ({answer.length} bytes)" for answer in fitting))
    if connection.end == RESET:
        if cut or any(answer.may_cut for answer in fitting) or late_rest(connection):
            return None
        if after_sigint and (not received or lingers(connection)):
            return None
        if any(answer.fails for answer in fitting) and lingers(connection):
            return None
        return (f"a reset after {len(received)} bytes, where the answer cannot have failed: "
                + "; ".join(str(answer) for answer in fitting))
    return None
