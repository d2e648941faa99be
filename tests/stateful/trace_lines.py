"""The trace, read as whole lines only.

Every trace line is one of the server's fixed texts, or a fixed text with a
number or a path of the fixture in it, and ends with a line feed. Two kinds
carry bytes that may hold line feeds themselves: "GET Command: " with the
request as the server read it, and "Contents: " with a file's bytes and CR LF.
Such a line is whole only when those bytes are exactly what some client sent
(a whole number of its sends, up to the read's limit) or what some file held
(a prefix of an inode's pattern, of a size the file had), followed by the line
feed and the start of another line. A file that shrank while its line was
written (a mapped file, 1 MiB and more) shows zero bytes from where its pages
went, so that its line keeps its length.

A line that matches none of these was cut or mixed with another: the trace is
not whole. The parser reads as far as the trace can be told, and leaves a line
still being written for the next look. Each whole line is also kept, as its
kind and number (`lines`), for the order of the threads' steps
(trace_order.py), which takes them away as it reads them.
"""

import re
from collections import Counter

from fixture import MAPPED_FROM

FIXED = {
    b"start of server", b"Binded", b"Listening", b"Waiting to accept", b"Accepted",
    b"Handled by listener", b"end of server", b"SIGINT handled",
    b"dispatch command", b"All handlers are busy", b"Handled undispatched client",
    b"stop command, stopping dispatcher",
    b"Socket consumed by client handler", b"Got command to stop", b"end client handler",
    b"start watcher", b"Watch loop start", b"setting to read sockets", b"start of check_selector",
    b"end of check_selector", b"Sending command to client handler", b"Watch loop end",
    b"exit watcher",
    b"Got command to execute", b"Closing socket", b"Kind: DIRECTORY", b"Kind: ORDINARY_FILE",
    b"Kind: SPECIAL_FILE", b"Handle_File start", b"File opened", b"Closed file", b"Closed socket",
}
PATTERNED = (
    re.compile(rb"There is (0|[1-9][0-9]*) sockets to watch"),
    re.compile(rb"start client handler with id: [12]"),
)
COUNT = re.compile(rb"Odczytano: (0|[1-9][0-9]*) znakow")
SIZE = re.compile(rb"File size:  (0|[1-9][0-9]*)")
GET_COMMAND = b"GET Command: "
CONTENTS = b"Contents: "
CONTENTS_END = b"\r\n\n"
# How every line begins: a line that follows another must begin so.
HEADS = tuple(FIXED) + (
    b"There is ", b"start client handler with id: ", b"Odczytano: ", b"File size:  ",
    b"Path:   ", b"Full path: '", b"Root path: /var/www", GET_COMMAND, CONTENTS,
)
DISPATCHER = {b"dispatch command", b"All handlers are busy", b"Handled undispatched client"}


class TraceError(AssertionError):
    pass


def shown(data, limit=120):
    text = repr(bytes(data[:limit]))
    return text if len(data) <= limit else text + f"... ({len(data)} bytes)"


class Vocabulary:
    """What the run can have put into a trace line; the machine fills it."""

    def __init__(self):
        self.requests = set()  # reads that begin with "GET "
        self.counts = {0}  # lengths of every read; 0 for a client's end of file
        self.paths = set()  # file paths the server may name
        self.fixture = None

    def add_reads(self, reads):
        for read in reads:
            self.counts.add(len(read))
            if read.startswith(b"GET "):
                self.requests.add(read)


# The kind of a line that is not one of the fixed texts: its first bytes.
KINDS = (b"There is ", b"start client handler with id: ", b"Odczytano: ", b"File size:  ",
         b"Path:   ", b"Full path: '", b"Root path: ", GET_COMMAND, CONTENTS)


def kind_of(line):
    """(kind, number): the fixed text itself, or the head of a patterned line
    with the number it carries (the id, the count), None for the others."""
    if line in FIXED:
        return line, None
    for head in KINDS:
        if line.startswith(head):
            digits = re.match(rb"[0-9]+", line[len(head):])
            return head, int(digits[0]) if digits and head in NUMBERED else None
    return line, None


NUMBERED = {b"There is ", b"start client handler with id: ", b"Odczytano: "}


