"""Whether queued connections were answered in the order they were queued.

The dispatcher hands queued sockets over oldest first, one per half second of
quiet (the retry), and only to a handler that is waiting at that moment. So
once the trace has shown a queued connection handed over, the handler that
took it answers it at once: before the next queued one can even be handed
over, half a second later, unless something holds that handler up. What can
hold a handler up for that long is an answer to a client that does not read
it (`holding`, machine.py), a long answer (LONG_ANSWER) to a client that
reads slowly because the test is slow, or the handler's other sockets, each
of which it answers in turn, quickly unless one of them is held so.

A connection whose answer starts while one queued before it, handed over
since, still has none, was handed over out of order: provided the earlier one
had sent its request before it was handed over, has read eagerly since, may
be answered with some bytes, and all was calm meanwhile: no holder and no
long answer under way (`calm_since`). What the test sees of an answer is
what its client has read, and of a hand-over what it has read of the trace,
which it reads first.
"""

from clients import EAGER

LONG_ANSWER = 1 << 20


def answered_after(earlier, expected_earlier, calm_since):
    """Whether an answer that has just started, to a connection queued after
    `earlier`, came before that of `earlier`, where the order above holds."""
    if earlier.first_byte_at is not None or earlier.handed_at is None or not earlier.open:
        return False
    if calm_since is None or calm_since > earlier.handed_at:
        return False
    if not earlier.sends or earlier.first_sent_at > earlier.handed_at:
        return False
    if earlier.mode != EAGER or earlier.eager_since > earlier.handed_at:
        return False
    return all(answer.length > 0 for answer in expected_earlier)
