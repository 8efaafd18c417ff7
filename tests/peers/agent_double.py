#!/usr/bin/python3
"""Test stand-in for the remote computer's agent, written from the session
wire tables (standard library only).

Listens on 127.0.0.1: a data port, where every TCP connection (as a relay or
peer-to-peer stand-in forwards it) is one stream, numbered 0, 1, ... in
arrival order; and a control port (plain HTTP, JSON bodies). Prints one JSON
ready line: {"ready": true, "data": port, "control": port, "capture": path}.

Wire: TLV frames, u32 little-endian header (bits 0-7 type, bits 16-31
payload length), then the payload. A command message (TLV 37 from the
client, 38 to it) is 64 bytes: u16 reserved, u16 type, u32 param1, u32
param2, 52 data bytes.

The agent answers every ping (TLV 37, command 1) on the stream it came on
with TLV 38 command 1 carrying the same param1, unless pings are muted;
they may be delayed by N ms. Every received frame becomes one flushed JSON
line of the capture file:
  {"stream": n, "type": t, "length": l, "payload": hex,
   "command": {"type": c, "param1": p1, "param2": p2}}   (command for 37/38)
and stream events add {"event": "open"|"close", "stream": n}. An input
record (TLV 33, 12 bytes: u32 kind, u32 param, u32 data, little-endian) adds
"input": {"kind": k, "param": p, "data": d}; a display command (command 23)
adds "display": {"sub": param1, "value": param2}; a command with data adds
"data_hex": the 52 data bytes with trailing zeros removed.

Steps (the --script file holds a list; POST /step runs one, POST /steps a
list; each answers when done, with {"ok": bool, ...}):
  {"op": "wait", "match": {...}, "count": n, "timeout_ms": t}
        until n capture lines (default 1) hold every key of match (values
        compared as they stand; "command" may hold a subset)
  {"op": "send", "stream": n, "hex": "..."}             raw frame bytes
  {"op": "send", "stream": n, "type": t, "hex": "..."}  one frame
  {"op": "send", "stream": n, "command": {"type": c, "param1": p, "param2": q,
        "data_hex": "..."}}                             one TLV 38 command
  {"op": "send_cut", "stream": n, "hex": "...", "cuts": [o1, o2, ...],
        "gap_ms": g}                                    raw bytes in pieces
  {"op": "command", "stream": n, "type": c, "param1": p, "param2": q,
        "session_log_id": id, "data_hex": "..."}
        one TLV 38 command cue (4, 6, 7, 17, 18, 25, 28, 31, 33, 34, 35, 99,
        101, ...); for 18 "session_log_id" fills data bytes 0-7 (u32 high
        half, then u32 low half, little-endian)
  {"op": "sleep", "ms": m}
  {"op": "mute"} / {"op": "resume"} / {"op": "delay", "ms": m}
  {"op": "close", "stream": n}
  {"op": "exit"}
"stream" defaults to the newest stream. Tests stop the agent by its pid.

Receive-path records (the session's side after authentication):
  {"op": "video", "stream": n, "packets": [{"hex": h, "ts": t, "stream_id": i,
        "extra": e, "length": l}], "stream_ids": bool, "extra": bool,
        "cuts": [o, ...], "probe": bool}
        video packets (u32 length, u32 timestamp, u32 stream id when
        "stream_ids", u32 extra word when "extra", payload; "length" overrides
        the announced length) as one byte stream cut into TLV 34 frames at
        the given stream offsets (also inside a packet header); "probe" sets
        bit 0 of every timestamp. "generate": {"count": c, "size": z,
        "stream_id": i, "ts_step": d} appends c packets of z bytes each
        (byte k of packet j is (j + k) & 0xFF) with timestamps d, 2d, ...
  {"op": "audio_format", "rate": r, "bits": b, "frame_size": f, "rest_hex": h}
        one TLV 36 frame: big-endian u32 rate, u16 bits, u16 frame size, then
        20 further bytes (rest_hex, zero-padded or cut)
  {"op": "audio", "packets": [{"hex": h, "ts": t, "length": l}]}
        one TLV 36 frame per packet (u32 length, u32 timestamp, payload)
  {"op": "data_record", "link": u16, "format": b, "status": i16,
        "request_id": u32, "length": n, "payload_hex": h}
        one TLV 40 record (DATAPACKET: u16 link at 2, format byte at 4, i16
        status at 6, u32 request id at 8), "length" bytes (1464 by default)
  {"op": "command_record", "type": c, "param1": p, "param2": q, "length": n}
        one TLV 38 record of any length (cut or zero-padded command)
  {"op": "frame", "type": t, "hex": h}
        one frame of type t carrying the bytes of h
  {"op": "remoteop_record", "text": j, "data_hex": h, "fill": n, "byte": b,
   "piece": p, "json_length": jl, "data_length": dl}
        one RemoteOP record (see remoteop_record_frames) for a RemoteOP stream
  {"op": "cut", "type": t, "hex": h}
        the bytes of h in frames of type t of at most 65,535 bytes (a flood
        sends them as one record: never cut apart)
  {"op": "json", "json": {...} | "text": "...", "mode": "one"|"two"|"short"}
        a TLV 49 text: header (u32 length, u32 0) and text in one record, in
        two records, or a header followed by a continuation one byte short
  {"op": "new_session_answer", "json": {...}, "mode": ..., "type": ...}
        how later "newSession" requests are answered (as the "json" op);
        with "type" only requests of that kind ("fileOp", "usbOp")
The client's own TLV 49 texts (an 8-byte header record, then the text) are
reassembled per stream; the capture line of the text holds "json": text.
  {"op": "flood", "stream": n, "seconds": s, "count": c,
   "records": [step, ...] | "packages": {...}}
        records at full rate, for `s` seconds (2 by default) or until `c`
        records went, whichever comes first: "records" are steps of the
        receive-path ops above (each becomes its frames), sent in turn over
        and over; "packages" are data-channel transfers of format 2, a fresh
        request id each: {"type": t (the package file's type),
        "payload_hex": h, "fill": n (bytes of "byte" appended),
        "byte": b, "first_id": id, "format": f (2 by default: the
        packets' format), "header": n (the package header's size, 68 by
        default), "unfinished": bool (the info packet only,
        never the data), "name": text (the file name, "flood.dat" by
        default)}. Sent whole frames at a time as fast as the client reads:
        at the end of the time the frame under way is finished (a client
        that reads nothing for 30 s ends the flood with "stalled"). Answers
        {"ok", "records", "bytes", "seconds", "stalled"}. From the first flood
        on, the stream's capture holds only the client's answers to command 6
        item 2 (its version), which a test sends to see that the client took
        the flood in and still answers.
  {"op": "ftc_peer", "control": port}
        the control port of the ftc_peer that holds this computer's FTC
        files: the agent passes each "closeFile" and "cancelFile" text on to
        it (the upload is kept or deleted) before the text's capture line is
        written, and when a stream that asked for a "fileOp" connection ends,
        it tells ftc_peer the session ended (uploads never closed are
        deleted) before the stream's "close" line.

Handshake (TLV 32 payloads: u16 type, u16 body length, both big-endian, then
the body), configured by --handshake FILE (read when the first handshake
message arrives, so a test may write it after start) or the step
  {"op": "handshake", ...the same members...}
with members (all optional):
  "account", "password", "credential_hex", "share_token", "kind",
  "force_auth", "security_code"   inputs of the expected 20-byte digest
  "multi_reply": {"reject": r, "json": {...} | "text": "...", "pad_to": n}
  "auth_replies": [{"type": 14|19|0, "result": r, "options": word,
                    "json": {...} | "text": "...", "pad_to": n}, ...]
                    one per streamer request, the last one repeating
  "feature_replies": [...]  answers to the file-only session's feature
                    request (type 29), one per request; see on_feature_request
A multi-session request (types 25, 27, 29, 31) is checked (1556 body bytes,
digest, JSON members and their order) and answered with type + 1: the reject
byte, then the JSON text and a NUL. A streamer request (13, 17, 18) is
decoded (digest, big-endian width and height, the three marker words, the
native and fit bytes, the device name; type 17's fixed fields; type 18's
JSON) and answered: result byte, big-endian options word at body offset 8,
JSON text at 24 and a NUL. "pad_to" pads a reply body with spaces to that
many bytes and leaves the NUL out. The capture line of a handshake frame
holds "handshake": {...} with what was decoded and checked.

The digest: SHA-1 over the share token and the 20 credential bytes (kinds 2
to 5), else over the account and the password (or the credential bytes when
force_auth has 0x40); for a streamer request, when force_auth & 12 is 4, the
SHA-1 of the security code is appended before hashing. Credential bytes are
the hex credential decoded when it has exactly 40 digits, else 20 zeros.

RemoteOP streams (the block at the end of this file): a stream whose first
frame has type 32 and message type 39 is a RemoteOP stream. That frame is the
1560-byte handshake (u16 big-endian type 39, u16 big-endian body length
1556, 20 zero bytes, then the JSON text {"remoteSessionID", "sessionKey"},
zeros to the end); it is answered with one type-32 frame: u16 big-endian
type 40, u16 big-endian body length, u8 result (0 when the handshake holds
the --remoteop-session-id and --remoteop-key given, else 1), or as set by
--remoteop-answer / {"op": "remoteop", "answer": ...}:
  accept | refuse (result 1) | type (type 41) | short (4 bytes: no result)
  | long (1700 bytes after the result) | silence (no answer).
Pings (type 37, u16 command 1 at +2, u32 tick at +4, u32 round trip at +12)
are echoed as type 38 with command 1 and the same tick, unless
--remoteop-pings silent or {"op": "remoteop", "pings": "silent"|"echo"};
{"op": "remoteop", "pings": "mark", "mark": m} echoes the tick less m, and
{"op": "remoteop", "wait_round_trip": m, "timeout_ms": t} waits for a ping
whose round trip holds m (at most 2^24 above it): proof that the client read
every frame sent before that answer. {"op": "remoteop", "session_id": s,
"key": k} sets the handshake's expected texts. Records arrive on type 49: a
first frame of 8 bytes (u32 jsonLength, u32 dataLength, little-endian),
then the JSON bytes, then the data bytes. Capture lines of such a stream:
  {"stream": n, "remoteop": "frame", "type": t, "length": l, "payload": hex}
  {"stream": n, "remoteop": "handshake", "ok": bool, "json": text, "payload": hex}
  {"stream": n, "remoteop": "record", "json": text, "data": hex,
   "jsonLength": j, "dataLength": d}
Cues, {"op": "remoteop", "cue": c, "stream": n}:
  echo          send the last captured record back
  close_mid     send a header announcing 100 JSON bytes, 50 of them, close
  short_header  send a type-49 frame of 3 bytes
  huge_json     send a record header announcing 100000 JSON bytes
  huge_data     send a record header announcing 4 GiB of data
  usbdata       send {"request": "usbData", "hardwareID": "hardware_id"}
                with the bytes of "data_hex" (an id never attached works too)
  frame         send one frame of "type" with the bytes of "hex"

USB redirection through a local vhci-mode USB service (--usb-vhci NAME, the
service's abstract socket name): the agent plays the remote computer's
program towards its own service, over the service's framing (5-byte header:
u8 packet type, u32 little-endian payload length; type 2 a JSON command as
UTF-8 text and one NUL, type 3 a device packet; type 1 a bare header). At
start it connects, sends {"cmd": 1} until answered, then {"cmd": 2}. From the
newest RemoteOP stream:
  "usbAttach" record -> {"cmd": 512, "hardware_id": id}
  "usbDetach" record -> {"cmd": 513, "hardware_id": id}
  "usbData" record   -> its data part as one device packet
and back to that stream: the -512 (-513) answer as the record {"request":
"usbAttach" ("usbDetach"), "hardwareID": id, "errorCode": result}, and every
device packet of the service as a "usbData" record (its bytes as the data
part). Capture lines: {"usbvhci": "connected" | "closed" | "error", ...},
{"usbvhci": "command", "json": {...}}, {"usbvhci": "answer", "json": {...}},
{"usbvhci": "device", "to": "service" | "session", "length": n}. The device
data going to the service is read as the USB-sharing messages it carries (a
33-byte little-endian header: u8 type, u32 request, response and chain, u64
handler, u32 address, u32 payload size at 29; then the payload): a control
reply (type 14: bmRequestType, bRequest, u16 wValue, wIndex, wLength, i32
result, i32 actual, then the data) to GET_DESCRIPTOR of the device
descriptor adds {"usbvhci": "device_descriptor", "hardware_id": id, "hex":
the descriptor, "vendor": "vvvv", "product": "pppp"} (hexadecimal ids).
With --usb-status N the agent announces device redirection on each streamer
stream: once the client's first command after its streamer request arrives,
it sends command 28 (param1 0, param2 N) there and notes {"usbvhci":
"status", "stream": n, "status": N}.
"""

