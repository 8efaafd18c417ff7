#!/usr/bin/python3
"""Checks the agent stand-in's file manager (fm_responder.py) on its wire:
requests are built here byte by byte from the file-manager tables and its
answers are taken apart here (checksums, data-channel transfers, package
header, listing entries), so a fault in the responder shows against the
tables rather than against itself."""
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fm_responder  # noqa: E402


def checksum(p):
    length = struct.unpack_from("<H", p, 20)[0]
    c = 0
    for b in p[1:length]:
        c ^= b
    return c


def request(command, payload=b"", pid=0x12345678):
    p = bytearray(1460)
    p[4] = command
    struct.pack_into("<III", p, 8, pid, 1, 1)
    struct.pack_into("<H", p, 20, 24 + len(payload))
    p[24:24 + len(payload)] = payload
    p[0] = checksum(p)
    return bytes(p)


def list_request(path):
    return request(0x12, struct.pack("<I", 2) + bytes(8) + path.encode() + b"\0")


def frames(data):
    """(type, payload) of each TLV frame in the sent bytes."""
    out = []
    while data:
        header = struct.unpack_from("<I", data)[0]
        length = header >> 16
        out.append((header & 0xFF, data[4:4 + length]))
        data = data[4 + length:]
    return out


def header(p):
    fmt = p[4]
    status, pid, total, index, length = struct.unpack_from("<hIIIH", p, 6)
    return fmt, status, pid, total, index, length


