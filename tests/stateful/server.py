"""The real executable as a child process of the test, inside the private
namespace: its trace and its standard error read by threads of their own as
they come (so the trace's reader never stalls it), its descriptors counted in
/proc, SIGINT and its exit status."""

import os
import signal
import subprocess
import threading
import time

START_LIMIT = 10.0


def _default_signals():
    # In the child, before exec: SIGINT must reach the server's monitor, even
    # when the test itself was started with SIGINT ignored or blocked.
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class _Drain(threading.Thread):
    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.data = bytearray()
        self.closed = False  # the writer's end has closed
        self.lock = threading.Lock()
        self.grown = threading.Condition(self.lock)

    def run(self):
        while True:
            chunk = os.read(self.fd, 1 << 20)
            with self.lock:
                if not chunk:
                    self.closed = True
                    self.grown.notify_all()
                    return
                self.data += chunk
                self.grown.notify_all()

    def snapshot(self, start=0):
        with self.lock:
            return bytes(self.data[start:]), self.closed

    def take(self):
        """What has come since the last take, which is kept no longer here
        (a run's trace carries every file it served)."""
        with self.lock:
            data = bytes(self.data)
            self.data.clear()
            return data

    def wait_closed(self, seconds):
        with self.lock:
            return self.grown.wait_for(lambda: self.closed, seconds)

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while text not in self.data and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.grown.wait(left)
            return text in self.data


class Server:
    def __init__(self, executable):
        self.process = subprocess.Popen(
            [executable], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=_default_signals, close_fds=True)
        self.pid = self.process.pid
        self.trace = _Drain(self.process.stdout.fileno())
        self.errors = _Drain(self.process.stderr.fileno())
        self.trace.start()
        self.errors.start()
        self.sigint_at = None
        if not self.trace.wait_for(b"Waiting to accept\n", START_LIMIT):
            self.kill()
            raise AssertionError("the server did not start listening: "
                                 + self.error_text())

    def alive(self):
        return self.process.poll() is None

    def descriptors(self):
        """The descriptors it holds, but for the files of /proc and /sys that
        it holds only while it reads one, and those closed while counted."""
        count = 0
        directory = f"/proc/{self.pid}/fd"
        for entry in os.listdir(directory):
            try:
                target = os.readlink(os.path.join(directory, entry))
            except FileNotFoundError:
                continue
            if not target.startswith(("/proc/", "/sys/")):
                count += 1
        return count

    def sigint(self, now):
        self.sigint_at = now
        self.process.send_signal(signal.SIGINT)

    def exit_status(self):
        return self.process.poll()

    def error_text(self):
        return self.errors.snapshot()[0].decode(errors="replace")

    def kill(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        self.trace.join(5)
        self.errors.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