import argparse
import hashlib
import itertools
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TLV_HANDSHAKE = 32
TLV_COMMAND = 37
TLV_COMMAND_REPLY = 38
TLV_INPUT = 33
CMD_PING = 1
# The file-only session's feature request and its answer.
FEATURE_REQUEST = 29
FEATURE_REPLY = 30


def frame(tlv_type, payload):
    return struct.pack("<I", (len(payload) << 16) | (tlv_type & 0xFF)) + payload


def command(ctype, param1=0, param2=0, data=b""):
    return struct.pack("<HHII", 0, ctype, param1 & 0xFFFFFFFF, param2 & 0xFFFFFFFF) + \
        data[:51].ljust(52, b"\0")


# The client's marker words in a streamer request.
MARKER1 = 0x434C4E54
MARKER2 = 0x4C4E5831
MARKER3 = 0x0006


TLV_VIDEO = 34
TLV_AUDIO = 36
TLV_DATA_PACKET = 40
TLV_CLIENT_DATA = 39
TLV_SESSION_JSON = 49
DATA_RECORD_SIZE = 1464


def video_frames(step):
    """Video packets as one byte stream, cut into TLV 34 frames."""
    stream = bytearray()
    packets = list(step.get("packets", []))
    gen = step.get("generate")
    if gen:
        size = int(gen.get("size", 0))
        base = bytes(range(256)) * (size // 256 + 2)
        for j in range(int(gen.get("count", 0))):
            packets.append({"raw": base[j % 256:j % 256 + size],
                            "ts": int(gen.get("ts_step", 2)) * (j + 1),
                            "stream_id": int(gen.get("stream_id", 0))})
    for p in packets:
        payload = p["raw"] if "raw" in p else bytes.fromhex(p.get("hex", ""))
        ts = p.get("ts", 0) | (1 if step.get("probe") else 0)
        stream += struct.pack("<II", p.get("length", len(payload)) & 0xFFFFFFFF, ts & 0xFFFFFFFF)
        if step.get("stream_ids"):
            stream += struct.pack("<I", p.get("stream_id", 0) & 0xFFFFFFFF)
        if step.get("extra"):
            stream += struct.pack("<I", p.get("extra", 0) & 0xFFFFFFFF)
        stream += payload
    cuts = sorted(set([0] + [c for c in step.get("cuts", []) if 0 < c < len(stream)] +
                      [len(stream)]))
    out = []
    for a, b in zip(cuts, cuts[1:]):
        for at in range(a, b, 65535):
            out.append(frame(TLV_VIDEO, bytes(stream[at:min(b, at + 65535)])))
    return out


def audio_format_frames(step):
    rest = bytes.fromhex(step.get("rest_hex", ""))[:20].ljust(20, b"\0")
    return [frame(TLV_AUDIO, struct.pack(">IHH", step.get("rate", 48000), step.get("bits", 16),
                                         step.get("frame_size", 960)) + rest)]


def audio_frames(step):
    out = []
    for p in step.get("packets", []):
        payload = bytes.fromhex(p.get("hex", ""))
        out.append(frame(TLV_AUDIO, struct.pack("<II", p.get("length", len(payload)) & 0xFFFFFFFF,
                                                p.get("ts", 0) & 0xFFFFFFFF) + payload))
    return out


def data_record_frames(step):
    # Checksum and reserved byte, u16 link, format, unused, i16 status, u32 id.
    record = b"\0\0" + struct.pack("<HBBhI", step.get("link", 0), step.get("format", 2), 0,
                                     step.get("status", 0), step.get("request_id", 0))
    record += bytes.fromhex(step.get("payload_hex", ""))
    length = step.get("length", DATA_RECORD_SIZE)
    return [frame(TLV_DATA_PACKET, record[:length].ljust(length, b"\0"))]


def command_record_frames(step):
    body = command(step.get("type", 0), step.get("param1", 0), step.get("param2", 0))
    length = step.get("length", len(body))
    return [frame(TLV_COMMAND_REPLY, body[:length].ljust(length, b"\0"))]


def json_records(step):
    """A JSON text as TLV 49 records: "one" (header and text together),
    "two" (header, then text) or "short" (a continuation one byte short)."""
    if "json" in step:
        text = json.dumps(step["json"], indent=4, sort_keys=True).encode("latin-1")
    else:
        text = step.get("text", "").encode("latin-1")
    header = struct.pack("<II", len(text), 0)
    mode = step.get("mode", "two")
    if mode == "one":
        return [frame(TLV_SESSION_JSON, header + text)]
    if mode == "short":
        return [frame(TLV_SESSION_JSON, header), frame(TLV_SESSION_JSON, text[:-1])]
    return [frame(TLV_SESSION_JSON, header), frame(TLV_SESSION_JSON, text)]


def frame_records(step):
    return [frame(step.get("type", 0), bytes.fromhex(step.get("hex", "")))]


def cut_records(step):
    """Bytes of one media byte stream cut into frames of 65,535 bytes."""
    data = bytes.fromhex(step.get("hex", ""))
    return [frame(step.get("type", 0), data[at:at + 65535]) for at in range(0, len(data), 65535)]


def remoteop_record_frames(step):
    """One RemoteOP record (the RemoteOP stream's type-49 frames: an 8-byte
    header of u32 JSON and data lengths, then the JSON bytes, then the data
    bytes, cut into frames of "piece" bytes, 1920 by default, at most 65,535).
    The JSON part is "text" (or "json_hex"), the data part "data_hex" then
    "fill" bytes of "byte"; "json_length" and "data_length" announce other
    lengths than the parts have (the frames still carry the parts)."""
    text = bytes.fromhex(step["json_hex"]) if "json_hex" in step else \
        step.get("text", "").encode("latin-1")
    data = bytes.fromhex(step.get("data_hex", "")) + \
        bytes([int(step.get("byte", 0))]) * int(step.get("fill", 0))
    piece = max(1, min(int(step.get("piece", 1920)), 65535))
    out = [frame(TLV_SESSION_JSON, struct.pack("<II", int(step.get("json_length", len(text))) & 0xFFFFFFFF,
                                               int(step.get("data_length", len(data))) & 0xFFFFFFFF))]
    for part in (text, data):
        out += [frame(TLV_SESSION_JSON, part[at:at + piece]) for at in range(0, len(part), piece)]
    return out


RECEIVE_OPS = {
    "frame": frame_records,
    "remoteop_record": remoteop_record_frames,
    "cut": cut_records,
    "video": video_frames,
    "audio_format": audio_format_frames,
    "audio": audio_frames,
    "data_record": data_record_frames,
    "command_record": command_record_frames,
    "json": json_records,
}


def cstr(data, offset, size):
    field = data[offset:offset + size]
    end = field.find(b"\0")
    return (field if end < 0 else field[:end]).decode("latin-1")


def credential_bytes(config):
    text = config.get("credential_hex", "")
    if len(text) == 40:
        try:
            return bytes.fromhex(text)
        except ValueError:
            pass
    return bytes(20)


def expected_digest(config, streamer):
    force = int(config.get("force_auth", 0))
    if int(config.get("kind", 0)) in (2, 3, 4, 5):
        data = config.get("share_token", "").encode() + credential_bytes(config)
    else:
        data = config.get("account", "").encode()
        data += credential_bytes(config) if force & 0x40 else config.get("password", "").encode()
    if streamer and (force & 12) == 4:
        data += hashlib.sha1(config.get("security_code", "").encode()).digest()
    return hashlib.sha1(data).digest()


def reply_body(head, text, pad_to):
    body = head + text.encode()
    if pad_to:
        return body.ljust(int(pad_to), b" ")[:int(pad_to)]
    return body + b"\0"


def reply_text(answer):
    if "text" in answer:
        return answer["text"]
    if "json" in answer:
        return json.dumps(answer["json"])
    return ""


def decode_command(payload):
    if len(payload) < 64:
        return None
    _, ctype, p1, p2 = struct.unpack("<HHII", payload[:12])
    return {"type": ctype, "param1": p1, "param2": p2}


def fm_empty_listing(packet):
    """With --fm-empty-listings: a file-manager folder-listing request
    (command 0x12) is answered by the reply that says the folder is empty
    (command 0x92, status -2), a change of the remote current folder (0x15)
    by its success (0x95, status -1); the request's id and payload echoed,
    the checksum (XOR of bytes 1 .. length-1) set again. Other packets:
    None."""
    if len(packet) < 24 or packet[4] not in (0x12, 0x15):
        return None
    length = struct.unpack("<H", packet[20:22])[0]
    if length < 24 or length > len(packet):
        return None
    reply = bytearray(packet[:1460].ljust(1460, b"\0"))
    reply[6:8] = struct.pack("<h", -2 if reply[4] == 0x12 else -1)
    reply[4] |= 0x80
    checksum = 0
    for b in reply[1:length]:
        checksum ^= b
    reply[0] = checksum
    return frame(TLV_DATA_PACKET, bytes(reply).ljust(DATA_RECORD_SIZE, b"\0"))


class Agent:
    def __init__(self, capture_path, remoteop_options=None):
        self.remoteop = RemoteOP(self, remoteop_options or {})
        self.usb = None  # UsbVhci with --usb-vhci
        self.lock = threading.Condition()
        self.capture_path = capture_path
        self.capture = open(capture_path, "a", buffering=1)
        self.lines = []
        self.streams = {}
        self.next_stream = 0
        self.muted = False
        self.delay_ms = 0
        self.handshake = {}
        self.handshake_path = None
        self.auth_index = 0
        self.feature_index = 0
        self.json_pending = {}
        self.new_session_answer = None
        self.new_session_answers = {}
        self.fm_empty_listings = False
        self.files = None  # fm_responder.FileResponder with --files
        self.ftc_control = None  # the ftc_peer's control port ("ftc_peer" op)
        self.file_streams = set()  # streams that asked for FTC connections

    def record(self, entry):
        with self.lock:
            self.capture.write(json.dumps(entry) + "\n")
            self.capture.flush()
            self.lines.append(entry)
            self.lock.notify_all()

    def newest(self):
        with self.lock:
            return self.next_stream - 1

    def sock(self, stream):
        with self.lock:
            if stream is None:
                stream = self.next_stream - 1
            return self.streams.get(stream)

    def send(self, stream, data):
        s = self.sock(stream)
        if s is None:
            return False
        if s.get("reader") is threading.current_thread():
            # An answer from the stream's own reading thread goes out from
            # its writer: reading never waits for a write, or a client that
            # is itself writing before it reads would hold both ends.
            with s["outbox_changed"]:
                s["outbox"].append(data)
                s["outbox_changed"].notify_all()
            return True
        try:
            s["lock"].acquire()
            s["conn"].sendall(data)
            return True
        except OSError:
            return False
        finally:
            s["lock"].release()

    def write_outbox(self, s):
        while True:
            with s["outbox_changed"]:
                while not s["outbox"] and not s["closed"]:
                    s["outbox_changed"].wait()
                if not s["outbox"]:
                    return
                data = s["outbox"].pop(0)
            try:
                with s["lock"]:
                    s["conn"].sendall(data)
            except OSError:
                pass

    def serve_stream(self, conn):
        with self.lock:
            n = self.next_stream
            self.next_stream += 1
            stream = {"conn": conn, "lock": threading.Lock(), "reader": threading.current_thread(),
                      "outbox": [], "outbox_changed": threading.Condition(), "closed": False}
            self.streams[n] = stream
        threading.Thread(target=self.write_outbox, args=(stream,), daemon=True).start()
        self.record({"event": "open", "stream": n})
        buf = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 4:
                    header = struct.unpack("<I", buf[:4])[0]
                    length = header >> 16
                    if len(buf) < 4 + length:
                        break
                    payload, buf = buf[4:4 + length], buf[4 + length:]
                    if self.remoteop.claims(n, header & 0xFF, payload):
                        self.remoteop.on_frame(n, header & 0xFF, payload)
                    else:
                        self.on_frame(n, header & 0xFF, payload)
        except OSError:
            pass
        finally:
            with self.lock:
                ended = n in self.file_streams
                self.file_streams.discard(n)
            if ended:
                self.tell_ftc({"cmd": "sessionEnded"})
            self.record({"event": "close", "stream": n})
            with self.lock:
                self.streams.pop(n, None)
            with stream["outbox_changed"]:
                stream["closed"] = True
                stream["outbox"].clear()
                stream["outbox_changed"].notify_all()
            conn.close()

    def tell_ftc(self, command):
        """One command to the computer's ftc_peer; its answer, or None."""
        with self.lock:
            port = self.ftc_control
        if port is None:
            return None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall((json.dumps(command) + "\n").encode())
                return json.loads(s.makefile().readline() or "null")
        except (OSError, ValueError):
            return None

    def on_session_text(self, n, text):
        """What the agent itself does with a client's session text: a
        "fileOp" connection request marks the stream as one whose end ends
        its file transfers; "closeFile" keeps an upload, "cancelFile" drops
        it."""
        try:
            obj = json.loads(text.decode("latin-1"))
        except ValueError:
            return
        if not isinstance(obj, dict):
            return
        request = obj.get("request")
        if request == "newSession" and obj.get("type") == "fileOp":
            with self.lock:
                self.file_streams.add(n)
        elif request in ("closeFile", "cancelFile") and isinstance(obj.get("fileID"), str):
            self.tell_ftc({"cmd": request, "fileID": obj["fileID"]})

    def on_handshake(self, n, payload):
        """Decodes and checks one handshake message; returns (capture part,
        reply frame or None)."""
        if len(payload) < 4:
            return {"error": "short"}, None
        mtype, length = struct.unpack(">HH", payload[:4])
        body = payload[4:]
        with self.lock:
            if self.handshake_path and not self.handshake:
                with open(self.handshake_path) as f:
                    self.handshake = json.load(f)
            config = dict(self.handshake)
        info = {"msg_type": mtype, "body_length": length, "body_size": len(body)}
        if mtype == FEATURE_REQUEST and "feature_replies" in config:
            return self.on_feature_request(info, body, config)
        if mtype in (25, 27, 29, 31):
            info["size_ok"] = length == 1556 and len(body) == 1556
            info["digest"] = body[:20].hex()
            info["digest_ok"] = body[:20] == expected_digest(config, False)
            text = cstr(body, 20, 1536)
            info["json_text"] = text
            try:
                obj = json.loads(text)
                info["json"] = obj
                info["json_ok"] = list(obj.keys()) == ["command", "quicVersion", "type", "uuid"] \
                    and all(isinstance(v, str) for v in obj.values())
            except ValueError:
                info["json_ok"] = False
            info["zero_fill_ok"] = all(b == 0 for b in body[20 + len(text.encode("latin-1")):])
            answer = config.get("multi_reply", {})
            reply = bytes([int(answer.get("reject", 0)) & 0xFF])
            rbody = reply_body(reply, reply_text(answer), answer.get("pad_to"))
            return info, frame(TLV_HANDSHAKE, struct.pack(">HH", mtype + 1, len(rbody) & 0xFFFF)
                               + rbody)
        if mtype in (13, 17, 18):
            expected_len = {13: 80, 17: 680, 18: 1616}[mtype]
            info["size_ok"] = length == expected_len and len(body) == expected_len
            if len(body) < 80:
                return info, None
            info["digest"] = body[:20].hex()
            info["digest_ok"] = body[:20] == expected_digest(config, True)
            info["width"], info["height"] = struct.unpack(">HH", body[20:24])
            m1, m2 = struct.unpack("<II", body[28:36])
            (m3,) = struct.unpack("<H", body[40:42])
            info["markers_ok"] = (m1, m2, m3) == (MARKER1, MARKER2, MARKER3) and \
                body[24:28] == bytes(4) and body[36:40] == bytes(4)
            info["native"] = body[42]
            info["fit"] = body[43]
            info["device_name"] = cstr(body, 44, 32)
            if mtype == 17 and len(body) >= 680:
                info["os_domain"] = cstr(body, 80, 257)
                info["os_acct"] = cstr(body, 337, 257)
                info["os_pwd"] = cstr(body, 594, 65)
                info["nul_593"] = body[593] == 0
                info["pcode_digest"] = body[659:679].hex()
            if mtype == 18:
                text = cstr(body, 80, 1536)
                info["json_text"] = text
                try:
                    info["json"] = json.loads(text)
                    info["json_ok"] = True
                except ValueError:
                    info["json_ok"] = False
            with self.lock:
                replies = config.get("auth_replies") or [{"type": 14, "result": 0}]
                answer = replies[min(self.auth_index, len(replies) - 1)]
                self.auth_index += 1
            head = bytes([int(answer.get("result", 0)) & 0xFF]) + bytes(7) + \
                struct.pack(">I", int(answer.get("options", 0)) & 0xFFFFFFFF) + bytes(12)
            rbody = reply_body(head, reply_text(answer), answer.get("pad_to"))
            rtype = int(answer.get("type", 14))
            return info, frame(TLV_HANDSHAKE, struct.pack(">HH", rtype, len(rbody) & 0xFFFF) + rbody)
        return info, None

    def on_feature_request(self, info, body, config):
        """The file-only session's feature request (type 29) and its answer,
        one per request from the scripted "feature_replies" list (the last
        one repeating):
          {"result": r, "json": {...} | "text": "..."}  type 30: result byte
              at offset 4, then the text and a NUL
          {"result": r, "type": 26, ...}                  the same under type 26
          {"result": r, "text": "...", "pad_to": n}       body padded with
              spaces to n bytes and no NUL anywhere in the text
          {"silence": true}                               no answer
        The request is 1560 bytes: 20-byte digest (the multi-session form:
        no security code), the JSON text at payload offset 24 up to its NUL,
        NUL-filled to the end."""
        info["size_ok"] = info["body_length"] == 1556 and len(body) == 1556
        info["digest"] = body[:20].hex()
        info["digest_ok"] = body[:20] == expected_digest(config, False)
        text = cstr(body, 20, 1536)
        info["json_text"] = text
        try:
            info["json"] = json.loads(text)
            info["json_ok"] = True
        except ValueError:
            info["json_ok"] = False
        info["zero_fill_ok"] = len(body) > 20 + len(text.encode("latin-1")) and \
            all(b == 0 for b in body[20 + len(text.encode("latin-1")):])
        with self.lock:
            replies = config["feature_replies"] or [{"result": 0, "json": {}}]
            answer = replies[min(self.feature_index, len(replies) - 1)]
            self.feature_index += 1
        info["answer_index"] = self.feature_index - 1
        if answer.get("silence"):
            return info, None
        head = bytes([int(answer.get("result", 0)) & 0xFF])
        rbody = reply_body(head, reply_text(answer), answer.get("pad_to"))
        rtype = int(answer.get("type", FEATURE_REPLY))
        return info, frame(TLV_HANDSHAKE, struct.pack(">HH", rtype, len(rbody) & 0xFFFF) + rbody)

    def on_frame(self, n, tlv_type, payload):
        entry = {"stream": n, "type": tlv_type, "length": len(payload), "payload": payload.hex()}
        cmd = decode_command(payload) if tlv_type in (TLV_COMMAND, TLV_COMMAND_REPLY) else None
        if cmd:
            entry["command"] = cmd
            data = payload[12:64].rstrip(b"\0")
            if data:
                entry["data_hex"] = data.hex()
            if cmd["type"] == 23:
                entry["display"] = {"sub": cmd["param1"], "value": cmd["param2"]}
        if tlv_type == TLV_INPUT and len(payload) == 12:
            kind, param, value = struct.unpack("<III", payload)
            entry["input"] = {"kind": kind, "param": param, "data": value}
        reply = None
        if tlv_type == TLV_HANDSHAKE:
            entry["handshake"], reply = self.on_handshake(n, payload)
        answer = None
        if tlv_type == TLV_SESSION_JSON:
            text = self.json_intake(n, payload)
            if text is not None:
                entry["json"] = text.decode("latin-1")
                answer = self.answer_json(text)
                self.on_session_text(n, text)
        # While a flood runs on the stream, the client's answers to it are
        # not written down one by one (that would starve this reading
        # thread); its answers to the version query (command 6, item 2),
        # which tell that it took the flood in, still are.
        quiet = self.streams.get(n, {}).get("flooding") and not (
            cmd and cmd["type"] == 6 and cmd["param1"] == 2)
        if not quiet:
            self.record(entry)
        if tlv_type == TLV_CLIENT_DATA and self.fm_empty_listings:
            listing = fm_empty_listing(payload)
            if listing is not None:
                self.send(n, listing)
        if answer is not None:
            for record in answer:
                self.send(n, record)
        if reply is not None:
            self.send(n, reply)
        if self.files is not None:
            self.files.on_frame(n, tlv_type, payload,
                                (entry.get("handshake") or {}).get("msg_type"))
        if tlv_type == TLV_COMMAND and cmd and cmd["type"] == CMD_PING:
            with self.lock:
                muted, delay = self.muted, self.delay_ms
            if muted:
                return
            reply = frame(TLV_COMMAND_REPLY, command(CMD_PING, cmd["param1"]))
            if delay:
                threading.Timer(delay / 1000.0, self.send, args=(n, reply)).start()
            else:
                self.send(n, reply)

    def json_intake(self, n, payload):
        """The client's JSON texts: an 8-byte header record announcing the
        length, then the text (or both in one record)."""
        with self.lock:
            pending = self.json_pending.pop(n, None)
            if pending is not None:
                return payload[:pending]
            if len(payload) < 4:
                return None
            length = struct.unpack("<I", payload[:4])[0]
            if len(payload) < 8 + length:
                self.json_pending[n] = length
                return None
            return payload[8:8 + length]

    def answer_json(self, text):
        try:
            request = json.loads(text.decode("latin-1")).get("request")
        except (ValueError, AttributeError):
            return None
        try:
            kind = json.loads(text.decode("latin-1")).get("type")
        except (ValueError, AttributeError):
            kind = None
        with self.lock:
            answer = self.new_session_answers.get(kind, self.new_session_answer)
        if request != "newSession" or answer is None:
            return None
        return json_records(answer)

    def flood_batches(self, step):
        """Batches of whole records (each a list of frames) for a flood, one
        after another, without end."""
        packages = step.get("packages")
        if packages is None:
            records = [b"".join(RECEIVE_OPS[r["op"]](r)) for r in step.get("records", [])]
            if not records:
                return
            while True:
                for r in records:
                    yield r
        fm = __import__("fm_responder")
        content = bytes.fromhex(packages.get("payload_hex", "")) + \
            bytes([int(packages.get("byte", 0))]) * int(packages.get("fill", 0))
        payload = fm.package(int(packages.get("type", 0)), content)
        # The file manager's replies have a 68-byte header, the session's
        # own packages (settings, cursor, print, clipboard ...) one of 64;
        # the fields read (type at 8, size at 16) lie in both.
        header = int(packages.get("header", fm.HEADER_SIZE))
        payload = payload[:header] + payload[fm.HEADER_SIZE:]
        pid = int(packages.get("first_id", 0x70000000))
        # The data packets of every package are the same but for the id:
        # made once, the id and the checksum set anew for each package.
        template = None
        name = packages.get("name", "flood.dat").encode("latin-1")
        while True:
            if template is None:
                template = fm.transfer_packets(0, name, payload[:0] if packages.get("unfinished") else payload)
                if packages.get("unfinished"):
                    # The info packet announces the whole package.
                    total = 1 + (len(payload) + fm.CHUNK - 1) // fm.CHUNK
                    identity = hashlib.md5(name + payload[:64]).digest()
                    info = name + b"\0" + struct.pack("<I", len(payload)) + identity + b"C:\\" + b"\0"
                    template = [fm.make_packet(2, 0, 0, total, 1, info)]
            packets = []
            fmt = int(packages.get("format", 2))
            for p in template:
                p = bytearray(p)
                old = bytes(p[4:12])
                p[4] = fmt
                struct.pack_into("<I", p, 8, pid & 0xFFFFFFFF)
                # The checksum is the XOR of bytes 1 .. length-1: the format's
                # and the id's bytes change it by the XOR of old and new.
                for a, b in zip(old, p[4:12]):
                    p[0] ^= a ^ b
                packets.append(p)
            yield b"".join(fm.record(p) for p in packets)
            pid += 1

    def flood(self, stream, step):
        s = self.sock(stream)
        if s is None:
            return {"ok": False, "error": "no stream"}
        conn = s["conn"]
        # From the first flood on, the stream's capture keeps only what
        # tells that the client is still there (see on_frame): the client's
        # answers to a flood go on arriving after it.
        s["flooding"] = True
        return self.flood_on(s, conn, step)

    def flood_on(self, s, conn, step):
        seconds = float(step.get("seconds", 2))
        count = int(step.get("count", 0))
        # The records are made before the clock starts: the largest take a
        # while on a busy machine.
        made = self.flood_batches(step)
        first = next(made, None)
        batches = itertools.chain([] if first is None else [first], made)
        started = time.time()
        deadline = started + seconds
        sent = 0
        total = 0
        stalled = False
        ok = True
        while ok and time.time() < deadline and (count == 0 or sent < count):
            # About 256 KiB of whole records at a time; the stream's lock is
            # free between them, so ping answers still go out.
            chunk = []
            size = 0
            while size < 262144 and (count == 0 or sent + len(chunk) < count):
                record = next(batches, None)
                if record is None:
                    break
                chunk.append(record)
                size += len(record)
            if not chunk:
                break
            data = memoryview(b"".join(chunk))
            at = 0
            with s["lock"]:
                while at < len(data):
                    now = time.time()
                    # Past the time only the record under way is finished;
                    # the rest of the batch stays unsent.
                    if now >= deadline:
                        end = 0
                        for r in chunk:
                            end += len(r)
                            if end > at:
                                break
                        if at == 0 or end == at:
                            data = data[:at]
                            break
                        data = data[:end]
                    wait = min(max(deadline - now, 0), 0.5) if now < deadline else 30
                    _, writable, _ = select.select([], [conn], [], wait)
                    if os.environ.get("AGENT_FLOOD_DEBUG") and not writable:
                        sys.stderr.write("flood: not writable at %d of %d\n" % (at, len(data)))
                    if not writable:
                        if now >= deadline:
                            stalled = True
                            ok = False
                            break
                        continue
                    try:
                        at += conn.send(data[at:at + 65536], socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        continue
                    except OSError:
                        ok = False
                        break
            # Records wholly sent.
            done = 0
            for r in chunk:
                if done + len(r) > at:
                    break
                done += len(r)
                sent += 1
            total += at
        return {"ok": ok, "records": sent, "bytes": total,
                "seconds": time.time() - started, "stalled": stalled}

    def matches(self, line, match):
        for key, value in match.items():
            if key == "command" and isinstance(value, dict):
                got = line.get("command") or {}
                if any(got.get(k) != v for k, v in value.items()):
                    return False
            elif line.get(key) != value:
                return False
        return True

    def run_step(self, step):
        op = step.get("op")
        stream = step.get("stream")
        if op == "wait":
            count = int(step.get("count", 1))
            deadline = time.time() + step.get("timeout_ms", 10000) / 1000.0
            match = step.get("match", {})
            with self.lock:
                while True:
                    found = sum(1 for line in self.lines if self.matches(line, match))
                    if found >= count:
                        return {"ok": True, "found": found}
                    left = deadline - time.time()
                    if left <= 0:
                        return {"ok": False, "found": found}
                    self.lock.wait(left)
        if op == "send":
            if "command" in step:
                c = step["command"]
                data = frame(TLV_COMMAND_REPLY,
                             command(c.get("type", 0), c.get("param1", 0), c.get("param2", 0),
                                     bytes.fromhex(c.get("data_hex", ""))))
            elif "type" in step:
                data = frame(step["type"], bytes.fromhex(step.get("hex", "")))
            else:
                data = bytes.fromhex(step.get("hex", ""))
            return {"ok": self.send(stream, data)}
        if op == "command":
            data = bytes.fromhex(step.get("data_hex", ""))
            if "session_log_id" in step:
                log_id = int(step["session_log_id"])
                data = struct.pack("<II", (log_id >> 32) & 0xFFFFFFFF, log_id & 0xFFFFFFFF)
            record = frame(TLV_COMMAND_REPLY,
                           command(step.get("type", 0), step.get("param1", 0),
                                   step.get("param2", 0), data))
            return {"ok": self.send(stream, record)}
        if op == "send_cut":
            data = bytes.fromhex(step.get("hex", ""))
            cuts = sorted(set([0] + [c for c in step.get("cuts", []) if 0 < c < len(data)] +
                              [len(data)]))
            ok = True
            for a, b in zip(cuts, cuts[1:]):
                ok = self.send(stream, data[a:b]) and ok
                time.sleep(step.get("gap_ms", 20) / 1000.0)
            return {"ok": ok}
        if op in RECEIVE_OPS:
            ok = True
            for data in RECEIVE_OPS[op](step):
                ok = self.send(stream, data) and ok
            return {"ok": ok}
        if op == "flood":
            return self.flood(stream, step)
        if op == "new_session_answer":
            # With "type" ("fileOp", "usbOp"): the answer for that kind of
            # connection only; without it, for every kind not named.
            answer = {k: v for k, v in step.items() if k not in ("op", "type")}
            with self.lock:
                if step.get("type"):
                    self.new_session_answers[step["type"]] = answer
                else:
                    self.new_session_answer = answer
            return {"ok": True}
        if op == "ftc_peer":
            with self.lock:
                self.ftc_control = int(step["control"])
            return {"ok": True}
        if op == "sleep":
            time.sleep(step.get("ms", 0) / 1000.0)
            return {"ok": True}
        if op in ("mute", "resume", "delay"):
            with self.lock:
                self.muted = op == "mute"
                if op == "delay":
                    self.muted = False
                    self.delay_ms = int(step.get("ms", 0))
                elif op == "resume":
                    self.delay_ms = 0
            return {"ok": True}
        if op == "close":
            s = self.sock(stream)
            if s is None:
                return {"ok": False}
            try:
                s["conn"].shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return {"ok": True}
        if op == "handshake":
            with self.lock:
                self.handshake = {k: v for k, v in step.items() if k != "op"}
                self.auth_index = 0
                self.feature_index = 0
            return {"ok": True}
        if op == "remoteop":
            return self.remoteop.run_step(stream, step)
        if op == "exit":
            threading.Timer(0.05, lambda: os._exit(0)).start()
            return {"ok": True}
        return {"ok": False, "error": "unknown op %r" % op}


# ---------------------------------------------------------------------------
# RemoteOP streams: the remote computer's end of a session's RemoteOP
# connection (handshake, ping echo, two-part records on type 49).
# ---------------------------------------------------------------------------

TLV_HANDSHAKE = 32
TLV_JSON = 49
OP_HANDSHAKE_TYPE = 39
OP_HANDSHAKE_ANSWER = 40


class RemoteOP:
    def __init__(self, agent, options):
        self.agent = agent
        self.session_id = options.get("session_id", "")
        self.key = options.get("key", "")
        self.answer = options.get("answer", "accept")
        self.pings = options.get("pings", "echo")
        self.lock = threading.Lock()
        self.streams = {}  # stream -> {"first": bool, "record": [...] or None}
        self.last_record = None
        self.mark = 0

    def wait_round_trip(self, mark, timeout_ms):
        """Waits for a ping of the client whose round trip (u32 at +12)
        holds `mark` (within 2^24 above it): the client read a marked
        answer, and with it everything sent before."""
        deadline = time.time() + timeout_ms / 1000.0
        seen = 0
        with self.agent.lock:
            while True:
                lines = self.agent.lines
                for line in lines[seen:]:
                    if line.get("remoteop") == "frame" and line.get("type") == TLV_COMMAND \
                            and line.get("length", 0) >= 16:
                        trip = struct.unpack("<I", bytes.fromhex(line["payload"])[12:16])[0]
                        if 0 <= (trip - mark) & 0xFFFFFFFF < (1 << 24):
                            return {"ok": True}
                seen = len(lines)
                left = deadline - time.time()
                if left <= 0:
                    return {"ok": False}
                self.agent.lock.wait(left)

    def claims(self, n, tlv_type, payload):
        # The session's own streams open with type-32 handshakes as well;
        # only the RemoteOP handshake's message type 39 marks this kind.
        with self.lock:
            if n in self.streams:
                return True
            if tlv_type != TLV_HANDSHAKE or payload[:2] != struct.pack(">H", OP_HANDSHAKE_TYPE):
                return False
            self.streams[n] = {"first": True, "record": None}
            return True

    def note(self, n, kind, **entry):
        line = {"stream": n, "remoteop": kind}
        line.update(entry)
        self.agent.record(line)

    def on_frame(self, n, tlv_type, payload):
        self.note(n, "frame", type=tlv_type, length=len(payload), payload=payload.hex())
        state = self.streams[n]
        if state["first"]:
            state["first"] = False
            self.on_handshake(n, payload)
            return
        if tlv_type == TLV_COMMAND and len(payload) >= 8:
            ctype, tick = struct.unpack("<HI", payload[2:8])
            if ctype == CMD_PING and self.pings in ("echo", "mark"):
                # Marked answers echo the tick less the mark: the round
                # trip the client measures from one, which its next ping
                # carries, then holds the mark.
                if self.pings == "mark":
                    tick = (tick - self.mark) & 0xFFFFFFFF
                reply = struct.pack("<HHI", 0, CMD_PING, tick) + bytes(56)
                self.agent.send(n, frame(TLV_COMMAND_REPLY, reply))
        elif tlv_type == TLV_JSON:
            self.on_record_frame(n, state, payload)

    def on_handshake(self, n, payload):
        ok = (len(payload) == 1560
              and struct.unpack(">H", payload[0:2])[0] == OP_HANDSHAKE_TYPE
              and struct.unpack(">H", payload[2:4])[0] == 1556
              and payload[4:24] == bytes(20))
        text = payload[24:].split(b"\0", 1)[0]
        try:
            body = json.loads(text.decode())
        except ValueError:
            body = {}
        ok = ok and isinstance(body, dict) and body.get("remoteSessionID") == self.session_id \
            and body.get("sessionKey") == self.key
        self.note(n, "handshake", ok=ok, json=text.decode(errors="replace"),
                  payload=payload.hex())
        mode = self.answer
        if mode == "silence":
            return
        if mode == "short":
            answer = struct.pack(">HH", OP_HANDSHAKE_ANSWER, 1)
        elif mode == "long":
            answer = struct.pack(">HHB", OP_HANDSHAKE_ANSWER, 1700, 0) + b"\xee" * 1700
        elif mode == "type":
            answer = struct.pack(">HHB", OP_HANDSHAKE_ANSWER + 1, 1, 0)
        else:
            result = 0 if ok and mode != "refuse" else 1
            answer = struct.pack(">HHB", OP_HANDSHAKE_ANSWER, 1, result)
        self.agent.send(n, frame(TLV_HANDSHAKE, answer))

    def on_record_frame(self, n, state, payload):
        record = state["record"]
        if record is None:
            if not payload:
                return
            if len(payload) < 8:
                self.note(n, "bad_record_header", length=len(payload))
                return
            jlen, dlen = struct.unpack("<II", payload[:8])
            record = state["record"] = {"jlen": jlen, "dlen": dlen, "json": b"", "data": b""}
            rest = payload[8:]
        else:
            rest = payload
        missing = record["jlen"] - len(record["json"])
        record["json"] += rest[:missing]
        rest = rest[max(missing, 0):]
        record["data"] += rest[:record["dlen"] - len(record["data"])]
        if len(record["json"]) == record["jlen"] and len(record["data"]) == record["dlen"]:
            state["record"] = None
            with self.lock:
                self.last_record = (record["json"], record["data"])
            self.note(n, "record", json=record["json"].decode(errors="replace"),
                      data=record["data"].hex(), jsonLength=record["jlen"],
                      dataLength=record["dlen"])
            if self.agent.usb is not None:
                self.agent.usb.on_record(record["json"], record["data"])

    def send_record(self, json_bytes, data):
        """One record to the newest RemoteOP stream; False when none is open."""
        with self.lock:
            stream = max(self.streams) if self.streams else None
        return stream is not None and self.agent.send(stream, self.record_frames(json_bytes, data))

    @staticmethod
    def record_frames(json_bytes, data):
        out = frame(TLV_JSON, struct.pack("<II", len(json_bytes), len(data)))
        for part in (json_bytes, data):
            for i in range(0, len(part), 1920):
                out += frame(TLV_JSON, part[i:i + 1920])
        return out

    def run_step(self, stream, step):
        if "answer" in step:
            self.answer = step["answer"]
        if "pings" in step:
            self.pings = step["pings"]
        if "mark" in step:
            self.mark = int(step["mark"]) & 0xFFFFFFFF
        if "session_id" in step:
            self.session_id = step["session_id"]
        if "key" in step:
            self.key = step["key"]
        if "wait_round_trip" in step:
            return self.wait_round_trip(int(step["wait_round_trip"]), step.get("timeout_ms", 10000))
        cue = step.get("cue")
        if cue is None:
            return {"ok": True}
        if stream is None:
            with self.lock:
                stream = max(self.streams) if self.streams else None
        send = lambda data: self.agent.send(stream, data)
        if cue == "echo":
            with self.lock:
                last = self.last_record
            return {"ok": last is not None and send(self.record_frames(*last))}
        if cue == "close_mid":
            ok = send(frame(TLV_JSON, struct.pack("<II", 100, 0)) + frame(TLV_JSON, b"{" * 50))
            return {"ok": ok and self.agent.run_step({"op": "close", "stream": stream})["ok"]}
        if cue == "short_header":
            return {"ok": send(frame(TLV_JSON, b"\1\2\3"))}
        if cue == "huge_json":
            return {"ok": send(frame(TLV_JSON, struct.pack("<II", 100000, 0)))}
        if cue == "huge_data":
            return {"ok": send(frame(TLV_JSON, struct.pack("<II", 2, 0xFFFFFFFF)))}
        if cue == "usbdata":
            body = json.dumps({"request": "usbData", "hardwareID": step.get("hardware_id", "")},
                              indent=4).encode()
            return {"ok": send(self.record_frames(body, bytes.fromhex(step.get("data_hex", ""))))}
        if cue == "frame":
            return {"ok": send(frame(int(step.get("type", 0)), bytes.fromhex(step.get("hex", ""))))}
        return {"ok": False, "error": "unknown RemoteOP cue %r" % cue}


# ---------------------------------------------------------------------------
# USB redirection: the remote computer's program towards its vhci-mode USB
# service, joined to the RemoteOP stream.
# ---------------------------------------------------------------------------

USB_HELLO = 1
USB_CMD = 2
USB_DEVICE = 3


def device_hardware_id(payload):
    """The hardware id of a device packet: a 9-byte header (u16 version, u16
    id length with its NUL, i8 data type, u32 data length), then the id."""
    if len(payload) < 9:
        return ""
    _, id_len, _, _ = struct.unpack("<HHbI", payload[:9])
    if len(payload) < 9 + id_len:
        return ""
    return payload[9:9 + id_len].split(b"\0", 1)[0].decode(errors="replace")


class UsbVhci:
    def __init__(self, agent, name):
        self.agent = agent
        self.name = name
        self.sock = None
        self.send_lock = threading.Lock()
        self.pinged = threading.Event()
        self.to_service = {}  # hardware id -> device bytes not yet a whole message

    def note(self, kind, **entry):
        line = {"usbvhci": kind}
        line.update(entry)
        self.agent.record(line)

    def start(self):
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        deadline = time.time() + 15
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect("\0" + self.name)
                break
            except OSError as e:
                s.close()
                if time.time() > deadline:
                    self.note("error", text=str(e))
                    return
                time.sleep(0.1)
        self.sock = s
        self.note("connected")
        threading.Thread(target=self.read_loop, daemon=True).start()
        # A command that arrives while the service is still taking the
        # connection on may go unanswered: be heard first.
        for _ in range(20):
            if not self.command({"cmd": 1}) or self.pinged.wait(0.5):
                break
        self.command({"cmd": 2})

    def send_packet(self, ptype, payload):
        if self.sock is None:
            return False
        try:
            with self.send_lock:
                self.sock.sendall(struct.pack("<BI", ptype, len(payload)) + payload)
            return True
        except OSError:
            return False

    def command(self, obj):
        self.note("command", json=obj)
        return self.send_packet(USB_CMD, json.dumps(obj).encode() + b"\0")

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            part = self.sock.recv(n - len(out))
            if not part:
                return None
            out += part
        return out

    def read_loop(self):
        try:
            while True:
                header = self.read_exact(5)
                if header is None:
                    break
                ptype, length = struct.unpack("<BI", header)
                if ptype == USB_HELLO:
                    continue
                if length == 0:
                    break
                payload = self.read_exact(length)
                if payload is None:
                    break
                if ptype == USB_CMD:
                    self.on_answer(payload)
                elif ptype == USB_DEVICE:
                    self.note("device", to="session", length=length)
                    body = json.dumps({"request": "usbData",
                                       "hardwareID": device_hardware_id(payload)},
                                      indent=4).encode()
                    self.agent.remoteop.send_record(body, payload)
        except OSError:
            pass
        self.note("closed")

    def on_answer(self, payload):
        try:
            obj = json.loads(payload.split(b"\0", 1)[0].decode())
        except ValueError:
            self.note("error", text="answer not JSON")
            return
        if not isinstance(obj, dict):
            return
        self.note("answer", json=obj)
        cmd = obj.get("cmd")
        if cmd == -1:
            self.pinged.set()
        if cmd in (-512, -513):
            body = {"request": "usbAttach" if cmd == -512 else "usbDetach",
                    "hardwareID": obj.get("hardware_id", ""),
                    "errorCode": obj.get("result", -1)}
            self.agent.remoteop.send_record(json.dumps(body, indent=4).encode(), b"")

    def on_record(self, json_bytes, data):
        try:
            obj = json.loads(json_bytes.split(b"\0", 1)[0].decode())
        except ValueError:
            return
        if not isinstance(obj, dict):
            return
        request = obj.get("request")
        if request in ("usbAttach", "usbDetach"):
            self.command({"cmd": 512 if request == "usbAttach" else 513,
                          "hardware_id": obj.get("hardwareID", "")})
        elif request == "usbData" and data:
            self.note("device", to="service", length=len(data))
            self.watch_descriptor(data)
            self.send_packet(USB_DEVICE, data)

    def watch_descriptor(self, packet):
        """Notes the device descriptor among the USB-sharing messages that a
        device packet carries; messages may span packets."""
        if len(packet) < 9:
            return
        _, id_len, dtype, data_len = struct.unpack("<HHbI", packet[:9])
        if dtype != 16 or id_len == 0 or 9 + id_len + data_len > len(packet):
            return
        hardware_id = device_hardware_id(packet)
        buf = self.to_service.get(hardware_id, b"") + packet[9 + id_len:9 + id_len + data_len]
        while len(buf) >= 33:
            size = struct.unpack("<I", buf[29:33])[0]
            if size > (1 << 20):  # not a message boundary: start again
                buf = b""
                break
            if len(buf) < 33 + size:
                break
            message, buf = buf[:33 + size], buf[33 + size:]
            if message[0] != 14 or size < 16:
                continue
            request_type, request, value = message[33], message[34], message[35] | message[36] << 8
            actual = struct.unpack("<i", message[45:49])[0]
            body = message[49:49 + max(0, min(actual, size - 16))]
            if request_type == 0x80 and request == 6 and value == 0x0100 and len(body) >= 12 \
                    and body[1] == 1:
                self.note("device_descriptor", hardware_id=hardware_id, hex=body.hex(),
                          vendor="%04x" % (body[8] | body[9] << 8),
                          product="%04x" % (body[10] | body[11] << 8))
        self.to_service[hardware_id] = buf


def announce_usb_status(agent, status):
    """Sends the device-redirection status on every streamer stream once the
    client has started talking there (its first command after the streamer
    request), as the remote computer's agent does when a session starts."""
    record = agent.record
    waiting, done = set(), set()
    guard = threading.Lock()

    def recording(entry):
        record(entry)
        n = entry.get("stream")
        shake = entry.get("handshake")
        with guard:
            if isinstance(shake, dict) and shake.get("msg_type") in (13, 17, 18):
                waiting.add(n)
                return
            if "command" not in entry or n not in waiting or n in done:
                return
            done.add(n)
        threading.Thread(target=send, args=(n,), daemon=True).start()

    def send(n):
        ok = agent.run_step({"op": "command", "stream": n, "type": 28, "param1": 0,
                             "param2": status}).get("ok")
        record({"usbvhci": "status", "stream": n, "status": status, "ok": bool(ok)})

    agent.record = recording


def control_handler(agent):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, obj):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            try:
                body = json.loads(self.rfile.read(length) or b"{}")
            except ValueError:
                self.answer(400, {"ok": False, "error": "not JSON"})
                return
            if self.path == "/step":
                self.answer(200, agent.run_step(body))
            elif self.path == "/steps":
                results = [agent.run_step(step) for step in body]
                self.answer(200, {"ok": all(r.get("ok") for r in results), "results": results})
            else:
                self.answer(404, {"ok": False})

    return Handler


def exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--capture", required=True, help="file of received frames (JSON lines)")
    ap.add_argument("--script", help="JSON list of steps run once at start, in order")
    ap.add_argument("--handshake", help="JSON object: the handshake's inputs and answers")
    ap.add_argument("--remoteop-session-id", default="", help="expected \"remoteSessionID\"")
    ap.add_argument("--remoteop-key", default="", help="expected \"sessionKey\"")
    ap.add_argument("--remoteop-answer", default="accept",
                    choices=["accept", "refuse", "type", "short", "long", "silence"])
    ap.add_argument("--remoteop-pings", default="echo", choices=["echo", "silent"])
    ap.add_argument("--usb-vhci", help="abstract socket name of a vhci-mode USB service")
    ap.add_argument("--usb-status", type=int,
                    help="device-redirection status announced on each streamer stream")
    ap.add_argument("--fm-empty-listings", action="store_true",
                    help="answer every folder listing with an empty one and every change of"
                         " the current folder with its success")
    ap.add_argument("--files", help="folder served as the remote computer's drive C: to the "
                    "file manager (fm_responder.py, beside this file)")
    ap.add_argument("--media", help="H.264 clip streamed with a tone after authentication")
    args = ap.parse_args()
    agent = Agent(args.capture, {"session_id": args.remoteop_session_id, "key": args.remoteop_key,
                                 "answer": args.remoteop_answer, "pings": args.remoteop_pings})
    agent.handshake_path = args.handshake
    if args.usb_vhci:
        agent.usb = UsbVhci(agent, args.usb_vhci)
        agent.usb.start()
    agent.fm_empty_listings = args.fm_empty_listings
    if args.files:
        agent.files = __import__("fm_responder").FileResponder(
            args.files, agent.send, lambda e: agent.record(dict(e)))
    if args.media:  # demo_media.py, beside this file: real video and audio records
        __import__("demo_media").attach(agent, args.media)
    if args.usb_status is not None:
        announce_usb_status(agent, args.usb_status)

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    control = ThreadingHTTPServer(("127.0.0.1", 0), control_handler(agent))
    control.daemon_threads = True

    def accept():
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=agent.serve_stream, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps({"ready": True, "data": listener.getsockname()[1],
                      "control": control.server_address[1], "capture": args.capture}),
          flush=True)
    if args.script:
        with open(args.script) as f:
            steps = json.load(f)
        threading.Thread(target=lambda: [agent.run_step(s) for s in steps], daemon=True).start()
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
