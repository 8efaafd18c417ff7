#!/usr/bin/python3
"""Test stand-in for a relay that joins the client with a remote streamer.

Speaks TLS as the relay (outer session) on 127.0.0.1 (port printed as
"PORT <n>"). Inside the outer session's application data it runs the
streamer's TLS server (inner session), then the ready exchange: the client
sends "CSD:Ready" and a NUL, the double answers per --mode:

  ok        "SSD:Ready" and a NUL, then the inner session runs directly on TCP
  tenth     "SSD:Ready" and "X" (any tenth byte), then as ok
  short     "SSD:R", then closes
  badinner  the inner handshake fails (TLS 1.3 only); the outer session then
            echoes

Once the inner session is on TCP it echoes. Every decrypted piece is written
to --record as "<layer> <hex>" lines ("outer", "inner"), plus "inner-close"
when the client closes the inner session.
"""
import argparse
import socket
import ssl
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--streamer-cert", required=True)
    ap.add_argument("--streamer-key", required=True)
    ap.add_argument("--mode", default="ok")
    ap.add_argument("--record", required=True)
    a = ap.parse_args()

    record = open(a.record, "a", buffering=1)

    def note(layer, data=b""):
        record.write("%s %s\n" % (layer, data.hex()))

    outer_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    outer_ctx.load_cert_chain(a.cert, a.key)
    inner_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    inner_ctx.load_cert_chain(a.streamer_cert, a.streamer_key)
    if a.mode == "badinner":
        inner_ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        inner_ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()

    o_in, o_out = ssl.MemoryBIO(), ssl.MemoryBIO()
    outer = outer_ctx.wrap_bio(o_in, o_out, server_side=True)

    def flush_outer():
        data = o_out.read()
        if data:
            conn.sendall(data)

    def feed_outer():
        data = conn.recv(65536)
        if not data:
            raise EOFError()
        o_in.write(data)

    def outer_read():
        """Plaintext from the outer session, at least one byte."""
        while True:
            try:
                data = outer.read(65536)
                flush_outer()
                if data:
                    note("outer", data)
                    return data
                raise EOFError()
            except ssl.SSLWantReadError:
                flush_outer()
                feed_outer()

    def outer_write(data):
        outer.write(data)
        flush_outer()

    while True:
        try:
            outer.do_handshake()
            flush_outer()
            break
        except ssl.SSLWantReadError:
            flush_outer()
            feed_outer()

    i_in, i_out = ssl.MemoryBIO(), ssl.MemoryBIO()
    inner = inner_ctx.wrap_bio(i_in, i_out, server_side=True)
    try:
        while True:
            try:
                inner.do_handshake()
                if i_out.pending:
                    outer_write(i_out.read())
                break
            except ssl.SSLWantReadError:
                if i_out.pending:
                    outer_write(i_out.read())
                i_in.write(outer_read())
    except ssl.SSLError:
        # The alert goes back inside the outer session, which then echoes.
        if i_out.pending:
            outer_write(i_out.read())
        note("inner-handshake-failed")
        try:
            while True:
                outer_write(outer_read())
        except (EOFError, ssl.SSLError, OSError):
            return

    ready = b""
    while len(ready) < 10:
        ready += outer_read()
    if a.mode == "short":
        outer_write(b"SSD:R")
        conn.close()
        return
    outer_write(b"SSD:ReadyX" if a.mode == "tenth" else b"SSD:Ready\0")

    # The inner session now runs directly on TCP.
    leftover = o_in.read()
    if leftover:
        i_in.write(leftover)
    while True:
        try:
            data = inner.read(65536)
            if not data:
                note("inner-close")
                return
            note("inner", data)
            inner.write(data)
            conn.sendall(i_out.read())
        except ssl.SSLWantReadError:
            if i_out.pending:
                conn.sendall(i_out.read())
            data = conn.recv(65536)
            if not data:
                return
            i_in.write(data)
        except ssl.SSLZeroReturnError:
            note("inner-close")
            return


if __name__ == "__main__":
    try:
        main()
    except (EOFError, ConnectionError):
        sys.exit(0)
