"""The remote computer's file manager for the agent stand-in, written from the
file-manager and data-channel wire tables (standard library only): it serves
one local folder as the remote computer's drive C: and answers the client's
file-manager requests the way the remote computer does.

Requests reach it as data-channel records (TLV 39: a 1460-byte DATAPACKET,
little-endian: +0 checksum, +2 u16 link, +4 u8 command, +6 i16 status, +8 u32
id, +12 u32 total, +16 u32 index, +20 u16 length, +22 flags, +24 payload).
Answers go back as TLV 40 records of 1464 bytes (the packet, zero-padded):
  0x11 drives and shares  -> a package of type 0: no share, drive "C"
                             (the first request of a stream is preceded by
                             the icon package, type 254: file, folder, drive)
  0x12 list a folder      -> a package of type 2 (u16 count, the listed path,
                             28-byte entries each followed by the name), or
                             0x92 status -2 (empty folder), -5 (no such folder
                             or one outside the served folder)
  0x14 sub 1 delete       -> entries of the last listing removed; 0x94
  0x14 sub 5 new folder   -> made in the current folder; 0x94 (-1 or -5)
  0x15 change folder      -> 0x95 status -1 with the path, or -5
Packages are data-channel transfers of format 2 (pushed by the sender): an
info packet (index 1: name, NUL, u32 size, 16 identity bytes, folder, NUL),
then data packets of 1436 bytes at most (index 2 ..), every packet sealed
with its checksum (XOR of bytes 1 .. length-1). The package file is a
68-byte header ("1.0.0.0", u32 type at +8, u64 payload size at +16) and the
payload. The client's done notices (format 0x80, status 0xffff) need no
answer.

Remote paths look like the drive's: "C:", "C:\\folder\\name" ('/' taken as
well). A path with "..", a NUL, or one that leaves the served folder through
a symbolic link is refused; a symbolic link that points outside is never
listed.

After the streamer request is answered (the session is up) the responder
tells the client that file transfer is ready: session command 99 (TLV 38,
64 bytes: u16 0, u16 type, u32 param1 0, u32 param2 1, 52 zero bytes).
"""

import hashlib
import os
import shutil
import struct
import threading
import zlib

TLV_COMMAND_REPLY = 38
TLV_CLIENT_DATA = 39
TLV_DATA_PACKET = 40
PACKET_SIZE = 1460
RECORD_SIZE = 1464
CHUNK = 1436
HEADER_SIZE = 68
CMD_FILE_STATUS = 99
STREAMER_REQUESTS = (13, 17, 18)

ST_DONE = -1
ST_EMPTY = -2
ST_FAILED = -5

LIST_DRIVES = 0
LIST_FOLDER = 2
LIST_ICONS = 254

# Icon ids of the listing entries; their pictures go out once per stream, as
# a package of type 254, before the first drive list.
ICON_FILE = 1
ICON_FOLDER = 2
ICON_DRIVE = 3


