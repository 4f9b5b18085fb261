"""A name server that answers every question "no such name" and writes each name asked for
to a file: it shows whether, and for what, a resolver was asked.

usage: dns_sink.py ADDRESS LOG
"""

import socket
import sys


def name_of(query):
    labels, at = [], 12
    while at < len(query) and query[at]:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n].decode(errors="replace"))
        at += 1 + n
    return ".".join(labels), at + 5


def main(address, log):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    with open(log, "a", buffering=1) as out:
        while True:
            query, peer = s.recvfrom(4096)
            if len(query) < 12:
                continue
            name, end = name_of(query)
            out.write(name + "\n")
            # The same id and question, flagged as an answer: no such name.
            s.sendto(query[:2] + b"\x81\x83" + query[4:6] + b"\x00\x00\x00\x00\x00\x00" + query[12:end], peer)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
