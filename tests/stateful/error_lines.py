"""Whether each line on the server's standard error is one that the script's
steps can have caused.

The server reports a failed request, and a failed accept, as "kind: message"
(the message of a failed system call "[errno] system text"), one line each,
and goes on. What a run's steps can make fail, and so what each line costs
of the causes seen so far (`Causes`, which the machine counts as the steps
are taken, always before the server can see them):
- a client that closes or resets its connection before its answer has ended:
  the server's read or send on it fails ("Connection reset by peer", "Broken
  pipe"), one request each; a reset before the server accepted it may fail
  the accept instead ("... (accept; connection dropped)");
- a file truncated while some request may be answered from it: the read or
  the send finds it short ("file ended after N of M bytes (read|send|map
  PATH)"), one request each, naming that file;
- a request whose path holds a NUL byte, which the server refuses
  ("... (request path holds a NUL byte)").
Any other line, or one more than its causes allow, is a fault.
"""

import re
from dataclasses import dataclass, field

CONNECTION = re.compile(rb"socket_error: \[(?:104|32)\] (?:Connection reset by peer|Broken pipe)")
ACCEPT = re.compile(rb"socket_error: \[(?:103|104)\] [A-Za-z ]+ \(accept; connection dropped\)")
FILE_SHORT = re.compile(rb"file_error: file ended after [0-9]+ of [0-9]+ bytes"
                        rb" \((?:read|send|map) (/var/www/[^ ()]+)\)")
NUL_PATH = re.compile(rb"file_error: \[22\] Invalid argument \(request path holds a NUL byte\)")


@dataclass
class Causes:
    let_go_early: int = 0  # connections closed or reset before their answer ended
    resets: int = 0  # connections the client reset
    cut: dict = field(default_factory=dict)  # path -> requests a truncation may cut
    nul_requests: int = 0


class ErrorLines:
    def __init__(self, causes):
        self.causes = causes
        self.pending = b""
        self.failed_requests = 0  # lines of requests that failed
        self.lines = []
        self._used = Causes()

    def feed(self, data):
        """Judges the whole lines of `data` (what came since the last call);
        returns what is wrong, or None."""
        self.pending += data
        *whole, self.pending = self.pending.split(b"\n")
        for line in whole:
            self.lines.append(line)
            wrong = self._judge(line)
            if wrong:
                return f"a line on standard error that {wrong}: {line!r}"
        return None

    def _judge(self, line):
        used, causes = self._used, self.causes
        if CONNECTION.fullmatch(line):
            if used.let_go_early >= causes.let_go_early:
                return (f"tells of one failed connection more than the {causes.let_go_early}"
                        " clients that let go before their answer ended")
            used.let_go_early += 1
            self.failed_requests += 1
            return None
        if ACCEPT.fullmatch(line):
            if used.resets >= causes.resets:
                return f"tells of a connection dropped, but {causes.resets} clients reset"
            used.resets += 1
            return None
        if match := FILE_SHORT.fullmatch(line):
            path = match[1].decode()
            if used.cut.get(path, 0) >= causes.cut.get(path, 0):
                return (f"tells of {path} cut short once more than the"
                        f" {causes.cut.get(path, 0)} answers under way when it was truncated")
            used.cut[path] = used.cut.get(path, 0) + 1
            self.failed_requests += 1
            return None
        if NUL_PATH.fullmatch(line):
            if used.nul_requests >= causes.nul_requests:
                return f"refuses a path with a NUL byte, of which {causes.nul_requests} came"
            used.nul_requests += 1
            self.failed_requests += 1
            return None
        return "no step of the script explains"