def png(width, height, pixel):
    """A PNG (8-bit RGBA) whose pixel (x, y) is pixel(x, y) -> (r, g, b, a)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
                    for y in range(height))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) \
        + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def icon_pictures():
    """The remote computer's own file-type pictures, 16 x 16: a page with a
    folded corner and lines of text, a folder with its tab, a disk drive with
    its light."""
    clear = (0, 0, 0, 0)
    edge = (110, 118, 130, 255)
    paper = (252, 252, 253, 255)
    ink = (170, 178, 190, 255)

    def page(x, y):
        if not (2 <= x <= 13 and 1 <= y <= 14):
            return clear
        cut = (x - 9) - (y - 1)  # above the corner's diagonal: cut off
        if cut > 0:
            return clear
        if cut == 0 or (x == 9 and y <= 5) or (y == 5 and x >= 9):
            return edge
        if x > 9 and y < 5:
            return (226, 230, 236, 255)
        if x in (2, 13) or y in (1, 14):
            return edge
        if y in (8, 10, 12) and 4 <= x <= (11 if y != 12 else 9):
            return ink
        return paper

    def folder(x, y):
        body = (236, 186, 64, 255)
        dark = (196, 146, 36, 255)
        light = (250, 214, 112, 255)
        if 1 <= x <= 6 and 2 <= y <= 3:
            return dark
        if 1 <= x <= 14 and 4 <= y <= 13:
            if x in (1, 14) or y == 13:
                return dark
            if y == 4 or y == 5 and 2 <= x <= 13:
                return light
            return body
        return clear

    def drive(x, y):
        if not (1 <= x <= 14 and 5 <= y <= 11):
            return clear
        if x in (1, 14) or y in (5, 11):
            return (96, 104, 116, 255)
        if y == 6:
            return (214, 218, 224, 255)
        if (x, y) in ((11, 9), (12, 9)):
            return (40, 190, 90, 255)
        if y == 9 and 3 <= x <= 8:
            return (140, 148, 160, 255)
        return (184, 190, 200, 255)

    return [(ICON_FILE, png(16, 16, page)), (ICON_FOLDER, png(16, 16, folder)),
            (ICON_DRIVE, png(16, 16, drive))]


def icon_package_payload():
    """u16 count, then per icon 12 bytes (u16 id, 2 reserved, u32 PNG length,
    u32 position counted from the start of the package file), then the
    PNGs."""
    icons = icon_pictures()
    at = HEADER_SIZE + 2 + 12 * len(icons)
    table, pictures = b"", b""
    for icon_id, picture in icons:
        table += struct.pack("<HHII", icon_id, 0, len(picture), at + len(pictures))
        pictures += picture
    return struct.pack("<H", len(icons)) + table + pictures


def tlv(tlv_type, payload):
    return struct.pack("<I", (len(payload) << 16) | (tlv_type & 0xFF)) + payload


def seal(packet):
    """Sets the checksum byte of a bytearray packet from its length field."""
    length = struct.unpack_from("<H", packet, 20)[0]
    checksum = 0
    for b in packet[1:length] if length >= 2 else b"":
        checksum ^= b
    packet[0] = checksum
    return packet


def record(packet):
    return tlv(TLV_DATA_PACKET, bytes(packet).ljust(RECORD_SIZE, b"\0"))


def make_packet(fmt, status, pid, total, index, payload=b"", flags=0):
    p = bytearray(PACKET_SIZE)
    struct.pack_into("<BBHBBhIIIHBB", p, 0, 0, 0, 0, fmt, 0, status, pid, total, index,
                     24 + len(payload), flags, 0)
    p[24:24 + len(payload)] = payload
    return seal(p)


def file_time(seconds):
    """100-ns intervals since 1601-01-01."""
    return int((seconds + 11644473600) * 10000000)


def cstr(data, offset, limit):
    end = data.find(b"\0", offset, offset + limit)
    return data[offset:(end if end >= 0 else offset + limit)]


def package(ptype, payload):
    header = bytearray(HEADER_SIZE)
    header[0:8] = b"1.0.0.0".ljust(8, b"\0")
    struct.pack_into("<I", header, 8, ptype)
    struct.pack_into("<Q", header, 16, len(payload))
    return bytes(header) + payload


def transfer_packets(pid, name, content, folder=b"C:\\"):
    """The format-2 data-channel packets that push `content` as `name`."""
    total = 1 + (len(content) + CHUNK - 1) // CHUNK
    identity = hashlib.md5(name + content[:64]).digest()
    info = name + b"\0" + struct.pack("<I", len(content)) + identity + folder + b"\0"
    out = [make_packet(2, 0, pid, total, 1, info)]
    for i in range(total - 1):
        out.append(make_packet(2, 0, pid, total, i + 2, content[i * CHUNK:(i + 1) * CHUNK]))
    return out


def reply(request, status, payload=None):
    """The request echoed as its reply: command | 0x80, the status set."""
    p = bytearray(request[:PACKET_SIZE].ljust(PACKET_SIZE, b"\0"))
    p[4] |= 0x80
    struct.pack_into("<h", p, 6, status)
    if payload is not None:
        p[24:] = bytes(PACKET_SIZE - 24)
        p[24:24 + len(payload)] = payload
        struct.pack_into("<H", p, 20, 24 + len(payload))
    return seal(p)


class FileResponder:
    def __init__(self, root, send, note=None):
        """`send(stream, bytes)` writes to the client; `note(dict)` records
        what was asked (capture lines)."""
        self.root = os.path.realpath(root)
        self.send = send
        self.note = note or (lambda entry: None)
        self.lock = threading.Lock()
        self.next_id = 0x46000001
        self.current = None          # local folder of the remote current folder
        self.last_listing = []       # local paths by entry index
        self.ready_sent = set()
        self.icons_sent = set()

    # ---- paths

    def resolve(self, remote):
        """The local path of a remote path inside the served folder, or None."""
        if isinstance(remote, bytes):
            if b"\0" in remote:
                return None
            try:
                remote = remote.decode("utf-8")
            except UnicodeDecodeError:
                return None
        p = remote.replace("\\", "/")
        if len(p) >= 2 and p[1] == ":" and p[0].isalpha():
            p = p[2:]
        parts = []
        for part in p.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                return None
            parts.append(part)
        local = os.path.join(self.root, *parts)
        real = os.path.realpath(local)
        if real != self.root and not real.startswith(self.root + os.sep):
            return None
        return real

    def inside(self, path):
        real = os.path.realpath(path)
        return real == self.root or real.startswith(self.root + os.sep)

    # ---- the wire

    def on_frame(self, stream, tlv_type, payload, handshake=None):
        """Called for every frame the agent receives (after its own answer);
        `handshake` is the decoded handshake message type of a TLV 32."""
        if handshake in STREAMER_REQUESTS:
            with self.lock:
                first = stream not in self.ready_sent
                self.ready_sent.add(stream)
            if first:
                cmd = struct.pack("<HHII", 0, CMD_FILE_STATUS, 0, 1).ljust(64, b"\0")
                self.send(stream, tlv(TLV_COMMAND_REPLY, cmd))
            return
        if tlv_type != TLV_CLIENT_DATA or len(payload) < 24:
            return
        link, command = struct.unpack_from("<HB", payload, 2)
        if link != 0:
            return
        length = struct.unpack_from("<H", payload, 20)[0]
        if length < 24 or length > min(len(payload), PACKET_SIZE):
            return
        frames = []
        if command in (0x11, 0x12):
            with self.lock:
                first = stream not in self.icons_sent
                self.icons_sent.add(stream)
            if first:
                frames += self.push(LIST_ICONS, icon_package_payload())
        frames += self.answer(payload[:PACKET_SIZE].ljust(PACKET_SIZE, b"\0"), command)
        for frame in frames:
            self.send(stream, frame)

    def answer(self, packet, command):
        body = packet[24:]
        if command == 0x11:
            self.note({"fm": "drives"})
            payload = struct.pack("<BB", 0, 1) + b"\0" + \
                struct.pack("<BBH", ord("C"), 3, ICON_DRIVE) + b"Local Disk (C:)\0"
            return self.push(LIST_DRIVES, payload)
        if command == 0x12:
            return self.list_folder(packet, cstr(body, 12, 1423))
        if command == 0x15:
            remote = cstr(body, 0, 1436)
            local = self.resolve(remote)
            ok = local is not None and os.path.isdir(local)
            self.note({"fm": "cd", "path": remote.decode("utf-8", "replace"), "ok": ok})
            if ok:
                with self.lock:
                    self.current = local
            return [record(reply(packet, ST_DONE if ok else ST_FAILED))]
        if command == 0x14:
            return self.file_operation(packet)
        return []

    def push(self, ptype, payload):
        with self.lock:
            pid = self.next_id
            self.next_id += 1
        name = b"FM%08X.pkg" % pid
        return [record(p) for p in transfer_packets(pid, name, package(ptype, payload))]

    def list_folder(self, packet, remote):
        local = self.resolve(remote)
        text = remote.decode("utf-8", "replace")
        if local is None or not os.path.isdir(local):
            self.note({"fm": "list", "path": text, "ok": False})
            return [record(reply(packet, ST_FAILED))]
        entries = b""
        paths = []
        for name in sorted(os.listdir(local)):
            full = os.path.join(local, name)
            if not self.inside(full):
                continue  # a link out of the served folder is not shown
            try:
                st = os.stat(full)
            except OSError:
                continue
            folder = os.path.isdir(full)
            attrs = (0x10 if folder else 0) | (0x02 if name.startswith(".") else 0)
            size = 0 if folder else st.st_size
            mtime = file_time(st.st_mtime)
            entries += struct.pack("<HHIIIIIHH", len(paths), 0, attrs, size >> 32,
                                   size & 0xFFFFFFFF, mtime >> 32, mtime & 0xFFFFFFFF,
                                   ICON_FOLDER if folder else ICON_FILE, 0)
            entries += name.encode("utf-8") + b"\0"
            paths.append(full)
        with self.lock:
            self.current = local
            self.last_listing = paths
        self.note({"fm": "list", "path": text, "ok": True, "entries": len(paths)})
        if not paths:
            return [record(reply(packet, ST_EMPTY))]
        return self.push(LIST_FOLDER, struct.pack("<H", len(paths)) + remote + b"\0" + entries)

    def file_operation(self, packet):
        body = packet[24:]
        sub = struct.unpack_from("<H", body, 0)[0]
        with self.lock:
            current, listing = self.current, list(self.last_listing)
        status = ST_FAILED
        count = 0
        if sub == 1:
            count = struct.unpack_from("<H", body, 4)[0]
            indices = [struct.unpack_from("<H", body, 16 + 2 * i)[0] for i in range(min(count, 702))]
            status = ST_DONE
            for i in indices:
                if i >= len(listing) or not self.inside(os.path.dirname(listing[i])):
                    status = ST_FAILED
                    continue
                path = listing[i]
                try:
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path)
                    else:
                        os.unlink(path)
                except OSError:
                    status = ST_FAILED
            self.note({"fm": "delete", "indices": indices, "ok": status == ST_DONE})
        elif sub == 5:
            name = cstr(body, 16, 1419)
            ok = current is not None and name not in (b"", b".", b"..") and \
                b"/" not in name and b"\\" not in name
            if ok:
                try:
                    os.mkdir(os.path.join(current, name.decode("utf-8")), 0o700)
                except (OSError, UnicodeDecodeError):
                    ok = False
            status = ST_DONE if ok else ST_FAILED
            self.note({"fm": "mkdir", "name": name.decode("utf-8", "replace"), "ok": ok})
        result = struct.pack("<HHHH", sub, 0, count, 0)
        return [record(reply(packet, status, result))]