class Responder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        os.makedirs(os.path.join(self.root, "Sub"))
        os.makedirs(os.path.join(self.root, "Empty"))
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"x" * 5000)
        with open(os.path.join(self.root, ".hidden"), "wb") as f:
            f.write(b"h")
        outside = os.path.join(self.tmp.name, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.root, "LinkOut"))
        os.symlink(os.path.join(self.root, "a.txt"), os.path.join(self.root, "LinkIn"))
        self.sent = []
        self.fm = fm_responder.FileResponder(self.root, lambda n, data: self.sent.append((n, data)))
        # The stream's first file-manager request brings the icon package
        # before its answer.
        self.first = self.transfers(self.ask(request(0x11)))

    def tearDown(self):
        self.tmp.cleanup()

    def ask(self, packet):
        self.sent.clear()
        self.fm.on_frame(0, 39, packet)
        out = []
        for _, data in self.sent:
            for t, payload in frames(data):
                self.assertEqual(t, 40)
                self.assertEqual(len(payload), 1464)
                p = payload[:1460]
                self.assertEqual(p[0], checksum(p), "checksum")
                out.append(p)
        return out

    @staticmethod
    def transfers(packets):
        """Packets grouped by transfer id, in order of arrival."""
        out = []
        for p in packets:
            if not out or header(out[-1][0])[2] != header(p)[2]:
                out.append([])
            out[-1].append(p)
        return out

    def test_icons_come_once_before_the_first_answer(self):
        self.assertEqual(len(self.first), 2)
        ptype, payload = self.package(self.first[0])
        self.assertEqual(ptype, 254)
        self.assertEqual(self.package(self.first[1])[0], 0)
        count = struct.unpack_from("<H", payload)[0]
        self.assertGreaterEqual(count, 3)
        whole = bytes(68) + payload  # positions count from the file's start
        for i in range(count):
            icon_id, _, length, at = struct.unpack_from("<HHII", payload, 2 + 12 * i)
            self.assertEqual(whole[at:at + 8], b"\x89PNG\r\n\x1a\n", icon_id)
            self.assertEqual(whole[at + length - 8:at + length - 4], b"IEND")
        self.assertEqual(len(self.transfers(self.ask(request(0x11)))), 1)

    def package(self, packets):
        """The package file a data-channel transfer of format 2 carries."""
        fmt, status, pid, total, index, length = header(packets[0])
        self.assertEqual((fmt, status, index), (2, 0, 1))
        self.assertEqual(len(packets), total)
        info = packets[0][24:length]
        name, rest = info.split(b"\0", 1)
        size = struct.unpack_from("<I", rest)[0]
        self.assertTrue(name and b"/" not in name)
        self.assertEqual(rest[4 + 16:].rstrip(b"\0")[-1:], b"\\")  # the sender's folder
        data = b""
        for i, p in enumerate(packets[1:]):
            f, s, pid2, t, idx, ln = header(p)
            self.assertEqual((f, s, pid2, t, idx), (2, 0, pid, total, i + 2))
            data += p[24:ln]
        self.assertEqual(len(data), size)
        self.assertEqual(total, 1 + (size + 1435) // 1436)
        self.assertEqual(data[:8], b"1.0.0.0\0")
        ptype = struct.unpack_from("<I", data, 8)[0]
        psize = struct.unpack_from("<I", data, 16)[0]
        self.assertEqual(psize, size - 68)
        return ptype, data[68:]

    def test_listing_carries_entries_and_hides_links_out(self):
        ptype, payload = self.package(self.ask(list_request("C:\\")))
        self.assertEqual(ptype, 2)
        count = struct.unpack_from("<H", payload)[0]
        path, rest = payload[2:].split(b"\0", 1)
        self.assertEqual(path, b"C:\\")
        entries = {}
        for _ in range(count):
            index, _, attrs, hi, lo, th, tl, icon, _ = struct.unpack_from("<HHIIIIIHH", rest)
            name, rest = rest[28:].split(b"\0", 1)
            entries[name.decode()] = (attrs, (hi << 32) | lo, (th << 32) | tl, icon)
        self.assertEqual(rest, b"")
        self.assertEqual(sorted(entries), [".hidden", "Empty", "LinkIn", "Sub", "a.txt"])
        self.assertEqual(entries["Sub"][0], 0x10)
        self.assertNotEqual(entries["Sub"][3], entries["a.txt"][3])  # folder and file icons
        self.assertEqual(entries[".hidden"][0], 0x02)
        self.assertEqual(entries["a.txt"][:2], (0, 5000))
        mtime = os.stat(os.path.join(self.root, "a.txt")).st_mtime
        self.assertAlmostEqual(entries["a.txt"][2] / 1e7 - 11644473600, mtime, places=2)

    def test_refused_and_empty_folders_answer_without_a_package(self):
        for path, status in [("C:\\..\\x", -5), ("C:\\Sub\\..\\..", -5), ("C:\\LinkOut", -5),
                             ("C:\\missing", -5), ("C:\\Empty", -2), ("C:/Empty", -2)]:
            with self.subTest(path=path):
                out = self.ask(list_request(path))
                self.assertEqual(len(out), 1)
                fmt, st, pid, total, index, length = header(out[0])
                self.assertEqual((fmt, st, pid), (0x92, status, 0x12345678))
                self.assertEqual(out[0][24 + 12:].split(b"\0")[0], path.encode())

    def test_change_folder(self):
        for path, status in [("C:\\Sub", -1), ("C:\\..", -5), ("C:\\a.txt", -5)]:
            with self.subTest(path=path):
                out = self.ask(request(0x15, path.encode() + b"\0"))
                self.assertEqual(len(out), 1)
                self.assertEqual(header(out[0])[:2], (0x95, status))
                self.assertEqual(out[0][24:].split(b"\0")[0], path.encode())

    def test_drives(self):
        ptype, payload = self.package(self.ask(request(0x11)))
        self.assertEqual(ptype, 0)
        shares, drives = payload[0], payload[1]
        self.assertEqual((shares, drives), (0, 1))
        rest = payload[2:].split(b"\0", 1)[1]
        self.assertEqual(chr(rest[0]), "C")

    def test_new_folder_and_delete_in_the_listed_folder(self):
        self.ask(list_request("C:\\Sub"))
        out = self.ask(request(0x14, struct.pack("<H", 5) + bytes(14) + b"New\0"))
        self.assertEqual(header(out[0])[:2], (0x94, -1))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "Sub", "New")))
        for bad in (b"..", b"a\\b", b""):
            out = self.ask(request(0x14, struct.pack("<H", 5) + bytes(14) + bad + b"\0"))
            self.assertEqual(header(out[0])[:2], (0x94, -5))
        self.ask(list_request("C:\\Sub"))
        out = self.ask(request(0x14, struct.pack("<HHH", 1, 0, 1) + bytes(10) +
                               struct.pack("<H", 0)))
        self.assertEqual(header(out[0])[:2], (0x94, -1))
        self.assertFalse(os.path.exists(os.path.join(self.root, "Sub", "New")))

    def test_file_transfer_ready_once_per_stream_after_the_streamer_request(self):
        self.sent.clear()
        self.fm.on_frame(3, 32, b"", 17)
        self.fm.on_frame(3, 32, b"", 17)
        self.assertEqual(len(self.sent), 1)
        (t, payload), = frames(self.sent[0][1])
        self.assertEqual((t, len(payload)), (38, 64))
        self.assertEqual(struct.unpack_from("<HHII", payload), (0, 99, 0, 1))


if __name__ == "__main__":
    unittest.main()
