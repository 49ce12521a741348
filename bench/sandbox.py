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

A second network namespace, linked to the first by a veth pair, stands for
another host where a load must not come from the relay's own (see
Sandbox.peer); it is held by a process of the PID namespace, so it and the
pair go with the rest.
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

# The peer namespace's holder: says it is in a namespace of its own, then
# waits to be killed with the PID namespace.
HOLDER = """
import ctypes, os, signal, sys
if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
    print(os.strerror(ctypes.get_errno()), flush=True)
    sys.exit(1)
print("ready", flush=True)
signal.pause()
"""

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))


class Peer:
    """The other end of the veth pair: a network namespace, its address
    there and this side's here; enter() is a preexec_fn that starts a
    program in it."""

    def __init__(self, fd, here, there):
        self.fd, self.here, self.there = fd, here, there

    def enter(self):
        if _libc.setns(self.fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into the peer namespace")


class Sandbox:
    def __init__(self):
        self.keeper, self.reason, self.holder, self.peer_fd = None, None, None, -1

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

    def peer(self, here, there, prefix=24):
        """A host of its own beside the benchmark's, once inside the
        namespaces: a network namespace linked to this one by a veth pair,
        with the address `here` on this side and `there` on its side, both
        in one /prefix. A Peer, or None with self.reason saying why not.
        Nothing of it is on the host: the pair lives in the two namespaces
        and goes with them."""
        if not self.keeper:
            self.reason = "no namespaces of the benchmark's own"
            return None
        self.holder = subprocess.Popen([sys.executable, "-c", HOLDER], preexec_fn=_die_with_parent,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        said = self.holder.stdout.readline().strip()
        if said != "ready":
            self.reason = f"no peer namespace: {said or 'its holder died'}"
            return None
        self.peer_fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)
        peer = Peer(self.peer_fd, here, there)
        # ip, a process of the PID namespace, knows the holder by its number there.
        with open(f"/proc/{self.holder.pid}/status") as f:
            inside = next(line.split()[-1] for line in f if line.startswith("NSpid:"))
        steps = [(None, ["ip", "link", "add", "bench-relay", "type", "veth", "peer", "name", "bench-load"]),
                 (None, ["ip", "link", "set", "bench-load", "netns", inside]),
                 (None, ["ip", "addr", "add", f"{here}/{prefix}", "dev", "bench-relay"]),
                 (None, ["ip", "link", "set", "bench-relay", "up"]),
                 (peer.enter, ["ip", "link", "set", "lo", "up"]),
                 (peer.enter, ["ip", "addr", "add", f"{there}/{prefix}", "dev", "bench-load"]),
                 (peer.enter, ["ip", "link", "set", "bench-load", "up"])]
        for enter, cmd in steps:
            try:
                done = subprocess.run(cmd, preexec_fn=enter, capture_output=True, text=True, timeout=30)
            except (OSError, subprocess.SubprocessError) as e:
                self.reason = f"{' '.join(cmd)}: {e}"
                return None
            if done.returncode != 0:
                self.reason = f"{' '.join(cmd)}: {done.stderr.strip() or done.returncode}"
                return None
        return peer

    def leave(self):
        """Ends every process of the namespace, and with them the namespace."""
        if self.peer_fd >= 0:  # else it would hold the peer namespace, and the pair, past the holder
            os.close(self.peer_fd)
            self.peer_fd = -1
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
