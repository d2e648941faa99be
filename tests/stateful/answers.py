"""What the server may answer to the bytes it read, as bytes on the wire.

The server reads a request once, at most 4096 bytes, and answers what it
read: "Unknown" unless it begins with "GET ", the 404 page for a path that
leaves the document root (a ".." segment, no leading "/") or names nothing,
nothing at all for a path with a NUL byte (the request fails and its socket is
closed), the file for a regular file, and for a directory its index.html or
index.htm (a "/" put between them when the path has none) or else the
directory page. The path is what stands between "GET " and the byte before the
first "HTTP/1."; with no such marker it is empty, which is the document root.

A file answer is the status row, the server row, the empty row and the file's
bytes as the server found or opened it: which inodes and sizes those can be is
the fixture's `window`. An answer that fails once its first row may have gone
out (the file shrank under it) ends with a reset, never with a clean end.
"""

import os
from dataclasses import dataclass

from fixture import ROOT

RECEIVE_LIMIT = 4096
GET = b"GET "
MARKER = b"HTTP/1."
INDEX_NAMES = (b"index.html", b"index.htm")

OK_HEAD = b"HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n"
NOT_FOUND = (b"HTTP/1.0 404 NOT FOUND\r\nServer: Quarrow 0.1\r\n\r\n"
             b"<html><body>404 Error</body></html>")
DIRECTORY_PAGE = (b"HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n"
                  b"<html><body>directory</body></html>\r\n")
UNKNOWN = b"Unknown\r\n"

# Answers this long may not fit in the socket buffers of a client that stops
# reading (64 KiB of receive buffer and the server's send buffer): their
# handler then waits in its send.
HOLDS_FROM = 32 << 10


def request_path(text):
    marker = text.find(MARKER)
    if marker <= len(GET):
        return b""
    return text[len(GET):marker - 1]


def confined(path):
    if not path:
        return True
    return path.startswith(b"/") and b".." not in path.split(b"/")


def holds_whole_head(text):
    return b"\r\n\r\n" in text or b"\n\n" in text


def index_path(directory, name):
    return directory + (b"" if directory.endswith(b"/") else b"/") + name


@dataclass(frozen=True)
class Expected:
    """One answer the server may give: fixed bytes, or a file's."""

    label: str
    head: bytes
    inode: object = None
    size: int = 0
    may_cut: bool = False  # a failure after its first row can end it with a reset
    # The request fails before any row, and its socket is closed: with bytes
    # the client sent after the one read still unread, that close resets.
    fails: bool = False

    @property
    def length(self):
        return len(self.head) + self.size

    def starts(self, received, checked=0):
        """Whether the bytearray `received` is a prefix of this answer, its
        first `checked` bytes being known to be. (startswith compares in
        place: no copy of a large body.)"""
        count = len(received)
        if count > self.length:
            return False
        if checked < len(self.head):
            head = min(count, len(self.head))
            if not received.startswith(self.head[checked:head], checked):
                return False
            checked = head
        if count <= checked:
            return True
        body = self.inode.content(count - len(self.head))
        return received.startswith(body[checked - len(self.head):], checked)

    def first_difference(self, received):
        """Where `received` leaves this answer (its length if nowhere)."""
        low, high = 0, min(len(received), self.length) + 1
        while high - low > 1:  # the longest prefix that agrees lies in [low, high)
            middle = (low + high) // 2
            if self.starts(received[:middle]):
                low = middle
            else:
                high = middle
        return low

    def starts_cut(self, received):
        """Whether `received` is a prefix of this answer but for zero bytes
        from some point of the body on: what a copy from a file cut short
        meanwhile takes from the rest of the page the cut falls in."""
        if not self.may_cut or len(received) > self.length:
            return False
        agreed = self.first_difference(received)
        return agreed >= len(self.head) and received.count(0, agreed) == len(received) - agreed

    def whole(self, received):
        return len(received) == self.length and self.starts(received)

    def __str__(self):
        return self.label


class Tree:
    """What each mapped path of the fixture is, as the server's stat sees it:
    the tree's shape never changes during a run, only its files' bytes."""

    def __init__(self, fixture):
        self.fixture = fixture
        self._kinds = {}

    def kind(self, mapped):
        if mapped not in self._kinds:
            try:
                mode = os.stat(mapped).st_mode
            except FileNotFoundError:
                self._kinds[mapped] = ("missing", None)
            except NotADirectoryError:
                self._kinds[mapped] = ("missing", None)
            else:
                name = os.path.relpath(os.fsdecode(os.path.realpath(mapped)), ROOT)
                if os.path.isdir(mapped):
                    self._kinds[mapped] = ("directory", None)
                elif name in self.fixture.changes and (mode & 0o170000) == 0o100000:
                    self._kinds[mapped] = ("file", name)
                else:
                    raise AssertionError(f"the fixture holds no model of {mapped!r}")
        return self._kinds[mapped]


def answers_for(text, tree, first, last):
    """Every answer the server may give when its one read returned `text`,
    the tree having been in steps first..last meanwhile."""
    if not text.startswith(GET):
        return [Expected("Unknown", UNKNOWN)]
    path = request_path(text)
    if not confined(path):
        return [Expected("404 (outside the root)", NOT_FOUND)]
    if b"\0" in path:
        return [Expected("nothing (a NUL in the path fails the request)", b"", fails=True)]
    mapped = ROOT.encode() + path
    kind, name = tree.kind(mapped)
    if kind == "missing":
        return [Expected("404", NOT_FOUND)]
    if kind == "file":
        return file_answers(name, tree.fixture, first, last)
    for index in INDEX_NAMES:
        index_kind, index_name = tree.kind(index_path(mapped, index))
        if index_kind == "file":
            return file_answers(index_name, tree.fixture, first, last)
    return [Expected("directory page", DIRECTORY_PAGE)]


def file_answers(name, fixture, first, last):
    may_cut = fixture.truncated_in(name, first, last)
    return [
        Expected(f"{name} as {inode!r} of {size} bytes", OK_HEAD, inode, size, may_cut)
        for inode, size in fixture.window(name, first, last)
    ]


def reads_of(sends):
    """What the server's one read may have returned: whatever had arrived,
    which on the loopback is a whole number of the client's sends, up to the
    read's limit."""
    reads, sent = [], b""
    for piece in sends:
        sent += piece
        read = sent[:RECEIVE_LIMIT]
        if read not in reads:
            reads.append(read)
    return reads


def paths_named(text, tree):
    """The file paths the trace may name while the server answers `text`."""
    if not text.startswith(GET):
        return set()
    path = request_path(text)
    if not confined(path) or b"\0" in path:
        return set()
    mapped = ROOT.encode() + path
    kind, _ = tree.kind(mapped)
    if kind == "file":
        return {mapped}
    for name in INDEX_NAMES if kind == "directory" else ():
        if tree.kind(index_path(mapped, name))[0] == "file":
            return {index_path(mapped, name)}
    return set()
