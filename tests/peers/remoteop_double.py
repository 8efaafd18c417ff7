#!/usr/bin/python3
"""Stand-in for the remote computer's end of a RemoteOP stream.

Written from the RemoteOP wire tables: TLV frames (u8 type, u8 0, u16
little-endian payload length), the 1560-byte handshake (type 39, body
length 1556 big-endian, zeros to offset 24, JSON text), its answer (type
40 big-endian, body length, result byte), 64-byte pings (type 37, command
1 at +2, tick at +4) answered with type 38, and records on type 49: an
8-byte header (u32 jsonLength, u32 dataLength, little-endian), then the
JSON bytes, then the data bytes.

Prints one JSON line {"port": P, "control": C} and serves one stream at a
time on P. Every frame and every reassembled record is appended as one
JSON line to --capture. Cues arrive as text lines on the control port C,
each answered "ok":
  echo                  send the last captured record back
  close_mid             send half a record, then close the stream
  short_header          send a type-49 frame of 3 bytes
  huge_json             send a record header announcing 100000 JSON bytes
  huge_data             send a record header announcing 4 GiB of data
  usbdata HWID HEX      send a "usbData" record for HWID with those bytes
  ping_off / ping_on    stop or resume answering pings
  close                 close the stream
"""
import argparse
import json
import socket
import struct
import sys
import threading

HANDSHAKE, COMMAND, COMMAND_REPLY, JSONREC = 32, 37, 38, 49


def frame(ftype, payload):
    return struct.pack('<BBH', ftype, 0, len(payload)) + payload


class Double:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.conn = None
        self.pings = args.pings == 'echo'
        self.last_record = None
        self.capture = open(args.capture, 'a', buffering=1)

    def note(self, **entry):
        with self.lock:
            self.capture.write(json.dumps(entry) + '\n')

    def send(self, data):
        conn = self.conn
        if conn is not None:
            try:
                conn.sendall(data)
            except OSError:
                pass

    def read_exact(self, conn, n):
        buf = b''
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def answer_handshake(self, payload):
        ok = (len(payload) == 1560 and struct.unpack('>H', payload[0:2])[0] == 39
              and struct.unpack('>H', payload[2:4])[0] == 1556
              and payload[4:24] == bytes(20))
        text = payload[24:].split(b'\0', 1)[0]
        try:
            body = json.loads(text.decode())
        except ValueError:
            body = {}
        ok = ok and body.get('remoteSessionID') == self.args.session_id \
            and body.get('sessionKey') == self.args.session_key
        self.note(kind='handshake', ok=ok, json=text.decode(errors='replace'),
                  hex=payload.hex())
        mode = self.args.answer
        if mode == 'silence':
            return
        if mode == 'short':
            self.send(frame(HANDSHAKE, struct.pack('>HH', 40, 1)))
        elif mode == 'long':
            self.send(frame(HANDSHAKE, struct.pack('>HHB', 40, 1700, 0) + b'\xee' * 1700))
        elif mode == 'type':
            self.send(frame(HANDSHAKE, struct.pack('>HHB', 41, 1, 0)))
        else:
            result = 0 if ok else 1
            if mode == 'refuse':
                result = 1
            self.send(frame(HANDSHAKE, struct.pack('>HHB', 40, 1, result)))

    def serve_stream(self, conn):
        self.conn = conn
        first = True
        record = None
        try:
            while True:
                head = self.read_exact(conn, 4)
                ftype, _, length = struct.unpack('<BBH', head)
                payload = self.read_exact(conn, length)
                self.note(kind='frame', type=ftype, length=length,
                          hex=payload.hex() if length <= 128 else payload[:128].hex())
                if first:
                    first = False
                    if ftype == HANDSHAKE:
                        self.answer_handshake(payload)
                    continue
                if ftype == COMMAND:
                    cmd, tick = struct.unpack('<HI', payload[2:8])
                    if cmd == 1 and self.pings:
                        self.send(frame(COMMAND_REPLY, struct.pack('<HHI', 0, 1, tick) + bytes(56)))
                elif ftype == JSONREC:
                    if record is None:
                        jlen, dlen = struct.unpack('<II', payload[:8])
                        record = [jlen, dlen, b'', b'']
                        rest = payload[8:]
                    else:
                        rest = payload
                    if len(record[2]) < record[0]:
                        take = rest[:record[0] - len(record[2])]
                        record[2] += take
                        rest = rest[len(take):]
                    record[3] += rest[:record[1] - len(record[3])]
                    if len(record[2]) == record[0] and len(record[3]) == record[1]:
                        self.last_record = (record[2], record[3])
                        self.note(kind='record', json=record[2].decode(errors='replace'),
                                  data=record[3].hex(), jsonLength=record[0], dataLength=record[1])
                        record = None
        except (EOFError, OSError):
            pass
        self.note(kind='closed')
        self.conn = None

    def record_frames(self, json_bytes, data):
        out = frame(JSONREC, struct.pack('<II', len(json_bytes), len(data)))
        for part in (json_bytes, data):
            for i in range(0, len(part), 1920):
                out += frame(JSONREC, part[i:i + 1920])
        return out

    def cue(self, line):
        words = line.split()
        if not words:
            return
        cmd = words[0]
        if cmd == 'echo' and self.last_record:
            self.send(self.record_frames(*self.last_record))
        elif cmd == 'close_mid':
            self.send(frame(JSONREC, struct.pack('<II', 100, 0)) + frame(JSONREC, b'{' * 50))
            self.close()
        elif cmd == 'short_header':
            self.send(frame(JSONREC, b'\1\2\3'))
        elif cmd == 'huge_json':
            self.send(frame(JSONREC, struct.pack('<II', 100000, 0)))
        elif cmd == 'huge_data':
            self.send(frame(JSONREC, struct.pack('<II', 2, 0xFFFFFFFF)))
        elif cmd == 'usbdata':
            body = json.dumps({'request': 'usbData', 'hardwareID': words[1]}, indent=4).encode()
            self.send(self.record_frames(body, bytes.fromhex(words[2])))
        elif cmd == 'ping_off':
            self.pings = False
        elif cmd == 'ping_on':
            self.pings = True
        elif cmd == 'close':
            self.close()

    def close(self):
        conn = self.conn
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def control(self, server):
        while True:
            conn, _ = server.accept()
            with conn:
                data = b''
                while not data.endswith(b'\n'):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.cue(data.decode().strip())
                conn.sendall(b'ok\n')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--capture', required=True)
    parser.add_argument('--session-id', default='')
    parser.add_argument('--session-key', default='')
    parser.add_argument('--answer', default='accept',
                        choices=['accept', 'refuse', 'short', 'long', 'type', 'silence'])
    parser.add_argument('--pings', default='echo', choices=['echo', 'silent'])
    args = parser.parse_args()
    double = Double(args)
    data = socket.socket()
    data.bind(('127.0.0.1', 0))
    data.listen(4)
    control = socket.socket()
    control.bind(('127.0.0.1', 0))
    control.listen(4)
    print(json.dumps({'port': data.getsockname()[1], 'control': control.getsockname()[1]}),
          flush=True)
    threading.Thread(target=double.control, args=(control,), daemon=True).start()
    while True:
        conn, _ = data.accept()
        threading.Thread(target=double.serve_stream, args=(conn,), daemon=True).start()


if __name__ == '__main__':
    sys.exit(main())
