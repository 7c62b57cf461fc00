"""The Ray Data adapter against a real local Ray instance.

The records Ray makes must equal, row for row, those of the single-process
``judge_table`` over the same rows, and each actor must build its engine
once. One Ray instance (2 CPUs, 127.0.0.1, no dashboard, no usage reports)
serves the whole module; every Ray call runs under a deadline.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from types import FrameType, SimpleNamespace

import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("ray.data")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import _helpers_cluster as helpers  # noqa: E402

import tavrin  # noqa: E402
from tavrin.judging import judge_table  # noqa: E402
from tavrin.records import arrow_schema  # noqa: E402
from tavrin.ray import RayJudge, moderate  # noqa: E402

cluster = pytest.mark.cluster
# Ray's own deprecation notices about its settings, raised inside Ray Data.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:ray.data.context")

ACTORS = 2
BATCH = 1024  # rows per batch of the corpus: more batches than actors
DEADLINE = 150  # seconds for one Ray run, start-up of the actors included


@contextlib.contextmanager
def deadline(seconds: int) -> Iterator[None]:
    """Fail the test with TimeoutError if the block takes longer."""

    def expire(signum: int, frame: FrameType | None) -> None:
        raise TimeoutError(f"Ray did not finish within {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory: pytest.TempPathFactory) -> SimpleNamespace:
    folder = tmp_path_factory.mktemp("ray-inputs")
    corpus_path = folder / "corpus.parquet"
    return SimpleNamespace(
        spec=helpers.make_spec(folder),
        corpus_path=corpus_path,
        corpus=helpers.make_corpus(corpus_path),
        media=folder / "media",
        expected=helpers.make_media(folder / "media"),
    )


@pytest.fixture(scope="module")
def ray_cluster() -> Iterator[Path]:
    """A local Ray instance; yields the folder where workers log engine builds."""
    # Unix socket paths under the temporary folder must stay below 108 bytes.
    temp = tempfile.mkdtemp(prefix="r", dir="/tmp")
    log_dir = Path(temp) / "builds"
    log_dir.mkdir()
    saved = {name: os.environ.get(name) for name in ("RAY_USAGE_STATS_ENABLED", "RAY_TMPDIR", "PYTHONPATH")}
    # Workers must import this tavrin and the helpers, whatever the install.
    paths = [str(Path(tavrin.__file__).resolve().parents[1]), str(Path(__file__).resolve().parent)]
    os.environ.update(
        RAY_USAGE_STATS_ENABLED="0",
        RAY_TMPDIR=temp,
        PYTHONPATH=os.pathsep.join([*paths, *filter(None, [saved["PYTHONPATH"]])]),
    )

    def count_builds() -> None:  # runs in every worker process as it starts
        helpers.count_builds(str(log_dir))

    try:
        with deadline(DEADLINE):
            ray.init(
                num_cpus=2,
                include_dashboard=False,
                _temp_dir=temp,
                _node_ip_address="127.0.0.1",
                log_to_driver=False,
                runtime_env={"worker_process_setup_hook": count_builds},
            )
        ray.data.DataContext.get_current().enable_progress_bars = False
        yield log_dir
    finally:
        ray.shutdown()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        shutil.rmtree(temp, ignore_errors=True)


@pytest.fixture(scope="module")
def text_run(ray_cluster: Path, inputs: SimpleNamespace) -> SimpleNamespace:
    """The corpus judged by Ray, and the engine builds this run caused."""
    before = helpers.logged_builds(ray_cluster)
    with deadline(DEADLINE):
        dataset = ray.data.read_parquet(str(inputs.corpus_path))
        records = moderate(dataset, inputs.spec, text_column="message", id_column="id", line_column="line", actors=ACTORS, batch_size=BATCH)
        table = pa.concat_tables(ray.get(records.to_arrow_refs()))
    after = helpers.logged_builds(ray_cluster)
    built = {pid: count - before.get(pid, 0) for pid, count in after.items() if count != before.get(pid, 0)}
    return SimpleNamespace(table=table, builds=built)


@cluster
def test_corpus_records_equal_single_process(text_run: SimpleNamespace, inputs: SimpleNamespace) -> None:
    expected = judge_table(inputs.spec, inputs.corpus, text_column="message", id_column="id", line_column="line")
    assert text_run.table.schema == arrow_schema()
    rows = helpers.sorted_rows(text_run.table, "id")
    assert rows == helpers.sorted_rows(expected, "id")
    helpers.check_corpus_findings(rows)


@cluster
def test_each_actor_builds_its_engine_once(text_run: SimpleNamespace) -> None:
    # More batches than actors, so at least one actor judged several batches.
    assert helpers.CORPUS_ROWS > ACTORS * BATCH
    assert text_run.builds, "no actor built an engine"
    assert len(text_run.builds) <= ACTORS
    assert set(text_run.builds.values()) == {1}


@cluster
def test_default_judges_each_block_where_it_was_read(ray_cluster: Path, inputs: SimpleNamespace, tmp_path: Path) -> None:
    # Two files, so two read tasks: each must judge what it read, with the
    # same records as one process.
    halves = [inputs.corpus.slice(0, helpers.CORPUS_ROWS // 2), inputs.corpus.slice(helpers.CORPUS_ROWS // 2)]
    for index, half in enumerate(halves):
        pq.write_table(half, tmp_path / f"part-{index}.parquet")
    with deadline(DEADLINE):
        records = moderate(ray.data.read_parquet(str(tmp_path)), inputs.spec, text_column="message", id_column="id", line_column="line")
        table = pa.concat_tables(ray.get(records.to_arrow_refs()))
    expected = judge_table(inputs.spec, inputs.corpus, text_column="message", id_column="id", line_column="line")
    assert helpers.sorted_rows(table, "id") == helpers.sorted_rows(expected, "id")
    # Fused: no separate judging step that the read blocks travel to.
    assert "->MapBatches(_judge_batch)" in records.stats()


@cluster
def test_media_files_in_order_equal_single_process(ray_cluster: Path, inputs: SimpleNamespace) -> None:
    context = ray.data.DataContext.get_current()
    keep = context.execution_options.preserve_order
    context.execution_options.preserve_order = True
    try:
        with deadline(DEADLINE):
            dataset = ray.data.read_binary_files(sorted(str(path) for path in inputs.media.iterdir()), include_paths=True)
            records = moderate(dataset, inputs.spec, data_column="bytes", path_column="path", actors=ACTORS, batch_size=2)
            table = pa.concat_tables(ray.get(records.to_arrow_refs()))
    finally:
        context.execution_options.preserve_order = keep
    expected = judge_table(inputs.spec, helpers.media_table(inputs.media), data_column="bytes", path_column="path")
    assert table.to_pylist() == expected.to_pylist()
    helpers.check_media_findings(table.to_pylist(), inputs.expected)


@cluster
def test_music_detector_adds_its_column(ray_cluster: Path, inputs: SimpleNamespace) -> None:
    spec = dataclasses.replace(inputs.spec, music_detector=True)
    media = helpers.media_table(inputs.media)
    with deadline(DEADLINE):
        records = moderate(ray.data.from_arrow(media), spec, data_column="bytes", path_column="path", actors=1)
        table = pa.concat_tables(ray.get(records.to_arrow_refs()))
    assert table.schema == arrow_schema(music=True)
    expected = judge_table(spec, media, data_column="bytes", path_column="path")
    key = lambda row: row["path"]  # noqa: E731
    assert sorted(table.to_pylist(), key=key) == sorted(expected.to_pylist(), key=key)
    assert any(row["music_probability"] is not None for row in table.to_pylist())


@cluster
@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({}, "exactly one of text_column and data_column"),
        ({"text_column": "message", "data_column": "bytes"}, "exactly one of text_column and data_column"),
        ({"text_column": "message", "actors": 0}, "actors must be at least 1"),
        ({"text_column": "message", "num_cpus": 0}, "num_cpus must be positive"),
        ({"text_column": "message", "batch_size": 0}, "batch_size must be at least 1"),
        ({"text_column": "message", "actors": 2, "num_cpus": -1}, "num_cpus must be positive"),
    ],
)
def test_moderate_rejects_bad_options(ray_cluster: Path, inputs: SimpleNamespace, options: dict[str, object], message: str) -> None:
    dataset = ray.data.from_items([{"message": "salam"}])
    with pytest.raises(ValueError, match=message):
        moderate(dataset, inputs.spec, **options)  # type: ignore[arg-type]


def test_ray_judge_needs_one_judged_column(inputs: SimpleNamespace) -> None:
    with pytest.raises(ValueError, match="exactly one of text_column and data_column"):
        RayJudge(inputs.spec, path_column="path")


def test_ray_judge_returns_the_batch_records(inputs: SimpleNamespace) -> None:
    batch = inputs.corpus.slice(0, 120)
    judge = RayJudge(inputs.spec, text_column="message", id_column="id")
    assert judge(batch).to_pylist() == judge_table(inputs.spec, batch, text_column="message", id_column="id").to_pylist()


def test_importing_tavrin_leaves_ray_alone() -> None:
    code = "import sys, tavrin, tavrin.judging; assert 'ray' not in sys.modules, 'ray imported'"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    code = "import sys, tavrin.ray; assert tavrin.ray.ray is sys.modules['ray'] and sys.modules['ray'].__file__.endswith('ray/__init__.py')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
