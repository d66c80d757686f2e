#!/usr/bin/env python3
"""Builds a multi-GiB FAT32 TeslaCam image for the scan throughput benchmark.

A few real clips (ffmpeg) are copied under many car names with mtools until the volume is about
two thirds full; then every third clip is deleted, so the scan has live files, deleted entries and
free clusters to carve.

With --dense the volume is filled to nine tenths with short clips (well over a thousand on 2 GiB),
as on a full drive.

With --formatted the volume holds clips of six cameras, H.264 and H.265, each recorded on its own
(no two alike, as on a car's drive); every third is deleted and new clips fill the gaps they leave
(so those lie in runs around others), and then the volume is quick-formatted over its clips: every
clip is at risk, and only the old folders' clusters can name them.

H.264 is coded with CABAC, as the car's encoder codes it; the formatted volume's clips come at about
the car's byte rate (6 Mbit/s, 25 KB frames; its front camera records about 9 Mbit/s at 36 fps).

Usage: make_large_image.py OUTPUT_IMAGE [SIZE_GIB] [--dense | --formatted] [--cluster-kib N]
"""
import multiprocessing
import os
import subprocess
import sys

argv = sys.argv[1:]
cluster_kib = 16
if "--cluster-kib" in argv:
    i = argv.index("--cluster-kib")
    cluster_kib = int(argv[i + 1])
    del argv[i:i + 2]
args = [a for a in argv if a not in ("--dense", "--formatted")]
dense = "--dense" in argv
formatted = "--formatted" in argv
# Sectors of 512 bytes a cluster.
sectors = str(cluster_kib * 2)
out = os.path.abspath(args[0])
size_gib = float(args[1]) if len(args) > 1 else 2.0
seconds, fill, frame = ("2", 0.9, "320x240") if dense else ("20", 0.66, "640x480")
work = out + ".work"
os.makedirs(work, exist_ok=True)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def encode(job):
    path, seed, hevc = job
    if not os.path.exists(path):
        codec = ["-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1", "-preset",
                 "ultrafast"] if hevc else ["-c:v", "libx264", "-preset", "veryfast"]
        run("ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
            f"testsrc2=size=640x480:rate=30,noise=alls=20:allf=t:all_seed={seed}", "-t", "4", *codec,
            "-b:v", "6M", "-maxrate", "6M", "-bufsize", "12M", "-pix_fmt", "yuv420p", "-g", "30", path)
    return path


def copy_all(part, paths):
    for i in range(0, len(paths), 64):
        run("mcopy", "-i", part, *paths[i:i + 64], "::/TeslaCam/RecentClips/")


if formatted:
    cameras = ["front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"]
    clip_bytes = os.path.getsize(encode((os.path.join(work, "probe.mp4"), 999, False)))
    count = int(size_gib * (1 << 30) * 0.6 / clip_bytes)
    jobs, names = [], []
    for k in range(count + count // 3):
        cam = cameras[k % len(cameras)]
        day, minute = ("01", k // len(cameras)) if k < count else ("02", (k - count) // len(cameras))
        name = f"2024-05-{day}_{10 + minute // 60:02d}-{minute % 60:02d}-00-{cam}.mp4"
        jobs.append((os.path.join(work, name), k, cam.endswith("pillar")))
        names.append(name)
    with multiprocessing.Pool(max(1, (os.cpu_count() or 2) // 2)) as pool:
        paths = pool.map(encode, jobs)
    part = out + ".part"
    with open(part, "wb") as f:
        f.truncate(int(size_gib * (1 << 30)))
    run("mkfs.vfat", "-F", "32", "-s", sectors, "-n", "TESLABENCH", part)
    run("mmd", "-i", part, "::/TeslaCam", "::/TeslaCam/RecentClips")
    copy_all(part, paths[:count])
    doomed = ["::/TeslaCam/RecentClips/" + n for n in names[:count:3]]
    for i in range(0, len(doomed), 64):
        run("mdel", "-i", part, *doomed[i:i + 64])
    # New clips fill the gaps first and go on after them (the next free cluster is looked for from
    # the start), then the drive is quick-formatted.
    with open(part, "r+b") as f:
        boot = f.read(512)
        f.seek((boot[48] | boot[49] << 8) * 512 + 492)
        f.write((2).to_bytes(4, "little"))
    copy_all(part, paths[count:])
    run("mkfs.vfat", "-F", "32", "-s", sectors, "-n", "TESLABENCH", part)
    os.replace(part, out)
    with open(out + ".count", "w") as f:
        f.write(f"{len(names)} {len(doomed)}\n")
    print(f"{out}: {len(names)} clips written, {len(doomed)} deleted, then quick-formatted")
    sys.exit(0)

cameras = ["front", "back", "left_repeater", "right_repeater"]
sources = []
for i, cam in enumerate(cameras):
    clip = os.path.join(work, f"{cam}-{seconds}s.mp4")
    if not os.path.exists(clip):
        run("ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", f"testsrc2=size={frame}:rate=30,noise=alls=20:allf=t:all_seed={i}",
            "-t", seconds, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", clip)
    sources.append((cam, clip))

part = out + ".part"
with open(part, "wb") as f:
    f.truncate(int(size_gib * (1 << 30)))
run("mkfs.vfat", "-F", "32", "-s", sectors, "-n", "TESLABENCH", part)
run("mmd", "-i", part, "::/TeslaCam", "::/TeslaCam/RecentClips")
target = int(size_gib * (1 << 30) * fill)
written = 0
minute = 0
names = []
batch = []
while written < target:
    for cam, clip in sources:
        name = f"2024-05-01_{10 + minute // 60:02d}-{minute % 60:02d}-00-{cam}.mp4"
        link = os.path.join(work, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(clip, link)
        batch.append(link)
        names.append(name)
        written += os.path.getsize(clip)
    minute += 1
    if len(batch) >= 64:
        run("mcopy", "-i", part, *batch, "::/TeslaCam/RecentClips/")
        batch = []
if batch:
    run("mcopy", "-i", part, *batch, "::/TeslaCam/RecentClips/")
doomed = ["::/TeslaCam/RecentClips/" + n for n in names[::3]]
for i in range(0, len(doomed), 64):
    run("mdel", "-i", part, *doomed[i:i + 64])
os.replace(part, out)
with open(out + ".count", "w") as f:
    f.write(f"{len(names)} {len(doomed)}\n")
print(f"{out}: {len(names)} clips, {len(doomed)} deleted")
