#!/usr/bin/python3
"""Test stand-in for a relay server, in TLS mode or in wss mode.

Listens on 127.0.0.1 (port printed as "PORT <n>"). --mode tls speaks TLS on
TCP; --mode wss speaks websocket over TLS on the path "/relay/websocket" with
the sub-protocol given by --subprotocol (every message is part of one byte
stream in each direction).

Per connection the relay reads one request (bytes up to a blank line) and
answers it from the next entry of the JSON --script (a list; the last entry
serves every further connection). Entry members, all optional:

  status      status line, default "HTTP/1.0 200 OK"
  headers     header lines after it, e.g. ["SST:   Ready", "Content-Length: 5"]
  body        text sent after the blank line
  close       "request": close before answering; "header": close after it
  heartbeats  (stream requests) 10-byte heartbeats sent after the first token,
              each one must come back unchanged
  ready       (stream requests, default true) send "QXS:Ready" and a NUL after
              the heartbeats and read "QXC:Ackdy"
  after       what follows the token exchange: "echo" (default), "tunnel"
              (TLS mode: the streamer's TLS handshake inside the relay session,
              the "CSD:Ready"/"SSD:Ready" exchange in the relay session, then
              the streamer session on TCP, echoing), "partial" (sends the
              text of the member "partial" and closes), "close", "forward"
              (joins the stream to one new TCP connection to --forward
              HOST:PORT, both ways, until either side ends)

A probe request ("qxc_probe") is answered and then the connection is left to
the client. The --record file gets one line per event:
  CONN <n>, PATH <p>, SUBPROTOCOL <p>, ORIGIN <o>, REQUEST <request line>,
  TOKEN <hex of 10 bytes>, HEARTBEAT-ECHO ok|bad, ECHOED <total bytes>,
  INNER-READY <hex>, INNER <hex>, INNER-CLOSE, ERROR <text>.
"""
import argparse
import asyncio
import json
import os
import queue
import socket
import ssl
import sys
import threading
import traceback

RELAY_PATH = "/relay/websocket"


class Closed(Exception):
    pass


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", buffering=1)

    def __call__(self, text):
        with self.lock:
            self.out.write(text + "\n")


class TlsStream:
    """The relay session over TCP, with the TLS state in memory so that the
    streamer session can take over the raw socket afterwards."""

    def __init__(self, conn, ctx):
        self.conn = conn
        # A relay forwards each piece as it comes: without this the last
        # short segment of a video record waits for the client's delayed
        # acknowledgement (up to 40 ms), which then counts as the program's
        # own delay in the end-to-end figures.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Forwarding reads and writes from two threads: the TLS state and
        # its buffers are kept under one lock, held for no socket call; the
        # order of the records put on the wire under a second one, which
        # only a writer holds while it writes (two threads flushing at once
        # could send a later record first, which the peer rejects as a bad
        # record MAC). A write that waits for the client to read never holds
        # back the reading of what the client sends: both ends may be
        # writing at once, and neither reads before its write is through.
        self.lock = threading.Lock()
        self.wlock = threading.Lock()
        self.i, self.o = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.i, self.o, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()

    def _flush(self):
        data = self.o.read()
        if data:
            self.conn.sendall(data)

    def _feed(self):
        data = self.conn.recv(65536)
        if not data:
            raise Closed()
        with self.lock:
            self.i.write(data)

    def _write_pending(self):
        # Whatever the TLS state has to send, in the order it was made: read
        # out of it and written under the write lock only.
        with self.wlock:
            with self.lock:
                data = self.o.read()
            if data:
                self.conn.sendall(data)

    def recv(self):
        while True:
            pending = False
            with self.lock:
                try:
                    data = self.tls.read(65536)
                    pending = self.o.pending > 0
                    if not data:
                        raise Closed()
                except ssl.SSLWantReadError:
                    data = None
                    pending = self.o.pending > 0
                except ssl.SSLZeroReturnError:
                    raise Closed()
            if pending:
                self._write_pending()
            if data:
                return data
            self._feed()  # waits for the socket without the lock

    def send(self, data):
        with self.wlock:
            with self.lock:
                self.tls.write(data)
                out = self.o.read()
            if out:
                self.conn.sendall(out)

    def close(self):
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()


class WsStream:
    """Bridges one websocket connection of the asyncio server to a thread."""

    def __init__(self, ws, loop):
        self.ws, self.loop = ws, loop
        self.incoming = queue.Queue()

    def recv(self):
        data = self.incoming.get()
        if data is None:
            raise Closed()
        return data

    def send(self, data):
        fut = asyncio.run_coroutine_threadsafe(self.ws.send(bytes(data)), self.loop)
        try:
            fut.result()
        except Exception:
            raise Closed()

    def close(self):
        fut = asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop)
        try:
            fut.result(timeout=5)
        except Exception:
            pass


class Reader:
    """Exact reads over a stream of chunks."""

    def __init__(self, stream):
        self.stream, self.buf = stream, b""

    def until(self, marker):
        while marker not in self.buf:
            self.buf += self.stream.recv()
        head, self.buf = self.buf.split(marker, 1)
        return head

    def exact(self, n):
        while len(self.buf) < n:
            self.buf += self.stream.recv()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def some(self):
        if self.buf:
            data, self.buf = self.buf, b""
            return data
        return self.stream.recv()


