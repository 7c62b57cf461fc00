"""Clusters: the judging step spread over Ray Data (a 2-CPU local cluster) and Dask
(2 worker processes, one thread each) against the in-process judge_table,
over the same Parquet corpus of chat messages.

Reported per framework: items per second of a whole run, the ratio to the
in-process rate (above 1: the cluster is faster), the fixed start-up cost
(starting the cluster plus judging a 10-row input end to end) and the fixed
cost of each later run (planning and scheduling a Dataset, a Dask graph).
The goal against `tavrin scan -j 2` is per row: the extra rows of the corpus
over a quarter of it (its first two files' worth, as 8 files again), divided
by the extra time, so that start-up and scheduling cancel. All times
are elapsed (wall) time: the work happens in other processes, so the CPU
time of this one says nothing. Every framework's records must equal the
in-process records, row for row; otherwise MISMATCH.
"""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

import benchlib as B

# The tavrin package of this working tree, for this process and the workers
# (run.sh puts the freshly built _tavrin on PYTHONPATH).
_PACKAGE_DIR = str(Path(__file__).resolve().parents[1] / "python")
sys.path.insert(0, _PACKAGE_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_PACKAGE_DIR, os.environ.get("PYTHONPATH")]))
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

# Full mode: as many rows as it takes for the clusters' fixed cost per run
# to stay under a tenth of the run; either mode can be set explicitly.
MESSAGES = int(os.environ.get("TAVRIN_BENCH_CLUSTER_MESSAGES", 2_000_000 if B.FULL else 200_000))
FILES = 8  # Parquet files of the corpus: the input's natural partitions
WORKERS = 2
KEYWORDS = 5_000
HIT_RATE = 0.01