class TraceParser:
    def __init__(self, vocabulary):
        self.vocabulary = vocabulary
        self.position = 0
        self.counts = Counter()
        self.dispatcher = []  # the dispatcher's lines, in its own order
        self.lines = []  # (kind, number) of each whole line not yet taken

    def feed(self, data, final):
        """Reads the whole lines of `data` (the trace so far) from where the
        last call stopped; `final` once nothing more will come."""
        while self.position < len(data):
            end = self._line_end(data, self.position, final)
            if end is None:
                return
            start = self.position
            if data.startswith(CONTENTS, start):  # never copied: it holds a whole file
                self.lines.append((CONTENTS, None))
            elif data.startswith(GET_COMMAND, start):
                self.lines.append((GET_COMMAND, None))
            else:
                line = bytes(data[start:end - 1])
                if line in FIXED:
                    self.counts[line] += 1
                    if line in DISPATCHER:
                        self.dispatcher.append(line)
                self.lines.append(kind_of(line))
            self.position = end

    def _line_end(self, data, start, final):
        if data.startswith(GET_COMMAND, start):
            return self._request_line(data, start, final)
        if data.startswith(CONTENTS, start):
            return self._contents_line(data, start, final)
        feed = data.find(b"\n", start)
        if feed < 0:
            if final:
                raise TraceError(f"the trace ends inside a line: {shown(data[start:])}")
            return None
        if not self._known(bytes(data[start:feed])):
            raise TraceError(f"not a whole trace line at byte {start}: {shown(data[start:feed])}")
        return feed + 1

    def _known(self, line):
        if line in FIXED or any(p.fullmatch(line) for p in PATTERNED):
            return True
        if match := COUNT.fullmatch(line):
            return int(match[1]) in self.vocabulary.counts
        if match := SIZE.fullmatch(line):
            return int(match[1]) in self.vocabulary.fixture.sizes()
        for before, after in ((b"Path:   ", b""), (b"Full path: '", b"'"),
                              (b"Root path: /var/www", b"")):
            if line.startswith(before) and line.endswith(after):
                return line[len(before):len(line) - len(after)] in self.vocabulary.paths
        return False

    def _follows(self, data, at, final):
        """Whether a line can begin at `at`: True, False, or None (not yet known)."""
        if at == len(data):
            return True if final else None
        rest = data[at:at + 40]
        for head in HEADS:
            if rest.startswith(head):
                return True
            if len(rest) < len(head) and head.startswith(rest) and not final:
                return None
        return False

    def _choose(self, data, final, candidates, describe):
        """The first candidate end that is followed by a line; candidates are
        (end of the bytes, the line's end) pairs, in the order to try."""
        undecided = False
        for bytes_end, line_end in candidates:
            if line_end > len(data):
                undecided = undecided or not final
                continue
            follows = self._follows(data, line_end, final)
            if follows:
                return line_end
            undecided = undecided or follows is None
        if undecided:
            return None
        raise TraceError(describe())

    def _request_line(self, data, start, final):
        body = start + len(GET_COMMAND)
        candidates = [
            (body + len(read), body + len(read) + 1)
            for read in sorted(self.vocabulary.requests, key=len, reverse=True)
            if data.startswith(read, body) or len(data) < body + len(read)
        ]
        candidates = [(b, e) for b, e in candidates if len(data) < e or data[b] == ord("\n")]
        return self._choose(data, final, candidates, lambda: (
            f"a \"GET Command: \" line at byte {start} that holds no request a client sent,"
            f" or is not whole: {shown(data[start:start + 200])}"))

    def _contents_line(self, data, start, final):
        body = start + len(CONTENTS)
        fixture = self.vocabulary.fixture
        truncated = fixture.truncated_inodes()
        candidates = []
        for size in sorted(fixture.sizes()):
            end = body + size
            if len(data) < end + len(CONTENTS_END):
                candidates.append((end, end + len(CONTENTS_END)))
                continue
            if not data.startswith(CONTENTS_END, end):
                continue
            if any(_holds(data, body, inode, size, inode.number in truncated)
                   for inode in fixture.inodes if _had_size(fixture, inode, size)):
                candidates.append((end, end + len(CONTENTS_END)))
        return self._choose(data, final, candidates, lambda: (
            f"a \"Contents: \" line at byte {start} that holds no file of the fixture,"
            f" or is not whole: {shown(data[start:start + 200])}"))


def _had_size(fixture, inode, size):
    return any(c.inode is inode and c.size == size for c in fixture.changes[inode.name])


def _holds(data, at, inode, size, truncated):
    """Whether data[at:at+size] is the inode's first `size` bytes, or, for a
    mapped file that was truncated, those bytes up to some point and zeros
    from there on."""
    content = inode.content(size)
    if data.startswith(content, at):
        return True
    if not truncated or size < MAPPED_FROM:
        return False
    low, high = 0, size  # the longest prefix that agrees lies in [low, high)
    while high - low > 1:
        middle = (low + high) // 2
        if data.startswith(content[:middle], at):
            low = middle
        else:
            high = middle
    return data.count(0, at + low, at + size) == size - low
