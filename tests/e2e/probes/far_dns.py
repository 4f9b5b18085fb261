"""A name server for a test's own network namespace: answers A questions for the names it is
given, "no such name" for every other, and writes each name asked to a file.

usage: far_dns.py ADDRESS LOG NAME=IPV4...
"""

import socket
import struct
import sys


def question(query):
    labels, at = [], 12
    while at < len(query) and query[at]:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n].decode(errors="replace"))
        at += 1 + n
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0] if at + 3 <= len(query) else 0
    return ".".join(labels).lower(), qtype, at + 5


def main(address, log, *entries):
    names = dict(e.split("=", 1) for e in entries)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    with open(log, "a", buffering=1) as out:
        while True:
            query, peer = s.recvfrom(4096)
            if len(query) < 12:
                continue
            name, qtype, end = question(query)
            out.write(name + "\n")
            known = name in names
            answers = 1 if known and qtype == 1 else 0
            flags = 0x8180 if known else 0x8183
            reply = query[:2] + struct.pack("!HHHHH", flags, 1, answers, 0, 0) + query[12:end]
            if answers:
                reply += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 30, 4) + socket.inet_aton(names[name])
            s.sendto(reply, peer)


if __name__ == "__main__":
    main(*sys.argv[1:])
