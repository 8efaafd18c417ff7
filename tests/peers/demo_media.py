"""Real media for the agent stand-in: an H.264 clip cut into the session's
video records and a 440 Hz tone as Opus Custom audio records, streamed on a
session's stream once the agent has answered its streamer request.

Written from the session's wire tables, standard library only (libopus
through ctypes); it never uses the client's code.

Video records: TLV type 34 frames (u32 little-endian header: bits 0-7 type,
bits 16-31 payload length) carrying one byte stream of packets: u32 length,
u32 timestamp (both little-endian), then one H.264 access unit (Annex B).
The clip is looped; its first access unit is an IDR picture with its
parameter sets, so every loop starts cleanly.

Audio records: the first TLV 36 frame is the format (big-endian u32 rate,
u16 bits, u16 frame size, 20 further bytes), each later one packet (u32
length, u32 timestamp, one Opus Custom frame: 48 kHz, stereo, 480 samples).

Steps the control port takes besides the agent's own (POST /step):
  {"op": "media"}         {"ok", "streaming", "last_frame", "last_timestamp",
                           "frames_sent", "audio_packets",
                           "audio_format_sent", "clip", "frames"}
  {"op": "media_pause"}   video stops after the frame in flight; answers as
                          "media" once no further frame will be sent; with
                          "audio": true the tone stops as well
  {"op": "media_resume"}  video goes on from the next frame
  {"op": "media_step"}    while paused: the next frame is sent now; answers
                          {"ok", "frame", "sent_at": CLOCK_MONOTONIC seconds
                          taken just before the frame's first byte is sent}
"last_frame" is the clip index (0-based) of the video frame sent last,
"last_timestamp" the timestamp its packet carried (-1 before any).
"""

import ctypes
import ctypes.util
import math
import os
import struct
import sys
import threading
import time

TLV_VIDEO = 34
TLV_AUDIO = 36
STREAMER_REQUESTS = (13, 17, 18)
FPS = int(os.environ.get("DEMO_MEDIA_FPS", "30"))
RATE = 48000
FRAME = 480
TONE_HZ = 440


def tlv(tlv_type, payload):
    return struct.pack("<I", (len(payload) << 16) | tlv_type) + payload


def records(tlv_type, stream):
    """A byte stream as TLV frames of at most 65535 payload bytes."""
    return b"".join(tlv(tlv_type, stream[at:at + 65535]) for at in range(0, len(stream), 65535))


def access_units(data):
    """Annex B bytes cut before every access unit delimiter (NAL type 9)."""
    starts = []
    at = 0
    while True:
        at = data.find(b"\0\0\1", at)
        if at < 0 or at + 3 >= len(data):
            break
        if data[at + 3] & 0x1F == 9:
            starts.append(at - 1 if at > 0 and data[at - 1] == 0 else at)
        at += 3
    if not starts:
        return [data] if data else []
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def tone_frames(seconds=1):
    """One second of a 440 Hz stereo tone (a whole number of periods, so it
    loops without a click) as Opus Custom frames."""
    path = ctypes.util.find_library("opus") or "libopus.so.0"
    opus = ctypes.CDLL(path)
    opus.opus_custom_mode_create.restype = ctypes.c_void_p
    opus.opus_custom_mode_create.argtypes = [ctypes.c_int32, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_int)]
    opus.opus_custom_encoder_create.restype = ctypes.c_void_p
    opus.opus_custom_encoder_create.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                ctypes.POINTER(ctypes.c_int)]
    opus.opus_custom_encode.restype = ctypes.c_int
    opus.opus_custom_encode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16),
                                        ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    opus.opus_custom_encoder_destroy.argtypes = [ctypes.c_void_p]
    opus.opus_custom_mode_destroy.argtypes = [ctypes.c_void_p]
    err = ctypes.c_int(0)
    mode = opus.opus_custom_mode_create(RATE, FRAME, ctypes.byref(err))
    if not mode:
        raise RuntimeError("opus_custom_mode_create failed: %d" % err.value)
    enc = opus.opus_custom_encoder_create(mode, 2, ctypes.byref(err))
    if not enc:
        opus.opus_custom_mode_destroy(mode)
        raise RuntimeError("opus_custom_encoder_create failed: %d" % err.value)
    frames = []
    out = ctypes.create_string_buffer(1275)
    total = RATE * seconds
    for first in range(0, total, FRAME):
        pcm = (ctypes.c_int16 * (FRAME * 2))()
        for i in range(FRAME):
            v = int(9000 * math.sin(2 * math.pi * TONE_HZ * (first + i) / RATE))
            pcm[2 * i] = pcm[2 * i + 1] = v
        n = opus.opus_custom_encode(enc, pcm, FRAME, out, 1275)
        if n <= 0:
            break
        frames.append(out.raw[:n])
    opus.opus_custom_encoder_destroy(enc)
    opus.opus_custom_mode_destroy(mode)
    return frames


