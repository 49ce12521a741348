# SPDX-License-Identifier: Apache-2.0
# The restart test's target: answers every datagram, and notes each port a
# client's datagrams came from, the first time it sees it.
import socket
import sys

# Not named in Python's socket module.
SO_RCVBUFFORCE = 33

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# Room for what a restart queues and then relays at once (as root, past
# net.core.rmem_max).
try:
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
except OSError:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
seen = set()
while True:
    data, sender = s.recvfrom(2048)
    # A datagram is "CLIENT SEQUENCE"; noted before its reply, which the
    # client may be waiting for.
    client = data.split(b" ", 1)[0].decode(errors="replace")
    if (client, sender[1]) not in seen:
        seen.add((client, sender[1]))
        print(client, sender[1], flush=True)
    s.sendto(data, sender)
