"""What the scripts are drawn from: the requests, the sizes of the files, how
the files change, and the bundles of what earlier steps made."""

from hypothesis import strategies as st
from hypothesis.stateful import Bundle

from answers import RECEIVE_LIMIT
from fixture import HOLD, MUTABLE, PAGE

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


def _around_a_read(length):
    """A request for small.bin of `length` bytes, its padding in a header:
    around the one read's 4096 bytes, a longer one is read only in part."""
    head = b"GET /small.bin HTTP/1.0\r\nX-Padding: "
    return head + b"p" * (length - len(head) - 4) + b"\r\n\r\n"


for _length in (RECEIVE_LIMIT - 1, RECEIVE_LIMIT, RECEIVE_LIMIT + 1):
    REQUESTS[f"{_length}_bytes"] = _around_a_read(_length)

# The requests as drawn: the mapped files twice as often as the rest, since
# an answer that is still under way when its file changes, or whose client
# stops reading it, is where a file answer can fail.
DRAWN = sorted(REQUESTS) + ["large", "medium"]
# Many of them in a row: each answer's bytes pass through the test twice (the
# wire and the trace), so the largest file is left out.
SEQUENTIAL = sorted(set(REQUESTS) - {"large"})
# Of queued connections: each answered with some bytes, whose order tells.
QUEUED = sorted(set(SEQUENTIAL) - {"nul_in_name"})
# Requests of bursts: small answers, some of them of a client that may send
# more (no empty line yet), whose socket lingers once answered.
BURST = {
    "small": REQUESTS["small"],
    "missing": REQUESTS["missing"],
    "small, more to come": b"GET /small.bin HTTP/1.0\r\n",
    "missing, more to come": b"GET /missing.bin HTTP/1.0\r\n",
    "index, more to come": b"GET /withindex/ HTTP/1.0\r\nHost: x",
}
LINGERING = [name for name in BURST if name.endswith("more to come")]
HOLD_REQUEST = f"GET /{HOLD} HTTP/1.0\r\n\r\n".encode()

# A size is drawn as one of its file's points (fixture.MUTABLE) and an offset
# from it: -1, 0 or 1 as often as any other, which lies within the file's
# spread of the point.
NEAR = st.integers(0, 2)
OFFSET = st.one_of(st.integers(-1, 1), st.integers(-(1 << 24), 1 << 24))


def size_of(name, near, offset):
    points, spread = MUTABLE[name]
    point = points[near % len(points)]
    if abs(offset) > 1:
        offset = offset % (2 * spread + 1) - spread
    return max(0, point + offset)


SIZES = st.fixed_dictionaries({name: st.tuples(NEAR, OFFSET) for name in sorted(MUTABLE)})

# What a truncation keeps of a file of `size` bytes.
KEPT = {"nothing": lambda size: 0, "half": lambda size: size // 2,
        "all but one": lambda size: max(0, size - 1),
        "whole pages": lambda size: size // PAGE * PAGE,
        "all but a page": lambda size: max(0, size - PAGE)}
GROWTHS = [1, PAGE - 1, PAGE, PAGE + 1, 100_000]

fresh = Bundle("fresh")  # connections opened, nothing sent yet
partial = Bundle("partial")  # the first part of a request sent
live = Bundle("live")  # connections the client has not let go
files = Bundle("files")  # names of files that requests asked for