class Media:
    def __init__(self, agent, clip_path):
        self.agent = agent
        self.clip_path = clip_path
        with open(clip_path, "rb") as f:
            self.units = access_units(f.read())
        self.audio = tone_frames()
        self.cond = threading.Condition()
        self.paused = False
        self.audio_paused = False
        self.in_flight = False
        self.last_frame = -1
        self.last_timestamp = -1
        self.frames_sent = 0
        self.audio_packets = 0
        self.format_sent = False
        self.streams = set()
        self.stop = False

    def state(self):
        with self.cond:
            return {"ok": True, "streaming": bool(self.streams), "last_frame": self.last_frame,
                    "last_timestamp": self.last_timestamp, "frames_sent": self.frames_sent, "audio_packets": self.audio_packets,
                    "audio_format_sent": self.format_sent,
                    "clip": self.clip_path, "frames": len(self.units)}

    def start(self, stream):
        with self.cond:
            if stream in self.streams:
                return
            self.streams.add(stream)
        threading.Thread(target=self.run, args=(stream,), daemon=True).start()

    def run(self, stream):
        # The streamer answer goes out right after the request is recorded:
        # the first media record follows it.
        time.sleep(0.2)
        fmt = struct.pack(">IHH", RATE, 16, FRAME) + bytes(20)
        if not self.agent.send(stream, tlv(TLV_AUDIO, fmt)):
            return self.end(stream)
        with self.cond:
            self.format_sent = True
        start = time.monotonic()
        video_n = 0   # frames scheduled (paused ones included)
        audio_n = 0
        index = 0     # next clip frame
        while True:
            now = time.monotonic() - start
            next_video = video_n / FPS
            next_audio = audio_n * FRAME / RATE
            wait = min(next_video, next_audio) - now
            if wait > 0:
                time.sleep(wait)
            if next_audio <= next_video:
                with self.cond:
                    silent = self.audio_paused
                if silent:
                    audio_n += 1
                    continue
                frame = self.audio[audio_n % len(self.audio)]
                packet = struct.pack("<II", len(frame), (audio_n * 10) & 0xFFFFFFFF) + frame
                if not self.agent.send(stream, tlv(TLV_AUDIO, packet)):
                    return self.end(stream)
                audio_n += 1
                with self.cond:
                    self.audio_packets += 1
                continue
            video_n += 1
            with self.cond:
                if self.paused:
                    self.cond.notify_all()
                    continue
                self.in_flight = True
            unit = self.units[index]
            stamp = int(video_n * 1000 / FPS) & 0xFFFFFFFE
            packet = struct.pack("<II", len(unit), stamp) + unit
            ok = self.agent.send(stream, records(TLV_VIDEO, packet))
            with self.cond:
                self.in_flight = False
                if ok:
                    self.last_frame = index
                    self.last_timestamp = stamp
                    self.frames_sent += 1
                self.cond.notify_all()
            if not ok:
                return self.end(stream)
            index = (index + 1) % len(self.units)

    def end(self, stream):
        with self.cond:
            self.streams.discard(stream)
            self.cond.notify_all()

    def pause(self, audio=False):
        with self.cond:
            self.paused = True
            self.audio_paused = self.audio_paused or audio
            self.cond.wait_for(lambda: not self.in_flight, timeout=5)
        return self.state()

    def step(self):
        with self.cond:
            if not self.paused or not self.streams:
                return {"ok": False, "error": "not paused or not streaming"}
            stream = max(self.streams)
            index = (self.last_frame + 1) % len(self.units)
            self.in_flight = True
        unit = self.units[index]
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFE
        packet = struct.pack("<II", len(unit), stamp) + unit
        data = records(TLV_VIDEO, packet)
        sent_at = time.monotonic()
        ok = self.agent.send(stream, data)
        with self.cond:
            self.in_flight = False
            if ok:
                self.last_frame = index
                self.last_timestamp = stamp
                self.frames_sent += 1
            self.cond.notify_all()
        return {"ok": ok, "frame": index, "sent_at": sent_at}

    def resume(self):
        with self.cond:
            self.paused = False
            self.audio_paused = False
        return self.state()


INPUT_KINDS = {1: "key down", 2: "key up", 5: "left button down", 6: "left button up",
               8: "right button down", 9: "right button up", 14: "middle button down",
               15: "middle button up"}


def describe_input(record):
    """One line a person reads for a key or button record (moves are left
    out: there are too many)."""
    kind = record.get("kind")
    if kind not in INPUT_KINDS:
        return None
    data = record.get("data", 0)
    if kind in (1, 2):
        return "%s, scan code 0x%02x" % (INPUT_KINDS[kind], (data >> 16) & 0x1FF)
    return "%s at (%d, %d)" % (INPUT_KINDS[kind], data & 0xFFFF, data >> 16)


def attach(agent, clip_path):
    """Streams the clip and the tone on every stream whose streamer request
    the agent answers; adds the "media" steps to the control port."""
    media = Media(agent, clip_path)
    record, run_step = agent.record, agent.run_step

    name = os.environ.get("DEMO_AGENT_NAME", "agent")

    def recording(entry):
        record(entry)
        text = describe_input(entry["input"]) if isinstance(entry.get("input"), dict) else None
        if text:
            sys.stderr.write("%s received: %s\n" % (name, text))
            sys.stderr.flush()
        shake = entry.get("handshake")
        if isinstance(shake, dict) and shake.get("msg_type") in STREAMER_REQUESTS:
            media.start(entry["stream"])

    def stepping(step):
        op = step.get("op")
        if op == "media":
            return media.state()
        if op == "media_pause":
            return media.pause(bool(step.get("audio")))
        if op == "media_resume":
            return media.resume()
        if op == "media_step":
            return media.step()
        return run_step(step)

    agent.record = recording
    agent.run_step = stepping
    return media
