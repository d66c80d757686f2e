#!/usr/bin/env python3
"""Builds a small FAT32 TeslaCam image for the discovery tests, with its ground truth.

Real tools only: ffmpeg makes the clips, mkfs.vfat the volume, mtools writes and deletes files.
Where a layout needs a particular cluster placement (a fragmented clip, a deleted clip partly
overwritten), the FSInfo next-free hint is moved first so that mtools allocates there.

Usage: make_scan_fixture.py OUTPUT_DIR   (writes teslacam_fat32.img and truth.json)
"""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import zlib

SECTOR = 512
SECTORS_PER_CLUSTER = 2
IMAGE_MB = 80
PATTERNS = {
    "front": "testsrc2",
    "back": "smptebars",
    "left_repeater": "rgbtestsrc",
    "right_repeater": "testsrc",
    "left_pillar": "smptehdbars",
    "right_pillar": "yuvtestsrc",
}


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


class Image:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            boot = f.read(SECTOR)
        self.bytes_per_sector = struct.unpack_from("<H", boot, 11)[0]
        self.sectors_per_cluster = boot[13]
        self.reserved = struct.unpack_from("<H", boot, 14)[0]
        self.fats = boot[16]
        self.fat_sectors = struct.unpack_from("<I", boot, 36)[0]
        self.fsinfo = struct.unpack_from("<H", boot, 48)[0]
        self.cluster_size = self.bytes_per_sector * self.sectors_per_cluster
        self.data_offset = (self.reserved + self.fats * self.fat_sectors) * self.bytes_per_sector

    def cluster_offset(self, c):
        return self.data_offset + (c - 2) * self.cluster_size

    def set_next_free(self, cluster):
        # mtools allocates from the cluster after the hint.
        with open(self.path, "r+b") as f:
            f.seek(self.fsinfo * self.bytes_per_sector + 492)
            f.write(struct.pack("<I", cluster - 1))

    def clusters(self, path):
        out = subprocess.run(["mshowfat", "-i", self.path, "::" + path], check=True, capture_output=True, text=True)
        runs = []
        for a, b in re.findall(r"<(\d+)(?:-(\d+))?>", out.stdout):
            runs.append((int(a), int(b or a)))
        return runs

    def extents(self, path, size):
        ext = []
        left = size
        for a, b in self.clusters(path):
            n = min(left, (b - a + 1) * self.cluster_size)
            ext.append([self.cluster_offset(a), n])
            left -= n
        return ext

    def wipe_entries(self, dir_path, name):
        """Makes the entry set of a deleted file unusable, as if the directory record were reused."""
        clusters = [c for a, b in self.clusters(dir_path) for c in range(a, b + 1)]
        data = bytearray()
        with open(self.path, "rb") as f:
            for c in clusters:
                f.seek(self.cluster_offset(c))
                data += f.read(self.cluster_size)
        offsets, parts = [], []
        for o in range(0, len(data), 32):
            e = data[o:o + 32]
            if e[0] == 0:
                break
            if e[11] == 0x0F:
                offsets.append(o)
                parts.append(e[1:11] + e[14:26] + e[28:32])
                continue
            units = b"".join(reversed(parts))
            text = units.decode("utf-16-le", "replace").split("\x00")[0]
            if text == name:
                for w in offsets + [o]:
                    data[w:w + 32] = b"\xe5" + b"\x00" * 31
                with open(self.path, "r+b") as f:
                    for i, c in enumerate(clusters):
                        f.seek(self.cluster_offset(c))
                        f.write(data[i * self.cluster_size:(i + 1) * self.cluster_size])
                return
            offsets, parts = [], []
        raise RuntimeError("entry not found: " + name)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_clip(work, name, camera, codec, seconds=1):
    out = os.path.join(work, name)
    enc = ["-c:v", "libx264", "-pix_fmt", "yuv420p"] if codec == "h264" else [
        "-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params", "log-level=error"]
    # Every clip's pictures differ a little (seeded noise), so no two clips share their bytes.
    seed = zlib.crc32(name.encode()) % 100000
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        f"{PATTERNS[camera]}=size=160x120:rate=10,noise=alls=6:allf=t:all_seed={seed}", "-t", str(seconds), *enc,
        "-g", "10", out)
    return out


