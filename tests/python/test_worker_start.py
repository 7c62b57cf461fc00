"""What keeps a scan's start cheap: the fork server started early, and record
columns built without pyarrow's pandas probe (which imports pandas)."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tavrin import worker_start
from tavrin.worker_start import SMALL_INPUT_BYTES, wants_workers

pa = pytest.importorskip("pyarrow")

from tavrin.arrow_arrays import bool_scalar, bools, numbers, repeated, string_scalar, strings  # noqa: E402

RNG = np.random.default_rng(5)


@pytest.mark.parametrize("count", [0, 1, 7, 8, 9, 65, 1000])
@pytest.mark.parametrize("masked", ["none", "some", "all", "no nulls"])
def test_columns_from_buffers_equal_pyarrow_array(count, masked):
    mask = {
        "none": None,
        "some": RNG.random(count) < 0.3,
        "all": np.ones(count, dtype=bool),
        "no nulls": np.zeros(count, dtype=bool),
    }[masked]
    values = RNG.random(count) < 0.5
    assert bools(values, mask).equals(pa.array(values, pa.bool_(), mask=mask))
    for kind in ("int32", "int64", "float32", "float64"):
        numeric = (RNG.random(count) * 1000 - 500).astype(kind)
        built = numbers(numeric, kind, mask)
        built.validate(full=True)
        assert built.equals(pa.array(numeric, getattr(pa, kind)(), mask=mask))


def test_numbers_convert_and_copy_strided_input():
    wide = np.arange(20, dtype=np.int64)
    assert numbers(wide[::3], "int32").to_pylist() == list(range(0, 20, 3))
    assert numbers(np.array([1.5, 2.25]), "float32").to_pylist() == [1.5, 2.25]


@pytest.mark.parametrize(
    "values",
    [[], [None], ["a"], ["", None, "حمار", "😀", "x" * 300], ["NONE", "PROFANITY_EXACT", "SEMANTIC_MATCH"]],
    ids=repr,
)
def test_strings_equal_pyarrow_array(values):
    built = strings(values)
    built.validate(full=True)
    assert built.equals(pa.array(values, pa.string()))


def test_a_string_without_utf8_form_fails_as_pyarrow_does():
    with pytest.raises(UnicodeEncodeError):
        pa.array(["bad \udc80"], pa.string())
    with pytest.raises(UnicodeEncodeError):
        strings(["bad \udc80"])


def test_repeated_and_scalars():
    assert repeated("text", 4).equals(pa.array(["text"] * 4, pa.string()))
    assert len(repeated("text", 0)) == 0
    assert string_scalar("null").equals(pa.scalar("null", pa.string()))
    assert bool_scalar(False).equals(pa.scalar(False, pa.bool_()))


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        ([], False),
        (["text", "hello"], False),
        (["serve"], False),
        (["scan", "-j", "2", "big.txt"], True),
        (["scan", "-j2", "folder"], True),
        (["scan", "--jobs", "4", "big.txt"], True),
        (["scan", "--jobs=3", "-"], True),
        (["eval", "-j", "2", "--label-column", "y", "big.txt"], True),
        (["scan", "-j", "2", "small.txt"], False),  # small inputs: workers only if they hold several units
        (["eval", "-j", "2", "--label-column", "y", "small.txt"], False),
        (["scan", "-j", "1", "big.txt"], False),
        (["scan", "-j1", "folder"], False),
        (["scan", "--jobs=1", "big.txt"], False),
        (["scan", "-j", "x", "small.txt"], False),  # not a number: the parser will say so
        (["scan", "small.txt"], False),  # default jobs, small inputs: judged in-process
        (["scan", "big.txt"], True),
        (["scan", "folder"], True),
        (["scan", "-"], True),
        (["scan", "missing.txt"], False),
    ],
)
def test_which_command_lines_start_the_fork_server_early(tmp_path, monkeypatch, argv, expected):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(worker_start, "usable_cores", lambda: 2)
    (tmp_path / "small.txt").write_text("hello\n")
    with open(tmp_path / "big.txt", "wb") as big:
        big.truncate(SMALL_INPUT_BYTES + 1)
    (tmp_path / "folder").mkdir()
    assert wants_workers(argv) is expected


def test_one_core_never_starts_it_by_default(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(worker_start, "usable_cores", lambda: 1)
    (tmp_path / "folder").mkdir()
    assert wants_workers(["scan", "folder"]) is False
    assert wants_workers(["scan", "-j", "2", "folder"]) is True


# Runs the command line in this interpreter and reports whether pandas got
# imported on the way.
_PANDAS_PROBE = (
    "import sys\n"
    "from tavrin.command import main\n"
    "status = main(sys.argv[1:])\n"
    "sys.stderr.write('\\npandas imported: %s\\n' % ('pandas' in sys.modules))\n"
    "sys.exit(status)\n"
)


@pytest.mark.parametrize("output", [["--output", "out.parquet"], ["--output", "out.jsonl"], ["--json"]], ids=lambda o: o[-1])
@pytest.mark.parametrize("corpus", ["chat.txt", "chat.parquet"])
def test_a_scan_judges_and_writes_without_importing_pandas(tmp_path, output, corpus):
    pytest.importorskip("pandas")  # only meaningful where pandas is installed
    import pyarrow.parquet as pq

    messages = ["hello there", "enta 7mar", 'quote " and \\ back', "caf\u00e9 \u2028", ""] * 50
    (tmp_path / "chat.txt").write_text("\n".join(messages) + "\n", encoding="utf-8")
    pq.write_table(pa.table({"id": list(range(len(messages))), "text": messages}), tmp_path / "chat.parquet")
    (tmp_path / "words.txt").write_text("حمار\n", encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-c", _PANDAS_PROBE, "scan", "-j", "1", "--keywords", "words.txt", *output, corpus],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONUTF8="1"),
    )
    assert result.returncode == 1, result.stderr  # the 7mar lines are flagged
    assert "pandas imported: False" in result.stderr
    written = tmp_path / output[-1] if output[0] == "--output" else None
    if written is not None:
        assert written.stat().st_size > 0


def test_the_package_imports_without_numpy():
    # `import tavrin` comes first in every command and worker: it stays light,
    # and the names it offers still load on first use.
    probe = (
        "import sys, tavrin\n"
        "light = 'numpy' not in sys.modules\n"
        "spec = tavrin.EngineSpec.create()\n"
        "print(light, type(spec).__name__, callable(tavrin.decode_image), 'read_model' in dir(tavrin))\n"
    )
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert result.stdout.split() == ["True", "EngineSpec", "True", "True"], result.stderr
    with pytest.raises(AttributeError, match="no attribute 'nothing_here'"):
        getattr(__import__("tavrin"), "nothing_here")


def test_scan_with_workers_from_the_installed_command(tmp_path):
    # The console script goes through tavrin.command: the early fork server
    # serves the pool, and the records match the in-process scan's.
    lines = [f"message {n} enta 7mar" if n % 7 == 0 else f"message {n}" for n in range(3000)]
    corpus = tmp_path / "chat.txt"
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    (tmp_path / "words.txt").write_text("حمار\n", encoding="utf-8")
    command = Path(sys.executable).with_name("tavrin")
    if not command.exists():
        pytest.skip("the tavrin command is not installed beside this interpreter")
    outputs = []
    for jobs in ("1", "2"):
        out = tmp_path / f"out{jobs}.jsonl"
        result = subprocess.run(
            [str(command), "scan", "-j", jobs, "--keywords", str(tmp_path / "words.txt"), "--output", str(out), str(corpus)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 1, result.stderr
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]
    assert outputs[0].count(b"\n") == 3000


# Runs the command line in this interpreter, then reports what it cost
# besides its work: pyarrow imported, threads of this process, children.
_COST_PROBE = (
    "import os, sys\n"
    "from tavrin.command import main\n"
    "status = main(sys.argv[1:])\n"
    "threads = next(line.split()[1] for line in open('/proc/self/status') if line.startswith('Threads:'))\n"
    "children = [p for p in os.listdir('/proc') if p.isdigit() and open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()[1] == str(os.getpid())]\n"
    "sys.stderr.write(f'\\ncost pyarrow={\"pyarrow\" in sys.modules} threads={threads} children={len(children)}\\n')\n"
    "sys.exit(status)\n"
)


@pytest.mark.parametrize(
    "argv",
    [["text", "enta 7mar"], ["scan", "one.txt"], ["scan", "-j", "4", "one.txt"], ["scan", "--json", "-j", "2", "one.jsonl"]],
    ids=" ".join,
)
def test_a_one_message_command_starts_nothing_it_does_not_need(tmp_path, argv):
    # A short run is its start-up: no Arrow, no thread pool (numpy's BLAS
    # threads included, one per core otherwise), no worker process.
    (tmp_path / "one.txt").write_text("enta 7mar\n", encoding="utf-8")
    (tmp_path / "one.jsonl").write_text('{"text": "enta 7mar"}\n', encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-c", _COST_PROBE, *argv[:1], "--keyword", "حمار", *argv[1:]],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env={key: value for key, value in os.environ.items() if key != "OPENBLAS_NUM_THREADS"} | {"PYTHONUTF8": "1"},
    )
    assert result.returncode == 1, result.stderr  # flagged
    assert result.stderr.rstrip().rsplit("\n", 1)[-1] == "cost pyarrow=False threads=1 children=0"
