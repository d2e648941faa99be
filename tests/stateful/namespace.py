"""A network and mount namespace of the test's own, as the C++ end-to-end
tests have (tests/support/private_namespace.*): loopback up, a fresh tmpfs
over /var. The server inside binds port 6666 and serves /var/www as it would
on a host, and neither the host's port nor its document root is touched.

The test runs itself again under unshare(1): as root, or, where user
namespaces are allowed, as the root of one of its own.
"""

import fcntl
import socket
import struct
import subprocess
import sys

SKIPPED = 77
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFF_RUNNING = 0x40


def run_inside(command):
    """Runs `command` in a private namespace; returns its exit status."""
    attempts = (["unshare", "--net", "--mount"],
                ["unshare", "--map-root-user", "--net", "--mount"])
    reasons = []
    for unshare in attempts:
        probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
        if probe.returncode == 0:
            sys.stdout.flush()
            return subprocess.run(unshare + command).returncode
        reasons.append(f"{' '.join(unshare)}: {probe.stderr.strip()}")
    print("stateful: skipped: no private namespace (" + "; ".join(reasons) + ")")
    return SKIPPED


def set_up():
    """Inside the namespace: "" on success, otherwise why not."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var"],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        return f"mount tmpfs /var: {mounted.stderr.strip()}"
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            request = struct.pack("16sH14x", b"lo", 0)
            flags = struct.unpack("16sH14x", fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
            up = struct.pack("16sH14x", b"lo", flags | IFF_UP | IFF_RUNNING)
            fcntl.ioctl(probe, SIOCSIFFLAGS, up)
    except OSError as failure:
        return f"loopback up: {failure}"
    return ""
