#!/usr/bin/env python3
"""Makes H.264 clips whose first frames a decoder refuses, each by one field or unit, and the sound
clip they come from.

ffmpeg codes a short clip (CABAC, no B-frames, one reference); one field of its sequence parameter
set or of a slice header is rewritten bit by bit, or a unit is added to a frame, and the media and
the tables that place it are written again. Every other byte stays as the encoder wrote it.

Usage: make_undecodable_clips.py OUTPUT_DIR
Writes sound.mp4 and one clip per case (CASES below) into OUTPUT_DIR.
"""
import os
import subprocess
import sys

RATE = 10


class Bits:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3]
            v = (v << 1) | ((byte >> (7 - (self.pos & 7))) & 1)
            self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)

    def rest(self):
        """The bits after the read position, as a list."""
        out = []
        total = len(self.data) * 8
        while self.pos < total:
            out.append(self.u(1))
        return out


class Writer:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits.extend((v >> (n - 1 - i)) & 1 for i in range(n))

    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def align_ones(self):
        while len(self.bits) % 8:
            self.bits.append(1)

    def trailing(self):
        self.bits.append(1)
        while len(self.bits) % 8:
            self.bits.append(0)

    def bytes(self):
        assert len(self.bits) % 8 == 0
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            v = 0
            for b in self.bits[i:i + 8]:
                v = (v << 1) | b
            out.append(v)
        return bytes(out)


def to_rbsp(nal):
    out = bytearray()
    zeros = 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def to_nal(rbsp):
    out = bytearray()
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def parse_sps(rbsp):
    r = Bits(rbsp)
    sps = {"profile": r.u(8)}
    r.u(16)
    r.ue()
    if sps["profile"] in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        chroma = r.ue()
        if chroma == 3:
            r.u(1)
        r.ue()
        r.ue()
        r.u(1)
        assert r.u(1) == 0, "scaling matrices are not written by this fixture's encoder"
    sps["log2_frame_num"] = r.ue() + 4
    sps["poc_type"] = r.ue()
    assert sps["poc_type"] == 2, "no B-frames: the encoder writes picture order type 2"
    sps["refs_at"] = r.pos
    sps["refs"] = r.ue()
    r.u(1)
    sps["mbs"] = (r.ue() + 1) * (r.ue() + 1)
    assert r.u(1) == 1, "frames only"
    return sps


def rewrite_sps_refs(nal, refs):
    rbsp = to_rbsp(nal[1:])
    sps = parse_sps(rbsp)
    r = Bits(rbsp)
    w = Writer()
    w.bits = [r.u(1) for _ in range(sps["refs_at"])]
    r.ue()
    w.ue(refs)
    w.bits.extend(r.rest())
    while w.bits and w.bits[-1] == 0:
        w.bits.pop()
    w.bits.pop()  # the stop bit, written again
    w.trailing()
    return nal[:1] + to_nal(w.bytes())


def parse_pps(rbsp):
    r = Bits(rbsp)
    pps = {}
    r.ue()
    r.ue()
    pps["cabac"] = r.u(1)
    assert r.u(1) == 0
    assert r.ue() == 0
    pps["refs_default"] = r.ue() + 1
    r.ue()
    pps["weighted"] = r.u(1)
    r.u(2)
    pps["qp"] = 26 + r.se()
    r.se()
    r.se()
    pps["deblocking_control"] = r.u(1)
    r.u(1)
    pps["redundant"] = r.u(1)
    assert pps["cabac"] and not pps["weighted"] and not pps["redundant"]
    return pps


