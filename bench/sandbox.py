# SPDX-License-Identifier: Apache-2.0
"""The benchmark's own network and PID namespaces, which the process enters
and every program it starts afterwards shares.

The network namespace gives kernel NAT's rules, and whatever tarnwick's
in-kernel mode attaches, a loopback of their own, so the host's is never
touched and all the rows share one. The PID namespace makes sure nothing
outlives the benchmark: its first process (the keeper) dies with the
benchmark, however that ends, and the kernel then kills every process left
in it (an nginx worker, a socat child), which frees the network namespace
and every rule and program in it.
"""
import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import time

CLONE_NEWNET, CLONE_NEWPID = 0x40000000, 0x20000000
PR_SET_PDEATHSIG = 1
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1

# PID 1 of the namespace: reaps orphans (socat's children, nginx's workers)
# so that they do not pile up as zombies over the rounds.
KEEPER = """
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(1)
"""

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))


class Sandbox:
    def __init__(self):
        self.keeper, self.reason = None, None

    def enter(self):
        """True when the process is now in namespaces of its own; else
        self.reason says why not, and nothing has changed. Call it after
        anything that needs the network; afterwards the process can start
        no thread (the kernel allows none in a PID namespace other than its
        children's), only processes."""
        if _libc.unshare(CLONE_NEWNET | CLONE_NEWPID) != 0:
            self.reason = os.strerror(ctypes.get_errno())
            return False
        # The first child is the PID namespace's init; in a session of its
        # own, so that a Ctrl-C reaches the benchmark, which cleans up, and
        # not the keeper, whose end would pull everything away under it.
        self.keeper = subprocess.Popen([sys.executable, "-c", KEEPER], preexec_fn=_die_with_parent,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        _loopback_up()
        return True

    def leave(self):
        """Ends every process of the namespace, and with them the namespace."""
        if not self.keeper:
            return
        self.keeper.kill()
        # The keeper cannot be reaped before every other process of the
        # namespace is, and some of those are the benchmark's own children,
        # killed with it: they are reaped here, for 10 s at most.
        deadline = time.monotonic() + 10
        while self.keeper.poll() is None and time.monotonic() < deadline:
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            time.sleep(0.01)
        self.keeper = None
