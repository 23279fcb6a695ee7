#!/usr/bin/python3
"""The bundle benchmark: wall time and peak memory of unpacking one program
bundle with the agent's reader (bench_extract) against bsdtar on the same
file and disk. Prints its rows as JSON lines (bench/report.py).

The bundle is made here: a zip archive of many small text files (deflated,
in nested directories, as a program's sources and packages are) and a few
large binaries (stored, as archivers keep incompressible files), filled up to
the asked size."""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import zipfile

WORDS = ("agent device fleet program bundle container queue channel tunnel terminal shell "
         "deploy image registry log line stream socket frame noise key token secret").split()


def make_bundle(path, entries, size, seed=7):
    rng = random.Random(seed)
    large = max(1, entries // 500)
    small = entries - large
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(small):
            n = rng.randint(200, 12000)
            words = []
            length = 0
            while length < n:
                w = rng.choice(WORDS)
                words.append(w)
                length += len(w) + 1
            name = f"app/lib{i % 97}/mod{i % 13}/file{i}.js"
            z.writestr(name, " ".join(words) + "\n")
        left = max(0, size - z.fp.tell())
        for i in range(large):
            part = left // large + (1 if i < left % large else 0)
            info = zipfile.ZipInfo(f"app/assets/blob{i}.bin", date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, os.urandom(part))


def run_once(peak, argv):
    """Wall time (s) and peak resident size (bytes) of one run, as bench_peak
    measures them."""
    status, rss, wall = subprocess.run([peak] + argv, check=True, capture_output=True, text=True).stdout.split()
    if status != "0":
        raise SystemExit(f"bundle benchmark: {' '.join(argv)} failed with {status}")
    return float(wall), int(rss)


def tree(root):
    files = size = 0
    for d, _, names in os.walk(root):
        for n in names:
            files += 1
            size += os.lstat(os.path.join(d, n)).st_size
    return files, size


def emit(figure, value, reference, ratio, goal, met, note=""):
    print(json.dumps({"bench": "bundle", "figure": figure, "value": value, "reference": reference,
                      "ratio": ratio, "goal": goal, "met": met, "note": note}, ensure_ascii=False), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--extract", required=True, help="the bench_extract executable")
    p.add_argument("--peak", required=True, help="the bench_peak executable")
    p.add_argument("--work", required=True, help="a directory on the disk to measure")
    p.add_argument("--entries", type=int, default=11000)
    p.add_argument("--size-mb", type=float, default=200)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()

    work = os.path.join(a.work, "bundle")
    os.makedirs(work, exist_ok=True)
    archive = os.path.join(work, "bundle.zip")
    make_bundle(archive, a.entries, int(a.size_mb * 1e6))
    archive_size = os.path.getsize(archive)
    out = os.path.join(work, "out")
    tools = {
        "agent": lambda: [a.extract, archive, out],
        "bsdtar": lambda: ["bsdtar", "-xf", archive, "-C", out],
    }
    results = {k: [] for k in tools}
    trees = {}
    # Alternating runs, each into an empty directory after the previous
    # run's writes reached the disk.
    for _ in range(a.runs):
        for name, argv in tools.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            os.sync()
            results[name].append(run_once(a.peak, argv()))
            trees[name] = tree(out)
    shutil.rmtree(work, ignore_errors=True)
    if trees["agent"] != trees["bsdtar"]:
        raise SystemExit(f"bundle benchmark: the agent unpacked {trees['agent']} (files, bytes), bsdtar {trees['bsdtar']}")

    wall = statistics.median(w for w, _ in results["agent"])
    ref_wall = statistics.median(w for w, _ in results["bsdtar"])
    peak = max(m for _, m in results["agent"])
    ref_peak = max(m for _, m in results["bsdtar"])
    note = (f"{a.entries} entries, {archive_size / 1e6:.0f} MB, {trees['agent'][1] / 1e6:.0f} MB unpacked; "
            f"median of {a.runs}")
    emit("wall time to unpack", f"{wall:.2f} s", f"{ref_wall:.2f} s bsdtar", f"{wall / ref_wall:.2f}×",
         "≤ 1.0× bsdtar", wall <= ref_wall, note)
    emit("peak memory", f"{peak / 1e6:.1f} MB", f"{ref_peak / 1e6:.1f} MB bsdtar",
         f"{(peak - ref_peak) / 1e6:+.1f} MB", "≤ bsdtar + 8 MB", peak <= ref_peak + 8e6)


if __name__ == "__main__":
    main()
