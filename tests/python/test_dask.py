"""The Dask adapter against a real local cluster of two worker processes.

The records Dask makes must equal, row for row and in order, those of the
single-process ``judge_table`` over the same rows, keep the input's index,
and each worker must build its engine once, when the plugin is registered.
One cluster (127.0.0.1, one thread per worker, no dashboard) serves the
whole module; every wait is bounded.
"""

from __future__ import annotations

import dataclasses
import subprocess
import sys
from collections.abc import Iterator
from types import SimpleNamespace
from typing import Any

import pytest

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import _helpers_cluster as helpers  # noqa: E402

from tavrin.dask import moderate, register  # noqa: E402
from tavrin.judging import judge_table  # noqa: E402
from tavrin.records import arrow_schema  # noqa: E402

cluster = pytest.mark.cluster

WORKERS = 2
TIMEOUT = 120  # seconds for one computation


@pytest.fixture(scope="module")
def inputs(tmp_path_factory: pytest.TempPathFactory) -> SimpleNamespace:
    folder = tmp_path_factory.mktemp("dask-inputs")
    corpus_path = folder / "corpus.parquet"
    expected = helpers.make_media(folder / "media")
    # The media files as a binary column, and one more row without data:
    # a null cell is an error record too.
    no_data = pa.table({"bytes": pa.array([None], pa.binary()), "path": ["missing.png"]})
    media = pa.concat_tables([helpers.media_table(folder / "media"), no_data])
    pq.write_table(media, folder / "media.parquet")
    return SimpleNamespace(
        spec=helpers.make_spec(folder),
        corpus_path=corpus_path,
        corpus=helpers.make_corpus(corpus_path),
        media_folder=folder / "media",
        media_path=folder / "media.parquet",
        media=media,
        expected=expected,
    )


@pytest.fixture(scope="module")
def client(inputs: SimpleNamespace) -> Iterator[SimpleNamespace]:
    """A client of a local cluster whose workers count engine builds, with
    the engine plugin registered; also the counts right after registering."""
    with distributed.LocalCluster(
        n_workers=WORKERS,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        host="127.0.0.1",
    ) as local, distributed.Client(local, timeout=TIMEOUT) as connected:
        connected.run(helpers.count_builds)
        register(connected, inputs.spec)
        yield SimpleNamespace(client=connected, registered=connected.run(helpers.builds))


def compute(client: SimpleNamespace, frame: Any) -> pd.DataFrame:
    return client.client.compute(frame).result(timeout=TIMEOUT)


def records_of(frame: pd.DataFrame) -> pa.Table:
    return pa.Table.from_pandas(frame, preserve_index=False)


@cluster
def test_corpus_records_equal_single_process(client: SimpleNamespace, inputs: SimpleNamespace) -> None:
    frame = dd.read_parquet(str(inputs.corpus_path)).repartition(npartitions=5)
    records = moderate(frame, inputs.spec, text_column="message", id_column="id", line_column="line")
    result = compute(client, records)
    expected = judge_table(inputs.spec, inputs.corpus, text_column="message", id_column="id", line_column="line")
    table = records_of(result)
    assert table.schema == arrow_schema()
    assert table.to_pylist() == expected.to_pylist()
    assert list(result.index) == list(compute(client, frame.index))
    helpers.check_corpus_findings(table.to_pylist())


@cluster
def test_media_column_equals_single_process(client: SimpleNamespace, inputs: SimpleNamespace) -> None:
    frame = dd.read_parquet(str(inputs.media_path)).repartition(npartitions=3)
    result = compute(client, moderate(frame, inputs.spec, data_column="bytes", path_column="path"))
    expected = judge_table(inputs.spec, inputs.media, data_column="bytes", path_column="path")
    rows = records_of(result).to_pylist()
    assert rows == expected.to_pylist()
    assert rows[-1]["error"] == "no data (null)"
    helpers.check_media_findings(rows[:-1], inputs.expected)


def _cell_records(spec: Any, cells: list[Any], **options: Any) -> list[dict[str, Any]]:
    """The records judge_table makes for each cell alone, in a column of its
    own type (pandas' NaN and None are both a missing cell)."""
    column = options.get("text_column") or options["data_column"]
    rows: list[dict[str, Any]] = []
    for cell in cells:
        missing = cell is None or (isinstance(cell, float) and cell != cell)
        table = pa.table({column: pa.array([None] if missing else [cell])})
        rows.extend(judge_table(spec, table, **options).to_pylist())
    return rows


