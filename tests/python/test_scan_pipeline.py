"""`tavrin scan` over corpora and folders: worker counts, outputs, interruption."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from _helpers_cli import drum_loop, run_tavrin, write_image, write_pcm_wav

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def rows(stdout: str) -> list[dict]:
    return [json.loads(line) for line in stdout.splitlines()]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    """A folder of every input kind, with known flagged rows and broken items."""
    folder = tmp_path_factory.mktemp("corpus")
    rng = np.random.default_rng(7)
    words = ["salam", "enta 7mar", "kifak", "ya kalb", "marhaba"]
    texts = [f"{words[i % 5]} {i}" for i in range(3000)]
    pq.write_table(
        pa.table({"id": [f"p{i}" for i in range(3000)], "text": texts}), folder / "a_messages.parquet", row_group_size=700
    )
    (folder / "b_chat.jsonl").write_bytes(
        b"".join(json.dumps({"text": t, "id": i}).encode() + b"\n" for i, t in enumerate(texts[:900]))
        + b'{"text": 3}\n{"body": "x"}\nnot json\n'
    )
    (folder / "c_rows.csv").write_text("text,id\n" + "".join(f'"{t}, quoted",c{i}\n' for i, t in enumerate(texts[:500])), encoding="utf-8")
    (folder / "d_lines.txt").write_text("\n".join(texts[:700]) + "\n", encoding="utf-8")
    media = folder / "e_media"
    media.mkdir()
    for i in range(12):
        write_image(media / f"img{i:02d}.png", (16, 16), skin_rows=int(rng.integers(0, 17)))
    write_pcm_wav(media / "drums.wav", np.round(drum_loop() * 32767).astype(np.int16), 2, 16000)
    (media / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\x00" * 20)
    (media / "notes.md").write_text("skipped\n", encoding="utf-8")
    return folder


KEYWORDS = ["--keyword", "حمار", "--keyword", "كالب", "--id-field", "id"]


@pytest.mark.parametrize("mode", [["--json"], []])
def test_many_workers_print_exactly_what_one_prints(corpus, mode):
    one = run_tavrin("scan", "-j", "1", *mode, *KEYWORDS, str(corpus))
    two = run_tavrin("scan", "-j", "2", *mode, *KEYWORDS, str(corpus))
    assert one.returncode == two.returncode == 2  # broken items are errors
    assert two.stdout == one.stdout
    assert sorted(two.stderr.splitlines()) == sorted(one.stderr.splitlines())


def test_every_input_item_has_exactly_one_record(corpus):
    result = run_tavrin("scan", "-j", "2", "--json", *KEYWORDS, str(corpus))
    records = rows(result.stdout)
    by_file: dict[str, list[dict]] = {}
    for record in records:
        by_file.setdefault(Path(record["path"]).name, []).append(record)
    assert len(by_file["a_messages.parquet"]) == 3000
    assert len(by_file["b_chat.jsonl"]) == 903
    assert len(by_file["c_rows.csv"]) == 500
    assert len(by_file["d_lines.txt"]) == 700
    assert [r["id"] for r in by_file["a_messages.parquet"][:3]] == ["p0", "p1", "p2"]
    assert [r["line"] for r in by_file["a_messages.parquet"]] == list(range(1, 3001))
    flagged = [r for r in by_file["a_messages.parquet"] if r["is_safe"] is False]
    assert len(flagged) == 1200 and {r["text"]["matched_pattern"] for r in flagged} == {"حمار", "كالب"}
    jsonl_errors = [(r["line"], r["error"]) for r in by_file["b_chat.jsonl"] if r["error"]]
    assert [line for line, _ in jsonl_errors] == [901, 902, 903]
    assert by_file["broken.png"][0]["error"] and by_file["broken.png"][0]["medium"] == "image"
    assert "notes.md" not in by_file and "skipped" in result.stderr
    summary = run_tavrin("scan", "-j", "2", *KEYWORDS, str(corpus)).stdout.splitlines()[-1]
    assert summary.startswith("5113 item(s) judged in 18 file(s): 5100 text line(s), 12 image(s), 1 audio clip(s)")
    assert summary.endswith("; 1 file(s) skipped; 4 error(s)")


@pytest.mark.parametrize("suffix", [".jsonl", ".parquet"])
def test_output_file_holds_the_same_records(corpus, tmp_path, suffix):
    target = tmp_path / f"out{suffix}"
    written = run_tavrin("scan", "-j", "2", "--output", str(target), *KEYWORDS, str(corpus))
    assert written.returncode == 2 and written.stdout == ""
    assert "item(s) judged" in written.stderr
    printed = rows(run_tavrin("scan", "--json", *KEYWORDS, str(corpus)).stdout)
    if suffix == ".jsonl":
        assert rows(target.read_text(encoding="utf-8")) == printed
    else:
        table = pq.read_table(target)
        from tavrin.records import arrow_schema, json_record

        assert table.schema == arrow_schema()
        assert [json_record(row) for row in table.to_pylist()] == printed
    assert [p.name for p in tmp_path.iterdir()] == [target.name]  # no temporary left behind


@pytest.mark.parametrize("suffix", [".jsonl", ".parquet"])
def test_output_files_of_one_and_many_workers_are_identical(corpus, tmp_path, suffix):
    # Workers encode their own records (Parquet row groups, JSON Lines bytes)
    # and the parent only puts them together: the file must not depend on it.
    written = {}
    for jobs in ("1", "2"):
        target = tmp_path / f"out{jobs}{suffix}"
        run_tavrin("scan", "-j", jobs, "--output", str(target), *KEYWORDS, str(corpus))
        written[jobs] = target.read_bytes()
    assert written["1"] == written["2"]
    if suffix == ".parquet":
        parquet = pq.ParquetFile(tmp_path / f"out2{suffix}")
        assert parquet.metadata.num_rows == 5117 and parquet.metadata.num_row_groups > 5


def test_unknown_output_format_is_a_usage_error(corpus, tmp_path):
    result = run_tavrin("scan", "--output", str(tmp_path / "out.xml"), str(corpus / "d_lines.txt"))
    assert result.returncode == 2 and "unknown output format" in result.stderr


def _descendants(pid: int) -> set[int]:
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as handle:
                    parents[int(entry)] = int(handle.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def _running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _workers(pid: int) -> set[int]:
    """The worker processes under a scan: the fork server's children."""
    found = set()
    for child in _descendants(pid):
        try:
            with open(f"/proc/{child}/stat") as handle:
                parent = int(handle.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{parent}/cmdline", "rb") as handle:
                if b"forkserver" in handle.read():
                    found.add(child)
        except (OSError, ValueError, IndexError):
            continue
    return found


# A terminal's Ctrl-C reaches every process of the group: at any moment of a
# run, also while a worker is starting (at the beginning, or as the
# replacement of one that died), the scan must stop at once, quietly. The
# child's pipes are drained while it stops: a child blocked writing to a full
# pipe would look like one that does not stop.
@pytest.mark.parametrize("moment", ["start-up", "mid-run", "restart"])
def test_ctrl_c_stops_quickly_leaving_no_process_and_no_partial_output(tmp_path, moment):
    big = tmp_path / "big.txt"
    big.write_text("enta 7mar walla habibi\n" * 3_000_000, encoding="utf-8")
    target = tmp_path / "out.jsonl"
    env = dict(os.environ, PYTHONUTF8="1")
    process = subprocess.Popen(
        [sys.executable, "-m", "tavrin", "scan", "-j", "2", "--output", str(target), str(big)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True,
        # As from a terminal: a test runner started in the background by a
        # shell ignores SIGINT, and a child would inherit that (Python then
        # installs no KeyboardInterrupt handler at all).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    descendants: set[int] = set()
    try:
        deadline = time.monotonic() + 30
        wanted = 1 if moment == "start-up" else 2
        while len(_workers(process.pid)) < wanted and time.monotonic() < deadline:
            time.sleep(0.002 if moment == "start-up" else 0.05)
        if moment != "start-up":
            time.sleep(1.0)  # well into the run
        assert process.poll() is None
        if moment == "restart":
            os.kill(min(_workers(process.pid)), signal.SIGKILL)  # its replacement starts now
            old = _workers(process.pid)
            while _workers(process.pid) <= old and time.monotonic() < deadline:
                time.sleep(0.002)
        descendants = _descendants(process.pid)
        os.killpg(process.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
        # Stopping must not hang; how fast it stops is measured by the
        # pipeline benchmark, not asserted here (a busy machine varies it).
        _, err = process.communicate(timeout=120)
        assert process.returncode == 130
        assert b"Traceback" not in err and b"KeyboardInterrupt" not in err, err.decode()
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
    # The fork server leaves on its own once the command is gone: wait for
    # it (bounded), however busy the machine.
    deadline = time.monotonic() + 60
    while [pid for pid in descendants if _running(pid)] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not [pid for pid in descendants if _running(pid)]
    assert list(tmp_path.iterdir()) == [big]  # neither the output nor its temporary


def test_workers_ignore_sigint_from_the_moment_they_exist(tmp_path):
    # The cause of a rare Ctrl-C hang: a worker used to ignore SIGINT only
    # once its own code ran, after it had received its settings. Settings
    # that are slow to hand over keep a starting worker in that window long
    # enough to look at it; whenever it is seen, SIGINT must be ignored.
    from tavrin.pipeline import Renderer
    from tavrin.pool import WorkerPool
    from tavrin.settings import EngineSpec

    spec = EngineSpec(keywords=tuple(f"kw{i}" for i in range(300_000)))
    seen: dict[int, bool] = {}

    def look() -> None:
        for pid in _workers(os.getpid()):
            try:
                with open(f"/proc/{pid}/status") as handle:
                    ignored = next(int(line.split()[1], 16) for line in handle if line.startswith("SigIgn:"))
            except (OSError, StopIteration):
                continue
            seen[pid] = seen.get(pid, True) and bool(ignored & (1 << (signal.SIGINT - 1)))

    with WorkerPool(spec, Renderer(), workers=2) as pool:
        deadline = time.monotonic() + 60
        while not all(worker.ready for worker in pool.workers) and time.monotonic() < deadline:
            look()
            pool._collect({})
        first = set(seen)
        os.kill(pool.pids[0], signal.SIGKILL)
        while len(seen) < 3 and time.monotonic() < deadline:
            pool._collect({})  # buries the dead worker and starts its replacement
            look()
    assert len(first) == 2 and len(seen) >= 3
    assert all(seen.values()), seen


def test_odd_names_and_special_files_are_reported_not_fatal(tmp_path):
    folder = tmp_path / "odd"
    folder.mkdir()
    odd = os.fsencode(folder) + b"/caf\xe9 \xff.txt"
    with open(odd, "wb") as handle:
        handle.write(b"enta 7mar\n")
    os.mkfifo(folder / "pipe.txt")
    os.mkfifo(folder / "stream.wav")
    result = run_tavrin("scan", "--json", "--keyword", "حمار", str(folder))
    assert result.returncode == 2
    records = {Path(r["path"]).name: r for r in rows(result.stdout)}
    assert records["caf\\xe9 \\xff.txt"]["violation_type"] == "PROFANITY_EXACT"
    assert records["pipe.txt"]["error"] == records["stream.wav"]["error"] == "not a regular file"


def test_scan_and_the_framework_neutral_judging_step_agree(corpus):
    # The step Ray and Dask run (judge_table) gives the records scan prints.
    from tavrin.judging import judge_table
    from tavrin.records import json_record
    from tavrin.settings import EngineSpec

    path = corpus / "a_messages.parquet"
    scanned = rows(run_tavrin("scan", "-j", "2", "--json", *KEYWORDS, str(path)).stdout)
    table = pq.read_table(path)
    count = table.num_rows
    table = table.append_column("path", pa.array([str(path)] * count)).append_column("line", pa.array(range(1, count + 1)))
    spec = EngineSpec.create(keywords=["حمار", "كالب"])
    records = judge_table(spec, table, text_column="text", path_column="path", id_column="id", line_column="line")
    assert [json_record(row) for row in records.to_pylist()] == scanned