def run_tunnel(stream, reader, args, note):
    """The streamer's TLS server inside the relay session, then on TCP."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.streamer_cert, args.streamer_key)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    i_in, i_out = ssl.MemoryBIO(), ssl.MemoryBIO()
    inner = ctx.wrap_bio(i_in, i_out, server_side=True)
    if reader.buf:
        i_in.write(reader.buf)
        reader.buf = b""
    while True:
        try:
            inner.do_handshake()
            if i_out.pending:
                stream.send(i_out.read())
            break
        except ssl.SSLWantReadError:
            if i_out.pending:
                stream.send(i_out.read())
            i_in.write(stream.recv())
    # The ready exchange runs in the relay session, after the handshake.
    note("INNER-READY " + reader.exact(10).hex())
    stream.send(b"SSD:Ready\0")
    # The streamer session now runs on TCP, below the relay session.
    leftover = stream.i.read()
    if leftover:
        i_in.write(leftover)
    conn = stream.conn
    while True:
        try:
            data = inner.read(65536)
            if not data:
                note("INNER-CLOSE")
                return
            note("INNER " + data.hex())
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
            note("INNER-CLOSE")
            return


def serve(stream, entry, args, note):
    reader = Reader(stream)
    request = reader.until(b"\r\n\r\n").decode("latin-1")
    note("REQUEST " + request.split("\r\n", 1)[0])
    if entry.get("close") == "request":
        return
    reply = entry.get("status", "HTTP/1.0 200 OK") + "\r\n"
    for line in entry.get("headers", []):
        reply += line + "\r\n"
    reply += "\r\n" + entry.get("body", "")
    stream.send(reply.encode("latin-1"))
    if entry.get("close") == "header":
        return
    if "qxc_connect" not in request:
        # A probe: the client drops this connection.
        while True:
            reader.some()
    note("TOKEN " + reader.exact(10).hex())
    for n in range(int(entry.get("heartbeats", 0))):
        beat = ("HB%07d" % n).encode() + b"\0"
        stream.send(beat)
        note("HEARTBEAT-ECHO " + ("ok" if reader.exact(10) == beat else "bad"))
    if not entry.get("ready", True):
        while True:
            reader.some()
    stream.send(b"QXS:Ready\0")
    note("TOKEN " + reader.exact(10).hex())
    after = entry.get("after", "echo")
    if after == "close":
        return
    if after == "partial":
        stream.send(entry.get("partial", "").encode("latin-1"))
        return
    if after == "tunnel":
        run_tunnel(stream, reader, args, note)
        return
    if after == "forward":
        run_forward(stream, reader, args, note)
        return
    total = 0
    try:
        while True:
            data = reader.some()
            stream.send(data)
            total += len(data)
    finally:
        note("ECHOED %d" % total)


def run_forward(stream, reader, args, note):
    """Joins the relay stream to one new TCP connection to --forward."""
    host, port = args.forward.rsplit(":", 1)
    peer = socket.create_connection((host, int(port)))
    peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    note("FORWARD %s" % args.forward)

    def back():
        try:
            while True:
                data = peer.recv(65536)
                if not data:
                    break
                stream.send(data)
        except (Closed, OSError):
            pass
        finally:
            stream.close()

    threading.Thread(target=back, daemon=True).start()
    try:
        while True:
            peer.sendall(reader.some())
    except (Closed, OSError):
        pass
    finally:
        try:
            peer.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        peer.close()


def entry_for(script, index):
    return script[min(index, len(script) - 1)]


class Counter:
    def __init__(self):
        self.lock, self.n = threading.Lock(), 0

    def next(self):
        with self.lock:
            n = self.n
            self.n += 1
            return n


def handle(stream, index, script, args, note):
    note("CONN %d" % index)
    try:
        serve(stream, entry_for(script, index), args, note)
    except Closed:
        pass
    except (ConnectionError, ssl.SSLError, OSError) as e:
        note("ERROR %r" % (e,))
        traceback.print_exc()
    finally:
        stream.close()


def run_tls(args, script, note, ctx):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    counter = Counter()

    def one(conn):
        try:
            stream = TlsStream(conn, ctx)
        except (Closed, ssl.SSLError, OSError):
            conn.close()
            return
        handle(stream, counter.next(), script, args, note)

    def end_on_eof():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=end_on_eof, daemon=True).start()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=one, args=(conn,), daemon=True).start()


async def run_wss(args, script, note, ctx):
    import websockets

    counter = Counter()
    loop = asyncio.get_running_loop()

    async def handler(ws, path):
        index = counter.next()
        note("PATH " + path)
        note("SUBPROTOCOL " + str(ws.subprotocol))
        note("ORIGIN " + str(ws.request_headers.get("Origin")))
        if path != RELAY_PATH:
            await ws.close()
            return
        stream = WsStream(ws, loop)
        worker = threading.Thread(target=handle, args=(stream, index, script, args, note),
                                  daemon=True)
        worker.start()
        try:
            async for message in ws:
                if isinstance(message, str):
                    message = message.encode()
                stream.incoming.put(message)
        except websockets.exceptions.ConnectionClosed:
            pass
        stream.incoming.put(None)
        await loop.run_in_executor(None, worker.join)

    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx,
                                    subprotocols=[args.subprotocol], max_size=None,
                                    compression=None)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["tls", "wss"], required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--subprotocol", default="")
    ap.add_argument("--streamer-cert")
    ap.add_argument("--streamer-key")
    ap.add_argument("--forward", default="", help="HOST:PORT for entries with \"after\": \"forward\"")
    args = ap.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    if not isinstance(script, list) or not script:
        script = [{}]
    note = Recorder(args.record)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.mode == "tls":
        run_tls(args, script, note, ctx)
    else:
        asyncio.run(run_wss(args, script, note, ctx))


if __name__ == "__main__":
    main()