def rewrite_slice(nal, sps, pps, change):
    """The slice with its header's fields read, passed to change (a dict), and written again."""
    header = nal[0]
    nal_type = header & 0x1F
    ref_idc = header >> 5
    r = Bits(to_rbsp(nal[1:]))
    f = {"first_mb": r.ue(), "type": r.ue(), "pps": r.ue(), "frame_num": r.u(sps["log2_frame_num"])}
    slice_type = f["type"] % 5
    assert slice_type in (0, 2), "I and P slices only"
    if nal_type == 5:
        f["idr_id"] = r.ue()
    if slice_type == 0:
        f["override"] = r.u(1)
        if f["override"]:
            f["refs"] = r.ue()
        assert r.u(1) == 0, "no reordering of the reference list"
    if ref_idc:
        if nal_type == 5:
            f["no_output"] = r.u(1)
            f["long_term"] = r.u(1)
        else:
            f["adaptive"] = r.u(1)
            assert f["adaptive"] == 0
            f["mmco"] = []
    if slice_type == 0:
        f["cabac_init"] = r.ue()
    f["qp_delta"] = r.se()
    if pps["deblocking_control"]:
        f["deblock"] = r.ue()
        if f["deblock"] != 1:
            f["alpha"] = r.se()
            f["beta"] = r.se()
    while r.pos % 8:
        assert r.u(1) == 1, "CABAC data starts after alignment ones"
    data = r.data[r.pos // 8:]
    change(f)
    w = Writer()
    w.ue(f["first_mb"])
    w.ue(f["type"])
    w.ue(f["pps"])
    w.u(sps["log2_frame_num"], f["frame_num"])
    if nal_type == 5:
        w.ue(f["idr_id"])
    if slice_type == 0:
        w.u(1, f["override"])
        if f["override"]:
            w.ue(f["refs"])
        w.u(1, 0)
    if ref_idc:
        if nal_type == 5:
            w.u(1, f["no_output"])
            w.u(1, f["long_term"])
        else:
            w.u(1, 1 if f["mmco"] else 0)
            for op in f["mmco"]:
                w.ue(op)
            if f["mmco"]:
                w.ue(0)
    if slice_type == 0:
        w.ue(f["cabac_init"])
    w.se(f["qp_delta"])
    if pps["deblocking_control"]:
        w.ue(f["deblock"])
        if f["deblock"] != 1:
            w.se(f["alpha"])
            w.se(f["beta"])
    w.align_ones()
    return bytes([header]) + to_nal(w.bytes() + data)


def first_slice(units):
    return next(i for i, n in enumerate(units) if n[0] & 0x1F in (1, 5))


def case_refs(clip, sps, pps):
    clip.sps = rewrite_sps_refs(clip.sps, 17)


def slice_case(frame, edit):
    def apply(clip, sps, pps):
        units = clip.frames[frame]
        i = first_slice(units)
        units[i] = rewrite_slice(units[i], sps, pps, lambda f: edit(f, sps, pps))
    return apply


def case_one_byte_unit(clip, sps, pps):
    units = clip.frames[1]
    units.insert(first_slice(units) + 1, bytes([0x41]))


def case_zero_length_units(clip, sps, pps):
    for units in clip.frames:
        units.append(b"")


CASES = {
    "refs-17": case_refs,
    "cabac-init-idc-3": slice_case(1, lambda f, s, p: f.update(cabac_init=3)),
    "mmco-101": slice_case(1, lambda f, s, p: f.update(mmco=[101])),
    "one-byte-unit": case_one_byte_unit,
    "qp-52": slice_case(0, lambda f, s, p: f.update(qp_delta=52 - p["qp"])),
    "first-mb-past-the-picture": slice_case(1, lambda f, s, p: f.update(first_mb=s["mbs"] + 7)),
    "zero-length-unit-in-every-sample": case_zero_length_units,
}


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def be(b, at, n=4):
    return int.from_bytes(b[at:at + n], "big")


def boxes(b, start, end):
    """(type, offset, size) of the boxes in b[start:end]."""
    out = []
    while start + 8 <= end:
        size = be(b, start)
        out.append((b[start + 4:start + 8].decode("latin-1"), start, size))
        start += size
    return out


# Bytes before the child boxes of the containers on the way to the video's tables.
CONTAINERS = {"moov": 8, "trak": 8, "mdia": 8, "minf": 8, "stbl": 8, "stsd": 16, "avc1": 86}


def find(b, path, start=0, end=None, chain=()):
    """The offset of the box at path (a list of types) and the offsets of the boxes around it."""
    end = len(b) if end is None else end
    for kind, at, size in boxes(b, start, end):
        if kind != path[0]:
            continue
        if len(path) == 1:
            return at, list(chain)
        return find(b, path[1:], at + CONTAINERS[kind], at + size, chain + (at,))
    raise ValueError("no box " + "/".join(path))


STBL = ["moov", "trak", "mdia", "minf", "stbl"]


class Clip:
    """An MP4 file of one H.264 track written by ffmpeg (index after the media), its samples split
    into their units, and its parameter sets."""

    def __init__(self, data):
        self.data = bytearray(data)
        b = self.data
        stsz, _ = find(b, STBL + ["stsz"])
        count = be(b, stsz + 16)
        sizes = [be(b, stsz + 20 + 4 * i) for i in range(count)]
        stco, _ = find(b, STBL + ["stco"])
        chunks = [be(b, stco + 16 + 4 * i) for i in range(be(b, stco + 12))]
        stsc, _ = find(b, STBL + ["stsc"])
        runs = [(be(b, stsc + 16 + 12 * i), be(b, stsc + 20 + 12 * i)) for i in range(be(b, stsc + 12))]
        self.chunk_samples = []
        for k in range(len(chunks)):
            per = [n for first, n in runs if first <= k + 1][-1]
            self.chunk_samples.append(per)
        self.frames = []
        s = 0
        for k, at in enumerate(chunks):
            for _ in range(self.chunk_samples[k]):
                units, p, end = [], at, at + sizes[s]
                while p < end:
                    n = be(b, p)
                    units.append(bytes(b[p + 4:p + 4 + n]))
                    p += 4 + n
                self.frames.append(units)
                at += sizes[s]
                s += 1
        avcc, _ = find(b, STBL + ["stsd", "avc1", "avcC"])
        n = be(b, avcc + 14, 2)
        self.sps = bytes(b[avcc + 16:avcc + 16 + n])
        self.pps = bytes(b[avcc + 19 + n:avcc + 19 + n + be(b, avcc + 17 + n, 2)])

    def write(self, path):
        b = bytearray(self.data)
        # The decoder set-up: the SPS replaced, every box around it resized.
        avcc, around = find(b, STBL + ["stsd", "avc1", "avcC"])
        n = be(b, avcc + 14, 2)
        old = bytes(b[avcc + 16:avcc + 16 + n])
        grow = len(self.sps) - len(old)
        b[avcc + 14:avcc + 16 + n] = len(self.sps).to_bytes(2, "big") + self.sps
        for at in around + [avcc]:
            b[at:at + 4] = (be(b, at) + grow).to_bytes(4, "big")
        # The media again, and the tables that place it.
        samples = [b"".join(len(u).to_bytes(4, "big") + u for u in units) for units in self.frames]
        mdat = next(x for x in boxes(b, 0, len(b)) if x[0] == "mdat")
        moov = next(x for x in boxes(b, 0, len(b)) if x[0] == "moov")
        assert mdat[1] < moov[1], "the index follows the media"
        media = b"".join(samples)
        head = bytes(b[:mdat[1]]) + (len(media) + 8).to_bytes(4, "big") + b"mdat"
        index = bytearray(b[moov[1]:moov[1] + moov[2]])
        stsz, _ = find(index, STBL + ["stsz"])
        for i, s in enumerate(samples):
            index[stsz + 20 + 4 * i:stsz + 24 + 4 * i] = len(s).to_bytes(4, "big")
        stco, _ = find(index, STBL + ["stco"])
        at, s = len(head), 0
        for k, per in enumerate(self.chunk_samples):
            index[stco + 16 + 4 * k:stco + 20 + 4 * k] = at.to_bytes(4, "big")
            for _ in range(per):
                at += len(samples[s])
                s += 1
        with open(path, "wb") as f:
            f.write(head + media + bytes(index))


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    sound = os.path.join(out, "sound.mp4")
    run("ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={RATE}", "-t", "3",
        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "10", "-x264-params",
        "bframes=0:ref=1:weightp=0:threads=1", sound)
    with open(sound, "rb") as f:
        data = f.read()
    first = Clip(data)
    sps = parse_sps(to_rbsp(first.sps[1:]))
    pps = parse_pps(to_rbsp(first.pps[1:]))
    for name, apply in CASES.items():
        clip = Clip(data)
        apply(clip, sps, pps)
        clip.write(os.path.join(out, name + ".mp4"))


if __name__ == "__main__":
    main()