def wall(fn: Callable[[], Any]) -> tuple[float, Any]:
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def best_wall(fn: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    best, result = float("inf"), None
    for _ in range(repeat):
        seconds, result = wall(fn)
        best = min(best, seconds)
    return best, result


def make_corpus(folder: Path) -> Any:
    import pyarrow as pa
    import pyarrow.parquet as pq

    keywords = B.make_keywords(KEYWORDS)
    messages = [message.decode("utf-8") for message in B.make_messages(MESSAGES, keywords, HIT_RATE)]
    table = pa.table({"id": [f"m{row:07d}" for row in range(MESSAGES)], "message": messages})
    quarter = folder.parent / f"{folder.name}-quarter"
    quarter.mkdir()
    for target, rows in ((folder, MESSAGES), (quarter, MESSAGES // 4)):
        step = -(-rows // FILES)
        for index in range(FILES):
            pq.write_table(table.slice(index * step, min(step, rows - index * step)), target / f"part-{index}.parquet")
    return keywords, table, quarter


def check(name: str, got: Any, expected: Any, sort: bool) -> None:
    got_rows = got.to_pylist()
    want_rows = expected.to_pylist()
    if sort:
        got_rows.sort(key=lambda row: row["id"])
    if got_rows != want_rows:
        bad = next((i for i, (g, w) in enumerate(zip(got_rows, want_rows)) if g != w), min(len(got_rows), len(want_rows)))
        B.mismatch(f"cluster: {name} records", f"{len(got_rows)} rows vs {len(want_rows)} in process; first difference at row {bad}")


def bench_ray(spec: Any, corpus: Path, expected: Any, repeat: int) -> dict[str, float] | None:
    try:
        import pyarrow as pa
        import ray
        import ray.data

        from tavrin.ray import moderate
    except ImportError as error:
        B.note("cluster: Ray", f"skipped, not importable ({error})")
        return None
    temp = tempfile.mkdtemp(prefix="rb", dir="/tmp")  # short: unix socket paths
    tiny = [{"id": f"t{row}", "message": "salam ya 7abibi"} for row in range(10)]

    def run(dataset: Any) -> Any:
        records = moderate(dataset, spec, text_column="message", id_column="id")
        return pa.concat_tables(ray.get(records.to_arrow_refs()))

    def start() -> None:
        ray.init(num_cpus=WORKERS, include_dashboard=False, _temp_dir=temp, _node_ip_address="127.0.0.1", log_to_driver=False)
        ray.data.DataContext.get_current().enable_progress_bars = False
        run(ray.data.from_items(tiny))

    try:
        startup, _ = wall(start)
        fixed, _ = best_wall(lambda: run(ray.data.from_items(tiny)), repeat)
        seconds, table = best_wall(lambda: run(ray.data.read_parquet(str(corpus))), repeat)
        check("Ray", table.select(expected.column_names), expected, sort=True)
        quarter, _ = best_wall(lambda: run(ray.data.read_parquet(str(corpus.parent / f"{corpus.name}-quarter"))), repeat)
    finally:
        ray.shutdown()
        shutil.rmtree(temp, ignore_errors=True)
    return {"startup": startup, "fixed": fixed, "seconds": seconds, "quarter": quarter}


def bench_dask(spec: Any, corpus: Path, expected: Any, repeat: int) -> dict[str, float] | None:
    try:
        import dask.dataframe as dd
        import pandas as pd
        import pyarrow as pa
        from distributed import Client, LocalCluster

        from tavrin.dask import moderate, register
    except ImportError as error:
        B.note("cluster: Dask", f"skipped, not importable ({error})")
        return None
    tiny = pd.DataFrame({"id": [f"t{row}" for row in range(10)], "message": ["salam ya 7abibi"] * 10})
    handles: list[Any] = []

    def run(client: Any, frame: Any) -> Any:
        records = client.compute(moderate(frame, spec, text_column="message", id_column="id")).result()
        return pa.Table.from_pandas(records, preserve_index=False)

    def start() -> Any:
        cluster = LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None, host="127.0.0.1")
        client = Client(cluster)
        handles.extend([client, cluster])
        register(client, spec)
        run(client, dd.from_pandas(tiny, npartitions=1))
        return client

    try:
        startup, client = wall(start)
        fixed, _ = best_wall(lambda: run(client, dd.from_pandas(tiny, npartitions=1)), repeat)
        seconds, table = best_wall(lambda: run(client, dd.read_parquet(str(corpus))), repeat)
        check("Dask", table, expected, sort=False)
        quarter, _ = best_wall(lambda: run(client, dd.read_parquet(str(corpus.parent / f"{corpus.name}-quarter"))), repeat)
    finally:
        for handle in handles:
            handle.close()
    return {"startup": startup, "fixed": fixed, "seconds": seconds, "quarter": quarter}


def bench_scan(keywords: list[Any], folder: Path, repeat: int) -> tuple[float, float] | None:
    """Wall seconds of `tavrin scan -j WORKERS --output FILE.parquet` over the corpus folder and over its quarter."""
    import subprocess

    words = folder.parent / f"{folder.name}-keywords.txt"
    words.write_text("".join((k.decode("utf-8") if isinstance(k, bytes) else k) + "\n" for k in keywords), encoding="utf-8")
    out = folder.parent / f"{folder.name}-records.parquet"
    command = [sys.executable, "-m", "tavrin", "scan", "-j", str(WORKERS), "--column", "message", "--id-field", "id",
               "--keywords", str(words), "--output", str(out)]
    try:
        seconds, result = best_wall(lambda: subprocess.run([*command, str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE), repeat)
        quarter, _ = best_wall(lambda: subprocess.run([*command, f"{folder}-quarter"], stdout=subprocess.DEVNULL), repeat)
    finally:
        words.unlink(missing_ok=True)
        out.unlink(missing_ok=True)
    if result.returncode not in (0, 1):
        B.note("cluster: scan", f"skipped, tavrin scan failed: {result.stderr.decode()[-200:]}")
        return None
    return seconds, quarter


def main() -> None:
    try:
        import pyarrow.parquet as pq

        from tavrin.judging import judge_for, judge_table
        from tavrin.settings import EngineSpec
    except ImportError as error:
        B.note("cluster", f"skipped: tavrin's Python package or pyarrow not importable ({error})")
        B.finish()
    repeat = B.repeats(1, 3)
    folder = Path(tempfile.mkdtemp(prefix="tavrin-bench-cluster-"))
    try:
        keywords, _, quarter_folder = make_corpus(folder)
        spec = EngineSpec.create("strict", keywords=keywords)
        corpus = pq.read_table(folder)
        judge_for(spec)  # the engine is built outside the timing, as in each worker
        local, expected = best_wall(lambda: judge_table(spec, corpus, text_column="message", id_column="id"), repeat)
        B.heading(f"Clusters: {MESSAGES:,} messages in {FILES} Parquet files, {KEYWORDS:,} keywords, {WORKERS} workers")
        print(f"(wall time, best of {repeat}; load average {B.load_average():.2f} on {os.cpu_count()} cores)")
        scan_times = bench_scan(keywords, folder, repeat)
        results = {"Ray Data": bench_ray(spec, folder, expected, repeat), "Dask": bench_dask(spec, folder, expected, repeat)}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(quarter_folder, ignore_errors=True)
    extra = MESSAGES - MESSAGES // 4
    scan_seconds = None if scan_times is None else scan_times[0]
    rows: list[list[object]] = [["in-process judge_table", f"{MESSAGES / local:,.0f}", "1.00", "-", "-"]]
    if scan_seconds is not None:
        rows.append([f"tavrin scan -j {WORKERS}", f"{MESSAGES / scan_seconds:,.0f}", f"{local / scan_seconds:.2f}", "-", "-"])
    for name, figures in results.items():
        if figures is None:
            continue
        rate = MESSAGES / figures["seconds"]
        rows.append([f"{name}, {WORKERS} workers", f"{rate:,.0f}", f"{local / figures['seconds']:.2f}",
                     f"{figures['startup']:.1f}", f"{figures['fixed']:.2f}"])
        B.note(f"cluster: {name}", f"{rate:,.0f} items/s, {local / figures['seconds']:.2f}x in-process; "
                                   f"start-up {figures['startup']:.1f} s, {figures['fixed']:.2f} s fixed per run")
        if scan_times is not None:
            scan_rate = extra / max(scan_times[0] - scan_times[1], 1e-9)
            rate_per_row = extra / max(figures["seconds"] - figures["quarter"], 1e-9)
            ratio = rate_per_row / scan_rate
            B.target(f"cluster: {name} at least 0.8x tavrin scan -j {WORKERS} per extra row", ratio >= 0.8,
                     f"{ratio:.2f}x ({rate_per_row:,.0f} against {scan_rate:,.0f} rows/s over the corpus's last {extra:,} rows)")
    B.table(["judged by", "items/s", "ratio to in-process", "start-up s", "fixed s/run"], rows)
    B.note("cluster: in-process", f"{MESSAGES / local:,.0f} items/s")
    B.finish()


if __name__ == "__main__":
    main()
