"""Runs inside a fresh user and network namespace: brings lo up holding
192.168.1.1/24 and 10.1.0.1/16 with a default route through it, listens on
0.0.0.0 on the given ports, runs the sender and prints one JSON line per
datagram received: port, destination (IP_PKTINFO), size and bytes (hex).

Usage: wol_namespace.py <ports, comma separated> <sender> [sender args...]
"""
import json
import socket
import subprocess
import sys
import time

IP_PKTINFO = 8


def main():
    ports = [int(p) for p in sys.argv[1].split(",") if p]
    sender = sys.argv[2:]
    for args in (["link", "set", "lo", "up"],
                 ["addr", "add", "192.168.1.1/24", "dev", "lo"],
                 ["addr", "add", "10.1.0.1/16", "dev", "lo"],
                 ["route", "add", "default", "dev", "lo"]):
        subprocess.run(["ip"] + args, check=True)
    sockets = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.bind(("0.0.0.0", port))
        s.setblocking(False)
        sockets.append((port, s))
    subprocess.run(sender, check=True)
    deadline = time.time() + 0.5
    seen = []
    while time.time() < deadline:
        got = False
        for port, s in sockets:
            try:
                data, anc, _, _ = s.recvmsg(2048, 256)
            except BlockingIOError:
                continue
            got = True
            dst = ""
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    dst = socket.inet_ntoa(value[8:12])
            seen.append({"port": port, "to": dst, "size": len(data), "hex": data.hex()})
        if not got:
            time.sleep(0.01)
    for entry in seen:
        print(json.dumps(entry))


if __name__ == "__main__":
    main()