@cluster
@pytest.mark.parametrize(
    ("column", "cells"),
    [
        ("text_column", ["enta 7mar", b"I will kill you", b"\xff\xfe broken", 5, 2.5, None, float("nan"), "salam", True]),
        ("data_column", ["skin.png", "a string", 7, None, b"not media", "sea.jpg", bytearray(b"RIFF")]),
    ],
)
def test_object_column_of_mixed_cells(client: SimpleNamespace, inputs: SimpleNamespace, column: str, cells: list[Any]) -> None:
    # Cells that name a media file stand for that file's bytes.
    if column == "data_column":
        cells = [
            (inputs.media_folder / cell).read_bytes() if isinstance(cell, str) and cell.endswith((".png", ".jpg")) else cell
            for cell in cells
        ]
    index = pd.Index(range(100, 100 + len(cells)), name="key")
    pandas_frame = pd.DataFrame({"cell": pd.Series(cells, index=index, dtype=object)})
    # Dask would otherwise turn object columns into strings itself.
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(pandas_frame, npartitions=2)
    result = compute(client, moderate(frame, inputs.spec, **{column: "cell"}))
    assert list(result.index) == list(index)
    assert records_of(result).to_pylist() == _cell_records(inputs.spec, cells, **{column: "cell"})


@cluster
def test_each_worker_builds_its_engine_once_at_registration(client: SimpleNamespace, inputs: SimpleNamespace) -> None:
    assert len(client.registered) == WORKERS
    assert {count for _, count in client.registered.values()} == {1}
    frame = dd.read_parquet(str(inputs.corpus_path)).repartition(npartitions=6)
    compute(client, moderate(frame, inputs.spec, text_column="message"))
    after = client.client.run(helpers.builds)
    assert after == client.registered


@cluster
def test_plugin_builds_the_engine_of_its_settings(client: SimpleNamespace, inputs: SimpleNamespace) -> None:
    def judge_of_this_worker() -> Any:
        from tavrin import judging

        return judging._cached.spec if judging._cached is not None else None

    built_from = client.client.run(judge_of_this_worker)
    assert list(built_from.values()) == [inputs.spec] * WORKERS


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({}, ValueError, "exactly one of text_column and data_column"),
        ({"text_column": "message", "data_column": "message"}, ValueError, "exactly one of text_column and data_column"),
        ({"text_column": "text"}, KeyError, "no such column: text"),
        ({"text_column": "message", "id_column": "key"}, KeyError, "no such column: key"),
    ],
)
def test_moderate_rejects_bad_options(inputs: SimpleNamespace, options: dict[str, Any], error: type[Exception], message: str) -> None:
    frame = dd.from_pandas(pd.DataFrame({"message": ["salam"]}), npartitions=1)
    with pytest.raises(error, match=message):
        moderate(frame, inputs.spec, **options)


def test_importing_tavrin_leaves_dask_alone() -> None:
    code = "import sys, tavrin, tavrin.judging; assert not {'dask', 'distributed'} & set(sys.modules), 'dask imported'"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    code = "import sys, tavrin.dask; assert tavrin.dask.dd is sys.modules['dask.dataframe']"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


# Last in the module: its settings replace each worker's engine, which the
# tests of engine builds above must not see.
@cluster
def test_music_detector_adds_its_column(client: SimpleNamespace, inputs: SimpleNamespace) -> None:
    spec = dataclasses.replace(inputs.spec, music_detector=True)
    frame = dd.read_parquet(str(inputs.media_path)).repartition(npartitions=2)
    table = records_of(compute(client, moderate(frame, spec, data_column="bytes", path_column="path")))
    assert table.schema == arrow_schema(music=True)
    assert table.to_pylist() == judge_table(spec, inputs.media, data_column="bytes", path_column="path").to_pylist()
    audio = [row for row in table.to_pylist() if row["medium"] == "audio"]
    assert audio and all(row["music_probability"] is not None for row in audio)
