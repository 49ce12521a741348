# SPDX-License-Identifier: Apache-2.0
# The restart test's load: clients sending through the relay at a steady
# pace while a command (a restart, a kill) runs in the middle, and what they
# saw of it.
#
#   systemd_restart_clients.py TAG RELAYPORT PORTSFILE SECONDS COMMAND...
#
# CLIENTS clients on 127.0.0.1 (50 unless the environment says otherwise)
# each send "TAG-N SEQUENCE" every EVERY seconds (0.010) for SECONDS to
# 127.0.0.1:RELAYPORT, a slice of them every 10 ms at most; COMMAND starts
# halfway. Then they wait up to 3 s
# for the last replies and print one line of NAME=VALUE: sent, lost (sent
# but never answered), gap (the longest time in which no client got a
# reply), recovered (the longest a client waited, from the end of COMMAND,
# for the reply to a datagram sent after it; -1 if one never got one),
# answered_again (the clients that did), changed (the clients that reached
# the target from more than one port, as PORTSFILE, the target's notes,
# tells), seen (the clients the target saw), took (COMMAND's time) and
# status (its exit status).
import os
import resource
import select
import socket
import subprocess
import sys
import time

# Not named in Python's socket module.
SO_RCVBUFFORCE = 33

CLIENTS = int(os.environ.get("CLIENTS", "50"))
EVERY = float(os.environ.get("EVERY", "0.010"))
TICK = min(EVERY, 0.010)
PER_TICK = -(-CLIENTS * TICK // EVERY)  # rounded up
PER_TICK = int(min(CLIENTS, max(1, PER_TICK)))
DRAIN = 3.0 + EVERY

# A socket a client, and a few for the rest.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < CLIENTS + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, CLIENTS + 64), hard))

tag, relay_port, ports_file, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
command = sys.argv[5:]
relay = ("127.0.0.1", relay_port)

socks = []
for _ in range(CLIENTS):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for the replies a restart queues and then sends at once.
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 20)
    except OSError:
        pass
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    socks.append(s)
by_fd = {s.fileno(): i for i, s in enumerate(socks)}
names = [f"{tag}-{i}" for i in range(CLIENTS)]
sent = [0] * CLIENTS
answered = [set() for _ in range(CLIENTS)]
replies = []  # the time of every reply
after_from = [None] * CLIENTS  # the first sequence sent after COMMAND ended
after_reply = [None] * CLIENTS  # when its reply, or a later one's, came
poller = select.epoll()
for s in socks:
    poller.register(s.fileno(), select.EPOLLIN)


def receive(now):
    for fd, _ in poller.poll(0, len(socks)):
        i = by_fd[fd]
        # A bounded burst a socket, so that no client starves the others.
        for _ in range(256):
            try:
                data, sender = socks[i].recvfrom(2048)
            except BlockingIOError:
                break
            if sender != relay:
                continue
            try:
                seq = int(data.split(b" ", 1)[1])
            except (IndexError, ValueError):
                continue
            answered[i].add(seq)
            replies.append(now)
            if after_from[i] is not None and after_reply[i] is None and seq >= after_from[i]:
                after_reply[i] = now


start = time.monotonic()
event_at = start + seconds / 2
end = start + seconds
process = None
began = ended = None
status = None
next_round = start
now = start
turn = 0  # the next client to send
# Paced by time: a slice every TICK, none made up for when late.
while now < end:
    if now >= next_round:
        for _ in range(PER_TICK):
            i = turn
            turn = (turn + 1) % CLIENTS
            socks[i].sendto(f"{names[i]} {sent[i]}".encode(), relay)
            sent[i] += 1
        next_round = max(next_round + TICK, now)
    if process is None and now >= event_at:
        began = now
        log = open(f"{ports_file}.command.log", "ab")
        process = subprocess.Popen(command, stdout=log, stderr=log)
    if process is not None and ended is None and process.poll() is not None:
        ended = now
        status = process.returncode
        after_from = list(sent)
    timeout = max(0.0, min(next_round, end) - time.monotonic())
    poller.poll(timeout)
    now = time.monotonic()
    receive(now)
sending_ended = now
# The last replies, and COMMAND's end should it still run (bounded too).
while now < sending_ended + DRAIN and (ended is None or any(len(a) < n for a, n in zip(answered, sent))):
    poller.poll(0.05)
    now = time.monotonic()
    receive(now)
    if process is not None and ended is None and process.poll() is not None:
        ended = now
        status = process.returncode
if ended is None:
    process.kill()
    process.wait()
    status = "timeout"

lost = sum(n - len(a) for a, n in zip(answered, sent))
# The longest silence while the clients sent: from their start to the
# first reply, between replies, and from the last reply to their end.
marks = [start] + sorted(t for t in replies if t <= sending_ended) + [sending_ended]
gap = max(b - a for a, b in zip(marks, marks[1:]))
waits = [r - ended if r is not None and ended is not None else None for r in after_reply]
again = sum(w is not None for w in waits)
recovered = max(waits) if again == CLIENTS else -1
ports = {}
with open(ports_file) as f:
    for line in f:
        parts = line.split()
        if len(parts) == 2 and parts[0].startswith(f"{tag}-"):
            ports.setdefault(parts[0], set()).add(parts[1])
changed = sum(len(p) > 1 for p in ports.values())
print(
    f"sent={sum(sent)} lost={lost} gap={gap:.3f} recovered={recovered:.3f} answered_again={again}"
    f" changed={changed} seen={len(ports)} took={(ended or now) - began:.3f} status={status}"
)
