"""The document tree that one run of the state machine serves, and its history.

Every file of the tree is an inode whose bytes are a fixed pattern of its own:
byte i of the inode is always the same byte, whatever was done to it. A file
truncated in place keeps a prefix of its pattern, and one grown in place gets
the next bytes of it. So whatever the server reads from an inode, at whatever
moments, is a prefix of that inode's pattern, and the only freedom the model
has to allow is which inode and which length: the file as the server found it
(its size then) or as it opened it (a newer file moved over it since). A
replaced file is a new inode with a pattern of its own, moved over the old one
with rename, as mv does.

Each change to the tree is one step of the history, numbered from 0. A
connection's answer can only show a state of the tree between its first send
and the moment its end was seen: `window` gives the inodes and sizes of a path
in such a range.
"""

import os
import random
from dataclasses import dataclass, field

ROOT = "/var/www"
# On the same file system as ROOT (the private tmpfs over /var), so that a
# replacement moves over its file by rename.
STAGING = "/var/tmp/quarrow-stateful"

BLOCK = 65536
PAGE = 4096
MIB = 1 << 20
MAPPED_FROM = MIB  # files this large are mapped by the server, not read whole
PIECE = MIB  # a mapped file is copied out a piece of this size at a time

# The files the machine changes, each with the sizes around which its sizes
# are drawn (at the start of a run and for a replacement) and how far from
# them: the server's thresholds are the page (what a copy, a truncation or a
# growth moves by), where a file is mapped and its body corked, the last page
# before that, and large files, copied out in pieces: at a piece's end, and
# past 8 MiB too.
MUTABLE = {
    "index.htm": ((0, PAGE), 600),
    "small.bin": ((PAGE, 2 * PAGE, MAPPED_FROM - PAGE), PAGE + 1),
    "medium.bin": ((MAPPED_FROM,), PAGE + 1),
    "large.bin": ((2 * PIECE, 4 * PIECE, 8 * MIB), 70_000),
}
# A client that stops reading this one's answer holds its handler in the send.
HOLD = "hold.bin"
STATIC = {"withindex/index.html": 500, HOLD: 4 * MIB}
DIRECTORIES = ("withindex", "noindex")


class Patterns:
    """Prefix-stable bytes per seed: block i of a seed never changes."""

    def __init__(self):
        self._made = {}

    def bytes(self, seed, size):
        made = self._made.setdefault(seed, bytearray())
        while len(made) < size:
            block = len(made) // BLOCK
            chunk = random.Random(f"{seed}/{block}").randbytes(BLOCK)
            if block == 0:  # every byte value, CR, LF and NUL among them
                chunk = bytes(range(256)) + chunk[256:]
            made += chunk
        return memoryview(made)[:size]


PATTERNS = Patterns()


@dataclass(eq=False)
class Inode:
    number: int
    name: str
    seed: str
    size: int

    def content(self, size=None):
        return PATTERNS.bytes(self.seed, self.size if size is None else size)

    def __repr__(self):
        return f"{self.name}#{self.number}"


@dataclass
class Change:
    step: int  # the history step this change made
    inode: Inode  # the inode at the path from this step on
    size: int  # its size from this step on
    truncated: bool = False


@dataclass
class Fixture:
    step: int = 0
    inodes: list = field(default_factory=list)
    changes: dict = field(default_factory=dict)  # name -> [Change], oldest first
    _versions: dict = field(default_factory=dict)

    def create(self):
        """The tree with the files that never change."""
        for directory in DIRECTORIES:
            os.makedirs(os.path.join(ROOT, directory), exist_ok=True)
        os.makedirs(STAGING, exist_ok=True)
        with open(os.path.join(ROOT, "noindex", "other.txt"), "wb") as out:
            out.write(b"not an index\n")
        for name, size in STATIC.items():
            self._place(name, size)

    def place_mutable(self, sizes):
        """The files of MUTABLE, of the given `sizes` (name -> size), before
        any request."""
        for name in MUTABLE:
            self._place(name, sizes[name])

    def _new_inode(self, name, size):
        version = self._versions.get(name, 0)
        self._versions[name] = version + 1
        inode = Inode(len(self.inodes), name, f"{name}:{version}", size)
        self.inodes.append(inode)
        return inode

    def _place(self, name, size):
        inode = self._new_inode(name, size)
        staged = os.path.join(STAGING, name.replace("/", "_"))
        with open(staged, "wb") as out:
            out.write(inode.content())
        os.rename(staged, os.path.join(ROOT, name))
        self.changes.setdefault(name, []).append(Change(self.step, inode, size))

    def current(self, name):
        return self.changes[name][-1].inode

    # The three changes a run makes; each is one step of the history.

    def replace(self, name, size):
        self.step += 1
        self._place(name, size)

    def truncate(self, name, size):
        inode = self.current(name)
        size = min(size, inode.size)
        self.step += 1
        os.truncate(os.path.join(ROOT, name), size)
        inode.size = size
        self.changes[name].append(Change(self.step, inode, size, truncated=True))

    def grow(self, name, extra):
        """Appends the next `extra` bytes of the inode's pattern. The kernel
        copies a write into the file a page at a time and moves its end after
        each page, so a look meanwhile finds the size at any page boundary
        between the two."""
        inode = self.current(name)
        self.step += 1
        with open(os.path.join(ROOT, name), "ab") as out:
            out.write(inode.content(inode.size + extra)[inode.size:])
        start, inode.size = inode.size, inode.size + extra
        for size in range((start // PAGE + 1) * PAGE, inode.size, PAGE):
            self.changes[name].append(Change(self.step, inode, size))
        self.changes[name].append(Change(self.step, inode, inode.size))

    def window(self, name, first, last):
        """(inode, size) pairs that the path showed in steps first..last."""
        shown = []
        for change in self.changes[name]:
            if change.step > last:
                break
            if change.step <= first:
                shown = []  # only the newest change up to `first` still shows then
            pair = (change.inode, change.size)
            if pair not in shown:
                shown.append(pair)
        return shown

    def truncated_in(self, name, first, last):
        return any(first < c.step <= last and c.truncated for c in self.changes[name])

    def sizes(self):
        """Every size any file had: what a trace line can give as a size."""
        return {c.size for history in self.changes.values() for c in history}

    def truncated_inodes(self):
        return {c.inode.number for history in self.changes.values() for c in history if c.truncated}