def truncate_before_moov(path):
    data = open(path, "rb").read()
    o = 0
    while o + 8 <= len(data):
        size, kind = struct.unpack_from(">I4s", data, o)
        if kind == b"moov":
            open(path, "wb").write(data[:o])
            return
        o += size
    raise RuntimeError("no moov")


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    work = os.path.join(out_dir, "work")
    os.makedirs(work, exist_ok=True)
    img_path = os.path.join(out_dir, "teslacam_fat32.img.part")
    if os.path.exists(img_path):
        os.remove(img_path)
    with open(img_path, "wb") as f:
        f.truncate(IMAGE_MB << 20)
    run("mkfs.vfat", "-F", "32", "-s", str(SECTORS_PER_CLUSTER), "-n", "TESLADRV", img_path,
        stderr=subprocess.DEVNULL)
    img = Image(img_path)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    truth = []

    def mm(path):
        run("mmd", "-i", img_path, "::" + path, env=env)

    def copy(local, path):
        run("mcopy", "-i", img_path, local, "::" + path, env=env)

    def delete(path):
        run("mdel", "-i", img_path, "::" + path, env=env)

    def record(name, path, status, local, camera=None, folder=None, codec=None, extents=None):
        truth.append({
            "name": name, "path": path, "status": status, "sha256": sha256(local),
            "size": os.path.getsize(local), "camera": camera, "folder": folder, "codec": codec,
            "extents": extents,
        })

    for d in ["/TeslaCam", "/TeslaCam/RecentClips", "/TeslaCam/SavedClips", "/TeslaCam/SavedClips/2024-05-01_10-00-00",
              "/TeslaCam/SentryClips", "/TeslaCam/SentryClips/2024-05-02_11-30-00",
              "/TeslaCam/SentryClips/2024-05-03_07-00-00", "/TeslaCam/SentryClips/2024-05-04_09-00-00",
              "/TeslaCam/EncryptedClips", "/Music", "/Photos", "/Videos"]:
        mm(d)

    def live(name, camera, codec, folder="RecentClips", event=None, status="live", cut=False):
        local = make_clip(work, name, camera, codec)
        if cut:
            truncate_before_moov(local)
        path = f"/TeslaCam/{folder}/" + (f"{event}/" if event else "") + name
        copy(local, path)
        record(name, path, status, local, camera, folder, codec, img.extents(path, os.path.getsize(local)))
        return local, path

    # Live clips in all three folders, six cameras, both codecs.
    live("2024-05-01_09-58-00-front.mp4", "front", "h264")
    live("2024-05-01_09-58-00-back.mp4", "back", "h264")
    live("2024-05-01_09-58-00-left_repeater.mp4", "left_repeater", "hevc")
    live("2024-05-01_09-58-00-right_repeater.mp4", "right_repeater", "hevc")
    live("2024-05-01_09-58-00-left_pillar.mp4", "left_pillar", "h264")
    live("2024-05-01_09-58-00-right_pillar.mp4", "right_pillar", "hevc")
    live("2019-03-01_08-15-rear_view.mp4", "back", "h264")
    live("2024-05-01_10-01-00-front.mp4", "front", "h264", status="live_no_moov", cut=True)
    for event, folder, reason in [("2024-05-01_10-00-00", "SavedClips", "user_interaction_dashcam_icon_tapped"),
                                  ("2024-05-02_11-30-00", "SentryClips", "sentry_aware_object_detection")]:
        ej = os.path.join(work, f"{event}.json")
        with open(ej, "w") as f:
            json.dump({"timestamp": event.replace("_", "T"), "city": "Testville", "reason": reason, "camera": "0"}, f)
        copy(ej, f"/TeslaCam/{folder}/{event}/event.json")
    live("2024-05-01_09-59-00-front.mp4", "front", "hevc", "SavedClips", "2024-05-01_10-00-00")
    live("2024-05-01_09-59-00-back.mp4", "back", "h264", "SavedClips", "2024-05-01_10-00-00")
    live("2024-05-02_11-29-00-front.mp4", "front", "h264", "SentryClips", "2024-05-02_11-30-00")
    live("2024-05-02_11-29-00-left_repeater.mp4", "left_repeater", "hevc", "SentryClips", "2024-05-02_11-30-00")

    # Files that are not clips.
    song = os.path.join(work, "song.mp4")
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
        "-c:a", "aac", song)
    copy(song, "/Music/song.mp4")
    notes = os.path.join(work, "notes.txt")
    with open(notes, "w") as f:
        f.write("not a clip\n" * 400)
    copy(notes, "/Photos/notes.txt")

    # Clips deleted later: all are written first, so that no later file takes their directory records.
    doomed = []
    for name, camera, codec, status, cut in [("2024-05-01_09-50-00-front.mp4", "front", "h264", "deleted", False),
                                             ("2024-05-01_09-50-00-back.mp4", "back", "hevc", "deleted", False),
                                             ("2024-05-01_09-49-00-front.mp4", "front", "h264", "deleted_no_moov", True),
                                             ("2024-05-01_09-53-00-left_repeater.mp4", "left_repeater", "h264",
                                              "orphaned", False),
                                             ("2024-05-01_09-52-00-back.mp4", "back", "h264", "overwritten_full", False),
                                             ("2024-05-01_09-51-00-front.mp4", "front", "h264", "overwritten_partial",
                                              False)]:
        local, path = live(name, camera, codec, status=status, cut=cut)
        doomed.append((path, status, img.clusters(path)))
    ev = "2024-05-03_07-00-00"
    live("2024-05-03_06-59-00-front.mp4", "front", "h264", "SentryClips", ev, status="deleted")
    live("2024-05-03_06-59-00-back.mp4", "back", "h264", "SentryClips", ev, status="deleted")

    # An event folder deleted, and then its own entry reused: only its old directory cluster names the clips.
    ev2 = "2024-05-04_09-00-00"
    live("2024-05-04_08-59-00-front.mp4", "front", "h264", "SentryClips", ev2, status="deleted_orphan_dir")
    live("2024-05-04_08-59-00-right_repeater.mp4", "right_repeater", "hevc", "SentryClips", ev2,
         status="deleted_orphan_dir")

    # A foreign video, deleted later: its data survives but it is no car clip.
    holiday = make_clip(work, "holiday.mp4", "front", "h264")
    copy(holiday, "/Videos/holiday.mp4")
    record("holiday.mp4", "/Videos/holiday.mp4", "foreign_deleted", holiday, None, None, "h264",
           img.extents("/Videos/holiday.mp4", os.path.getsize(holiday)))

    # Fragmented clips: a gap is freed before a file that stays, then the clip fills the gap first.
    def fragmented(name, camera, codec, status):
        gap = os.path.join(work, "gap.bin")
        keep = os.path.join(work, f"keep-{name}.bin")
        with open(gap, "wb") as f:
            f.write(os.urandom(3 * img.cluster_size))
        with open(keep, "wb") as f:
            f.write(os.urandom(4 * img.cluster_size))
        copy(gap, "/Photos/gap.bin")
        gap_start = img.clusters("/Photos/gap.bin")[0][0]
        copy(keep, f"/Photos/keep-{name[:19]}.bin")
        delete("/Photos/gap.bin")
        img.set_next_free(gap_start)
        local = make_clip(work, name, camera, codec)
        path = f"/TeslaCam/RecentClips/{name}"
        copy(local, path)
        ext = img.extents(path, os.path.getsize(local))
        assert len(ext) > 1, "clip not fragmented"
        record(name, path, status, local, camera, "RecentClips", codec, ext)
        img.set_next_free(img.clusters(path)[-1][1] + 1)
        return path

    fragmented("2024-05-01_09-54-00-front.mp4", "front", "h264", "live_fragmented")
    doomed.append((fragmented("2024-05-01_09-55-00-back.mp4", "back", "hevc", "deleted_fragmented"),
                   "deleted_fragmented", None))

    # Now the deletions.
    for path, status, clusters in doomed:
        delete(path)
    delete("/Videos/holiday.mp4")
    run("mdeltree", "-i", img_path, f"::/TeslaCam/SentryClips/{ev}", env=env)
    img.wipe_entries("/TeslaCam/RecentClips", "2024-05-01_09-53-00-left_repeater.mp4")
    run("mdeltree", "-i", img_path, f"::/TeslaCam/SentryClips/{ev2}", env=env)
    img.wipe_entries("/TeslaCam/SentryClips", ev2)

    # Newer files over deleted clips: wholly, and from the middle on. They go to another folder, so
    # the deleted entries stay readable.
    for path, status, clusters in doomed:
        if not status.startswith("overwritten"):
            continue
        first, last = clusters[0][0], clusters[-1][1]
        start = first if status == "overwritten_full" else first + (last - first) // 2
        img.set_next_free(start)
        filler = os.path.join(work, f"new-{status}.bin")
        with open(filler, "wb") as f:
            f.write(os.urandom((last - start + 1) * img.cluster_size))
        copy(filler, f"/Photos/new-{status}.bin")
        img.set_next_free(last + 10)

    # An encrypted clip, well away from the deleted data: a header with the magic, then a body.
    img.set_next_free(60000)
    enc = os.path.join(work, "enc.mp4")
    body = os.urandom(8192)
    x = 0x12345678
    header = struct.pack(">QII", len(body), x, x ^ 0x3C81B7F5) + bytes(8192 - 16)
    with open(enc, "wb") as f:
        f.write(header + body)
    copy(enc, "/TeslaCam/EncryptedClips/2026-06-01_12-00-00-front.mp4")
    record("2026-06-01_12-00-00-front.mp4", "/TeslaCam/EncryptedClips/2026-06-01_12-00-00-front.mp4", "encrypted",
           enc, "front", "EncryptedClips", None,
           img.extents("/TeslaCam/EncryptedClips/2026-06-01_12-00-00-front.mp4", len(header) + len(body)))

    final = os.path.join(out_dir, "teslacam_fat32.img")
    os.replace(img_path, final)
    with open(os.path.join(out_dir, "truth.json"), "w") as f:
        json.dump({"image": final, "clusterSize": img.cluster_size, "clips": truth}, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
