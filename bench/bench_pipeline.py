"""The scan pipeline: worker scaling, pipeline overhead, and the command's own cost.

0. Corpus throughput at engine speed: 1,000,000 short chat messages as
   Parquet and as .txt, `tavrin scan --output FILE.parquet`. Goals: `-j 1`
   at most 1.5 times the plain `analyze_text` loop over the decoded
   messages (CPU time of each process); `-j 2` at least 1.85 times faster
   than `-j 1` (wall time); the parent's CPU per message, read from
   /proc/self/stat as it exits, small enough that at least 32 workers could
   be fed before the parent is the limit (the workers' CPU per message over
   the parent's). The same messages as quoted CSV are timed alongside,
   without goals.
1. Files/s for a folder of images,
   `tavrin scan -j 1` against `-j 2` (goal: at least 1.7 times on 2 cores).
2. The in-process pipeline (sources -> judging -> records -> JSON Lines)
   against plain `analyze_text` calls in a loop (goal: overhead at most 15 %).
3. `tavrin scan --json` over 200 mixed files against the sum of the decode
   and analyze calls made in one process (goal: the command's own overhead,
   process start aside, under 10 %).
4. A capacity estimate: cores needed for 100M messages in one hour.

Wall-clock time throughout: worker processes are the point here.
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
from PIL import Image

import benchlib as B
import soundfile

import tavrin
from tavrin.judging import Judge
from tavrin.pipeline import Renderer, run
from tavrin.settings import EngineSpec
from tavrin.sources import CorpusOptions, collect, units

MESSAGES = 1_000_000 if B.FULL else 400_000
IMAGES = 500
REPEAT = B.repeats(2, 3)


def wall(fn) -> float:
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def scan(*args: str) -> None:
    result = subprocess.run([sys.executable, "-m", "tavrin", "scan", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode not in (0, 1):
        raise RuntimeError(result.stderr.decode())


def scan_startup() -> float:
    return wall(lambda: subprocess.run([sys.executable, "-m", "tavrin", "--version"], stdout=subprocess.DEVNULL, check=True))


CORPUS_MESSAGES = int(os.environ.get("TAVRIN_BENCH_CORPUS_MESSAGES", 1_000_000))
# Runs `tavrin scan` and, as it exits, reports its own CPU time from /proc
# (utime + stime, in clock ticks) on the last line of standard error.
_CPU_REPORTER = (
    "import atexit, os, sys\n"
    "def report():\n"
    "    fields = open('/proc/self/stat').read().rsplit(')', 1)[1].split()\n"
    "    sys.stderr.write(f'\\ncpu-ticks {int(fields[11]) + int(fields[12])}\\n')\n"
    "atexit.register(report)\n"
    "from tavrin.command import main\n"
    "sys.exit(main(sys.argv[1:]))\n"
)


def scan_cpu(*args: str) -> tuple[float, float]:
    """Wall seconds of `tavrin scan ARGS` and the CPU seconds of its own process."""
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-c", _CPU_REPORTER, "scan", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode not in (0, 1):
        raise RuntimeError(result.stderr.decode())
    ticks = int(result.stderr.decode().rsplit("cpu-ticks ", 1)[1].split()[0])
    return seconds, ticks / os.sysconf("SC_CLK_TCK")


def short_messages(count: int, keywords: list[str]) -> list[str]:
    """`count` short chat messages (2 to 8 words of the benchmark's chat
    vocabulary, Arabic script and Arabizi), a keyword in about 2 %."""
    import random

    rng = random.Random(7)
    words = " ".join(m.decode("utf-8") for m in B.make_messages(2000, keywords, hit_rate=0.0)).split()
    out = []
    for _ in range(count):
        message = rng.choices(words, k=rng.randint(2, 8))
        if rng.random() < 0.02:
            message[rng.randrange(len(message))] = rng.choice(keywords)
        out.append(" ".join(message))
    return out


def loop_cpu_seconds(engine: tavrin.TavrinEngine, texts: list[str]) -> float:
    """CPU seconds of the plain loop: analyze_text over messages already in memory."""
    analyze = engine.analyze_text
    start = time.process_time()
    for text in texts:
        analyze(text)
    return time.process_time() - start


def corpus_throughput(folder: Path, words: Path, keywords: list[str]) -> None:
    texts = short_messages(CORPUS_MESSAGES, keywords)
    parquet = folder / "short.parquet"
    pq.write_table(pa.table({"id": np.arange(len(texts)), "text": texts}), parquet, row_group_size=64_000)
    text_file = folder / "short.txt"
    text_file.write_text("\n".join(texts) + "\n", encoding="utf-8")
    # CSV with every message quoted, as spreadsheet exports write them: cut
    # at record boundaries by the parent, parsed by the workers.
    csv_file = folder / "short.csv"
    write_csv(csv_file, texts)
    engine = Judge(EngineSpec.create(keyword_files=[words])).engine

    def plain() -> float:
        return loop_cpu_seconds(engine, texts)

    # The same corpora with 10 messages: what a run costs whatever its size
    # (start-up, imports, workers' engines), taken off the per-message costs.
    tiny_parquet = folder / "tiny.parquet"
    pq.write_table(pa.table({"id": np.arange(10), "text": texts[:10]}), tiny_parquet)
    tiny_text = folder / "tiny.txt"
    tiny_text.write_text("\n".join(texts[:10]) + "\n", encoding="utf-8")
    tiny_csv = folder / "tiny.csv"
    write_csv(tiny_csv, texts[:10])
    loop_cpu = min(plain() for _ in range(REPEAT))
    B.heading(f"corpus throughput: {CORPUS_MESSAGES:,} short chat messages, scan --output FILE.parquet")
    print(f"(load average {B.load_average():.2f} on {os.cpu_count()} cores; CPU times from /proc)")
    rows = []
    for name, corpus, tiny in [("Parquet", parquet, tiny_parquet), (".txt", text_file, tiny_text), ("CSV", csv_file, tiny_csv)]:
        out = folder / "records.parquet"
        # What a run costs whatever its size, in CPU time (this process) and
        # in wall time: the best of a few runs over the 10-message corpus.
        tiny_runs = {jobs: [scan_cpu("-j", jobs, "--keywords", str(words), "--output", str(out), str(tiny)) for _ in range(REPEAT)] for jobs in ("1", "2")}
        fixed = {jobs: min(cpu for _, cpu in runs) for jobs, runs in tiny_runs.items()}
        fixed_wall = {jobs: min(wall_s for wall_s, _ in runs) for jobs, runs in tiny_runs.items()}
        runs = {}
        for jobs in ("1", "2"):
            best = None
            for _ in range(REPEAT):
                wall_s, cpu_s = scan_cpu("-j", jobs, "--keywords", str(words), "--output", str(out), str(corpus))
                if best is None or wall_s < best[0]:
                    best = (wall_s, cpu_s)
            runs[jobs] = best
            digest = out.read_bytes()
            runs[jobs + "-bytes"] = digest
        if runs["1-bytes"] != runs["2-bytes"]:
            B.mismatch(f"scan {name}", "-j 1 and -j 2 wrote different Parquet files")
        (one_wall, one_cpu), (two_wall, parent_cpu) = runs["1"], runs["2"]
        parent_per_row = max(parent_cpu - fixed["2"], 0.0) / CORPUS_MESSAGES
        worker_per_row = max(one_cpu - fixed["1"], 0.0) / CORPUS_MESSAGES - parent_per_row
        projected = worker_per_row / parent_per_row if parent_per_row else float("inf")
        marginal = one_cpu - fixed["1"]
        # The speed-up per message: each run's wall time less what a run of
        # 10 messages takes (interpreter, imports, fork server, engines).
        per_message = (one_wall - fixed_wall["1"]) / max(two_wall - fixed_wall["2"], 1e-9)
        rows.append([name, f"{one_wall:.2f} s", f"{one_cpu / loop_cpu:.2f}x", f"{marginal / loop_cpu:.2f}x", f"{two_wall:.2f} s",
                     f"{one_wall / two_wall:.2f}x", f"{per_message:.2f}x", f"{fixed_wall['1']:.2f}/{fixed_wall['2']:.2f} s",
                     f"{parent_per_row * 1e9:.0f} ns", f"{projected:.0f}"])
        if name == "CSV":
            continue  # the goals are for Parquet and text; CSV is shown for comparison
        B.target(f"corpus: scan -j 1 at most 1.5x the analyze_text loop ({name}, CPU time, start-up aside)", marginal <= 1.5 * loop_cpu,
                 f"{marginal / loop_cpu:.2f}x ({one_cpu / loop_cpu:.2f}x with the start-up of {fixed['1']:.2f} s)")
        B.target(f"corpus: scan -j 2 at least 1.85x -j 1 ({name}, wall time)", one_wall / two_wall >= 1.85, f"{one_wall / two_wall:.2f}x")
        B.target(f"corpus: scan -j 2 at least 1.85x -j 1 per message ({name}, wall time, start-up aside)", per_message >= 1.85,
                 f"{per_message:.2f}x (a run of 10 messages: {fixed_wall['1']:.2f} s with -j 1, {fixed_wall['2']:.2f} s with -j 2)")
        B.target(f"corpus: parent feeds at least 32 workers ({name})", projected >= 32,
                 f"{parent_per_row * 1e9:.0f} ns parent CPU per message (fixed costs aside), {projected:.0f} workers")
    B.table(["corpus", "-j 1 wall", "-j 1 CPU vs loop", "same, start-up aside", "-j 2 wall", "speed-up", "same, start-up aside",
             "10-message run -j 1/-j 2", "parent CPU/msg", "workers until parent-bound"], rows)
    B.note("corpus: plain analyze_text loop", f"{loop_cpu:.2f} s CPU, {CORPUS_MESSAGES / loop_cpu:,.0f} messages/s")


def write_csv(path: Path, texts: list[str]) -> None:
    import csv

    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n", quoting=csv.QUOTE_NONNUMERIC)
        writer.writerow(["id", "text"])
        writer.writerows(enumerate(texts))


def make_corpus(folder: Path, keywords: list[str]) -> tuple[Path, list[str]]:
    texts = [m.decode("utf-8") for m in B.make_messages(MESSAGES, keywords, hit_rate=0.02)]
    path = folder / "messages.parquet"
    pq.write_table(pa.table({"id": np.arange(len(texts)), "text": texts}), path, row_group_size=64_000)
    return path, texts


def make_images(folder: Path, count: int) -> Path:
    rng = np.random.default_rng(5)
    target = folder / "images"
    target.mkdir()
    for i in range(count):
        pixels = rng.integers(0, 256, size=(720, 1280, 3), dtype=np.uint8)
        pixels[: rng.integers(0, 720)] = (200, 120, 90)
        Image.fromarray(pixels).save(target / f"img{i:04d}.jpg", quality=85)
    return target


def make_mixed(folder: Path, count: int) -> Path:
    rng = np.random.default_rng(9)
    target = folder / "mixed"
    target.mkdir()
    for i in range(count):
        kind = i % 4
        if kind == 0:
            Image.fromarray(rng.integers(0, 256, size=(720, 1280, 3), dtype=np.uint8)).save(target / f"{i:03d}.jpg", quality=85)
        elif kind == 1:
            Image.fromarray(rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8)).save(target / f"{i:03d}.png")
        elif kind == 2:
            samples = (rng.standard_normal((44100 * 5, 2)) * 0.1).astype(np.float32)
            soundfile.write(target / f"{i:03d}.wav", samples, 44100, subtype="PCM_16")
        else:
            samples = (rng.standard_normal(22050 * 5) * 0.1).astype(np.float32)
            soundfile.write(target / f"{i:03d}.flac", samples, 22050)
    return target


def ctrl_c_latency(folder: Path, rounds: int = 5, *, load: int = 0) -> None:
    """How long a -j 2 scan takes to stop after a terminal's Ctrl-C: from the
    signal to the command's exit, mid-run and while a killed worker is being
    replaced (the test suite only checks that it stops cleanly). With
    ``load``, that many busy processes compete for the cores meanwhile."""

    big = folder / "ctrl-c.txt"
    if not big.exists():
        big.write_text("enta 7mar walla habibi\n" * 3_000_000, encoding="utf-8")
    loaded = f", {load} busy processes beside it" if load else ""
    B.heading(f"Ctrl-C: scan -j 2 stopping, {rounds} rounds per moment{loaded}")
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(load)]
    try:
        _ctrl_c_rounds(folder, big, rounds, loaded)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


def _ctrl_c_rounds(folder: Path, big: Path, rounds: int, loaded: str) -> None:
    import signal

    rows = []
    for moment in ("mid-run", "restart"):
        stops = []
        for _ in range(rounds):
            process = subprocess.Popen(
                [sys.executable, "-m", "tavrin", "scan", "-j", "2", "--output", str(folder / "ctrl-c.jsonl"), str(big)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            )
            time.sleep(2.0)
            if moment == "restart":
                workers = [int(p) for p in os.listdir("/proc") if p.isdigit() and _parent(int(p)) in _children(process.pid)]
                if workers:
                    os.kill(min(workers), signal.SIGKILL)
                time.sleep(0.3)
            os.killpg(process.pid, signal.SIGINT)
            started = time.monotonic()
            process.wait(timeout=30)
            stops.append(time.monotonic() - started)
        rows.append([moment, f"{min(stops):.2f} s", f"{max(stops):.2f} s"])
        B.target(f"Ctrl-C: scan -j 2 stops within a second ({moment}{loaded})", max(stops) <= 1.0, f"slowest {max(stops):.2f} s")
    B.table(["moment", "fastest", "slowest"], rows)


def _parent(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return int(handle.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return -1


def _children(pid: int) -> set[int]:
    return {int(p) for p in os.listdir("/proc") if p.isdigit() and _parent(int(p)) == pid}


def main() -> None:
    keywords = [k.decode("utf-8") if isinstance(k, bytes) else k for k in B.make_keywords(2000)]
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-") as tmp:
        folder = Path(tmp)
        words = folder / "keywords.txt"
        words.write_text("\n".join(keywords) + "\n", encoding="utf-8")
        corpus, texts = make_corpus(folder, keywords)
        images = make_images(folder, IMAGES)
        mixed = make_mixed(folder, 200)
        startup = scan_startup()

        corpus_throughput(folder, words, keywords)
        ctrl_c_latency(folder)
        ctrl_c_latency(folder, load=3 * len(os.sched_getaffinity(0)))

        B.heading(f"scan -j 1 against -j 2: {IMAGES} JPEG images (1280x720)")
        rows = []
        ratios = {}
        for name, target, count in [("images", images, IMAGES)]:
            one = wall(lambda: scan("-j", "1", "--json", "--keywords", str(words), str(target)))
            two = wall(lambda: scan("-j", "2", "--json", "--keywords", str(words), str(target)))
            ratios[name] = one / two
            rows.append([name, f"{count / one:,.0f}/s", f"{count / two:,.0f}/s", f"{one / two:.2f}x"])
        B.table(["input", "-j 1", "-j 2", "speed-up"], rows)
        cores = len(os.sched_getaffinity(0))
        for name, ratio in ratios.items():
            B.target(f"pipeline: -j 2 at least 1.7x -j 1 on {name} ({cores} cores)", ratio >= 1.7, f"{ratio:.2f}x")

        B.heading("in-process pipeline against plain analyze_text calls")
        spec = EngineSpec.create(keyword_files=[words])
        judge = Judge(spec)
        engine = judge.engine
        found = collect([str(corpus)])

        def plain() -> None:
            analyze = engine.analyze_text
            for text in texts:
                analyze(text)

        def plain_over_corpus() -> None:
            # What a user writes without the pipeline: read the corpus, call the engine.
            analyze = engine.analyze_text
            for batch in pq.ParquetFile(corpus).iter_batches(batch_size=2048, columns=["text"]):
                for text in batch.column(0).to_pylist():
                    analyze(text)

        def pipeline(renderer: Renderer) -> None:
            for _ in run(units(found.targets, CorpusOptions()), spec, renderer, judge=judge):
                pass

        in_memory = wall(plain)
        base = wall(plain_over_corpus)
        records = wall(lambda: pipeline(Renderer("none")))
        jsonl = wall(lambda: pipeline(Renderer("json")))
        B.table(
            ["path", "time", "messages/s", "vs plain loop over the corpus"],
            [
                ["analyze_text over strings already in memory", f"{in_memory:.3f} s", f"{MESSAGES / in_memory:,.0f}", f"{in_memory / base:.2f}x"],
                ["plain loop: read Parquet, analyze_text each", f"{base:.3f} s", f"{MESSAGES / base:,.0f}", "1.00x"],
                ["pipeline: Parquet -> records", f"{records:.3f} s", f"{MESSAGES / records:,.0f}", f"{records / base:.2f}x"],
                ["pipeline: Parquet -> JSON Lines", f"{jsonl:.3f} s", f"{MESSAGES / jsonl:,.0f}", f"{jsonl / base:.2f}x"],
            ],
        )
        B.target(
            "pipeline: Parquet -> records at most 15% over a plain read + analyze_text loop",
            records <= base * 1.15,
            f"{(records / base - 1) * 100:+.0f}%",
        )
        B.note("pipeline: against analyze_text over strings already in memory", f"{(records / in_memory - 1) * 100:+.0f}%")
        B.note("pipeline: rendering JSON Lines as well", f"{(jsonl / base - 1) * 100:+.0f}% over the plain loop")

        B.heading("tavrin scan --json over 200 mixed files against the same calls in one process")
        engine = tavrin.TavrinEngine(tavrin.STRICT)
        paths = sorted(mixed.iterdir())

        def calls() -> None:
            for path in paths:
                if path.suffix in (".jpg", ".png"):
                    image = tavrin.load_image(path)
                    engine.analyze_image_buffer(image.pixels, image.width, image.height, image.channels)
                else:
                    audio = tavrin.load_audio(path)
                    engine.analyze_audio_buffer(audio.samples, audio.sample_rate)

        direct = wall(calls)
        command = wall(lambda: scan("-j", "1", "--json", str(mixed)))
        overhead = (command - startup - direct) / direct
        B.table(
            ["path", "time"],
            [
                ["decode + analyze calls, one process", f"{direct:.3f} s"],
                ["tavrin scan -j 1 --json", f"{command:.3f} s"],
                ["  of which process start (tavrin --version)", f"{startup:.3f} s"],
            ],
        )
        B.target("scan: command overhead beyond decode + analyze under 10% (process start aside)", overhead < 0.10, f"{overhead * 100:+.1f}%")

        B.heading("capacity: cores for 100M messages in one hour")
        per_core = MESSAGES / wall(lambda: scan("-j", "1", "--json", "--keywords", str(words), str(corpus)))
        needed = 100e6 / 3600 / per_core
        B.table(["measured messages/s per core", "messages/s needed", "cores needed"], [[f"{per_core:,.0f}", f"{100e6 / 3600:,.0f}", f"{needed:.1f}"]])
        B.note("capacity", f"{per_core:,.0f} messages/s per core (scan -j 1, JSON Lines out): {needed:.1f} cores for 100M messages/hour")
    B.finish()


if __name__ == "__main__":
    main()
