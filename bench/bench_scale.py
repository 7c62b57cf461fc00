"""A scan's fixed and per-row costs: start-up, -j 1 against the plain loop, -j 2 against -j 1.

0. Start-up: `tavrin text MESSAGE`, `tavrin scan ONE-LINE.txt` (default -j and
   -j 2): wall time and the CPU time of the command and every process it
   started (the kernel's accounting of reaped children). Goals: at most 0.3 s wall and 0.4 s CPU.
1. `tavrin scan -j 1 --output FILE.parquet` of short chat messages (1,000,000
   by default) as .txt and as Parquet, CPU time of the whole command, start-up
   included, against the plain `analyze_text` loop over the same messages
   already decoded in memory. Goals: at most 1.3x (.txt) and 1.2x (Parquet).
2. -j 2 against -j 1 on 4,000,000 messages of both kinds, wall time (goal: at
   least 1.85x), and the parent's CPU per row against a worker's (goal: at
   most 1/64). The parent reports its own CPU from /proc as it exits; the
   workers' is the rest of the command's total.

The machine's other load inflates wall times, and CPU times less: both are
printed with the load average, and the best of a few runs is kept.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import benchlib as B

_PACKAGE_DIR = str(Path(__file__).resolve().parents[1] / "python")
sys.path.insert(0, _PACKAGE_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_PACKAGE_DIR, os.environ.get("PYTHONPATH")]))

from tavrin.judging import Judge  # noqa: E402
from tavrin.settings import EngineSpec  # noqa: E402

LOOP_MESSAGES = int(os.environ.get("TAVRIN_BENCH_SCALE_MESSAGES", 1_000_000))
SPEED_MESSAGES = int(os.environ.get("TAVRIN_BENCH_SCALE_SPEEDUP_MESSAGES", 4_000_000))
REPEAT = B.repeats(3, 3)

# Runs the command and, as it exits, writes its own CPU time on the last
# line of standard error (the parent's share, against the workers').
from bench_pipeline import _CPU_REPORTER, loop_cpu_seconds, short_messages  # noqa: E402


def command(*args: str) -> tuple[float, float, float]:
    """Wall seconds, CPU seconds of the command and all it started, CPU seconds of the command alone."""
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-c", _CPU_REPORTER, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = process.communicate()  # reaps it: its CPU joins this process's children's
    seconds = time.perf_counter() - start
    if process.returncode not in (0, 1):
        raise RuntimeError(err.decode()[-2000:])
    own = int(err.decode().rsplit("cpu-ticks ", 1)[1].split()[0]) / os.sysconf("SC_CLK_TCK")
    return seconds, _children_cpu_since(), own


_last_children = 0.0


def _children_cpu_since() -> float:
    """CPU seconds of the children reaped since the last call (they include
    the grandchildren each of them reaped: fork server and workers)."""
    global _last_children
    import resource

    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = usage.ru_utime + usage.ru_stime
    spent, _last_children = total - _last_children, total
    return spent


def best(*args: str) -> tuple[float, float, float]:
    runs = [command(*args) for _ in range(REPEAT)]
    return min(r[0] for r in runs), min(r[1] for r in runs), min(r[2] for r in runs)


def startup(folder: Path, words: Path) -> None:
    one = folder / "one.txt"
    one.write_text("salam ya 7abibi\n", encoding="utf-8")
    B.heading("start-up: one message")
    print(f"(load average {B.load_average():.2f} on {os.cpu_count()} cores)")
    rows = []
    for name, args in [
        ("tavrin text MESSAGE", ("text", "--keywords", str(words), "salam ya 7abibi")),
        ("tavrin scan ONE.txt", ("scan", "--keywords", str(words), str(one))),
        ("tavrin scan -j 2 ONE.txt", ("scan", "-j", "2", "--keywords", str(words), str(one))),
        ("tavrin scan --output ONE.parquet", ("scan", "--keywords", str(words), "--output", str(folder / "o.parquet"), str(one))),
    ]:
        wall, cpu, _ = best(*args)
        rows.append([name, f"{wall:.3f} s", f"{cpu:.3f} s"])
        if "parquet" not in name:
            B.target(f"start-up: {name} at most 0.3 s wall", wall <= 0.3, f"{wall:.3f} s")
            B.target(f"start-up: {name} at most 0.4 s CPU", cpu <= 0.4, f"{cpu:.3f} s")
    B.table(["command", "wall (best)", "CPU, all processes (best)"], rows)


def corpora(folder: Path, texts: list[str], name: str) -> tuple[Path, Path]:
    text_file = folder / f"{name}.txt"
    text_file.write_text("\n".join(texts) + "\n", encoding="utf-8")
    parquet = folder / f"{name}.parquet"
    pq.write_table(pa.table({"id": np.arange(len(texts)), "text": texts}), parquet, row_group_size=64_000)
    return text_file, parquet


def against_loop(folder: Path, words: Path, texts: list[str]) -> None:
    engine = Judge(EngineSpec.create(keyword_files=[words])).engine
    loop_cpu = min(loop_cpu_seconds(engine, texts) for _ in range(REPEAT))
    text_file, parquet = corpora(folder, texts, "loop")
    B.heading(f"scan -j 1 --output FILE.parquet against the analyze_text loop: {len(texts):,} messages")
    print(f"(load average {B.load_average():.2f}; CPU time of the whole command, start-up included)")
    rows = [["analyze_text loop, messages in memory", f"{loop_cpu:.2f} s", "1.00x"]]
    for kind, corpus, goal in [(".txt", text_file, 1.3), ("Parquet", parquet, 1.2)]:
        _, cpu, _ = best("scan", "-j", "1", "--keywords", str(words), "--output", str(folder / "out.parquet"), str(corpus))
        rows.append([f"scan -j 1 {kind}", f"{cpu:.2f} s", f"{cpu / loop_cpu:.2f}x"])
        B.target(f"corpus: scan -j 1 --output FILE.parquet of {kind} at most {goal}x the loop (CPU)", cpu <= goal * loop_cpu, f"{cpu / loop_cpu:.2f}x")
    B.table(["path", "CPU", "vs loop"], rows)


def speedup(folder: Path, words: Path, texts: list[str]) -> None:
    text_file, parquet = corpora(folder, texts, "speed")
    tiny_text, tiny_parquet = corpora(folder, texts[:10], "tiny")
    B.heading(f"scan -j 2 against -j 1: {len(texts):,} messages, --output FILE.parquet")
    print(f"(load average {B.load_average():.2f} on {os.cpu_count()} cores: wall times need two idle cores)")
    rows = []
    for kind, corpus, tiny in [(".txt", text_file, tiny_text), ("Parquet", parquet, tiny_parquet)]:
        figures = {}
        for jobs in ("1", "2"):
            figures[jobs] = best("scan", "-j", jobs, "--keywords", str(words), "--output", str(folder / f"out-{jobs}.parquet"), str(corpus))
            figures["tiny" + jobs] = best("scan", "-j", jobs, "--keywords", str(words), "--output", str(folder / "tiny-out.parquet"), str(tiny))
        if (folder / "out-1.parquet").read_bytes() != (folder / "out-2.parquet").read_bytes():
            B.mismatch(f"scale: scan {kind}", "-j 1 and -j 2 wrote different Parquet files")
        # Per row, start-up aside: each run's own CPU (the workers' at -j 1
        # are the command's) less that of a run of 10 messages.
        parent = max(figures["2"][2] - figures["tiny2"][2], 0.0) / len(texts)
        worker = max(figures["1"][2] - figures["tiny1"][2], 0.0) / len(texts) - parent
        ratio = worker / parent if parent else float("inf")
        one_wall, two_wall = figures["1"][0], figures["2"][0]
        rows.append([kind, f"{one_wall:.2f} s", f"{two_wall:.2f} s", f"{one_wall / two_wall:.2f}x",
                     f"{parent * 1e9:.0f} ns", f"{worker * 1e9:.0f} ns", f"1/{ratio:.0f}"])
        B.target(f"corpus: scan -j 2 at least 1.85x -j 1 ({kind}, wall)", one_wall / two_wall >= 1.85, f"{one_wall / two_wall:.2f}x")
        B.target(f"corpus: parent CPU per row at most 1/64 of a worker's ({kind})", ratio >= 64, f"1/{ratio:.0f}")
    B.table(["corpus", "-j 1 wall", "-j 2 wall", "speed-up", "parent CPU/row", "worker CPU/row", "parent/worker"], rows)


def main() -> None:
    # Sections by name on the command line (startup, loop, speedup); all by default.
    wanted = set(sys.argv[1:]) or {"startup", "loop", "speedup"}
    keywords = [k.decode("utf-8") if isinstance(k, bytes) else k for k in B.make_keywords(2000)]
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-scale-") as tmp:
        folder = Path(tmp)
        words = folder / "keywords.txt"
        words.write_text("\n".join(keywords) + "\n", encoding="utf-8")
        _children_cpu_since()
        if "startup" in wanted:
            startup(folder, words)
        texts = short_messages(max(LOOP_MESSAGES, SPEED_MESSAGES), keywords) if wanted - {"startup"} else []
        if "loop" in wanted:
            against_loop(folder, words, texts[:LOOP_MESSAGES])
        if "speedup" in wanted:
            speedup(folder, words, texts[:SPEED_MESSAGES])
    B.finish()


if __name__ == "__main__":
    main()
