"""Judging with Dask: one engine per worker, the records as a DataFrame.

Install with ``pip install 'tavrin[dask]'``. :func:`moderate` maps the
judging step over the partitions of a ``dask.dataframe.DataFrame`` and
returns a DataFrame of records (the columns of
:func:`tavrin.records.arrow_schema`, as pandas Arrow-backed dtypes), one
row per input row with the input's index: the same records the
single-process :func:`tavrin.judging.judge_table` makes for the same rows.

::

    import dask.dataframe as dd
    from distributed import Client, LocalCluster
    from tavrin.dask import moderate, register
    from tavrin.settings import EngineSpec

    spec = EngineSpec.create("strict", keyword_files=["keywords.txt"], model="model.tvm")
    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))   # or Client("tcp://scheduler:8786")
    register(client, spec)                  # each worker builds its engine now
    messages = dd.read_parquet("corpus/")   # columns "message", "id"
    records = moderate(messages, spec, text_column="message", id_column="id").compute()

Images and audio clips come in whole, one file per row, as a binary column
(``data_column``) with their paths beside it (``path_column``): read from a
Parquet binary column (``dd.read_parquet``), or built in pandas as an Arrow
binary column, ``pd.array(contents, dtype=pd.ArrowDtype(pa.binary()))``,
since ``dd.from_pandas`` turns object columns into strings by default.

Run the workers with one thread each (``threads_per_worker=1``, ``dask
worker --nthreads 1``): the engine holds the GIL for every call, so more
threads in one worker judge nothing faster; add worker processes instead.
The engine is built from the :class:`~tavrin.settings.EngineSpec` in each
worker, never passed: a built engine cannot be pickled.
"""

from __future__ import annotations

from typing import Any

try:
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
    from distributed import Client, Worker, WorkerPlugin
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("tavrin.dask needs Dask: pip install 'tavrin[dask]'") from error

from .judging.judge import judge_for, judge_table, table_columns
from .records.batch import arrow_schema
from .settings import EngineSpec

__all__ = ["EnginePlugin", "judge_partition", "moderate", "record_meta", "register"]


class EnginePlugin(WorkerPlugin):
    """Builds this worker's engine once, when the worker starts (or when the
    plugin is registered with a running worker).

    The engine lives in :func:`tavrin.judging.judge_for`'s per-process
    cache, where :func:`moderate`'s tasks find it. Registering a plugin with
    other settings replaces the previous one (they share a name) and the
    workers rebuild their engines.
    """

    name = "tavrin-engine"

    def __init__(self, spec: EngineSpec) -> None:
        self.spec = spec

    def setup(self, worker: Worker) -> None:
        judge_for(self.spec)


def register(client: Client, spec: EngineSpec) -> None:
    """Have every worker of ``client``'s cluster, present and future, build
    its engine from ``spec`` now rather than in its first task."""
    client.register_plugin(EnginePlugin(spec))


def record_meta(music: bool = False, ocr: bool = False, known: bool = False) -> pd.DataFrame:
    """An empty DataFrame with the record columns and their dtypes (and the
    music detector's column when ``music``)."""
    return pd.DataFrame({field.name: pd.Series([], dtype=pd.ArrowDtype(field.type)) for field in arrow_schema(music=music, ocr=ocr, known=known)})


def _binary_cell(value: Any) -> bytes | None:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    return None


def _text_cell(value: Any) -> bytes | None:
    # Texts and UTF-8 bytes both travel as bytes: judge_table decodes them.
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass")
    return _binary_cell(value)


def _missing(value: Any) -> bool:
    return value is None or value is pd.NA or (isinstance(value, float) and value != value)


def _input_column(series: pd.Series, text: bool) -> tuple[pa.Array, dict[int, str]]:
    """The judged column as Arrow, and the error of each cell that has no
    Arrow form in that column (an object column mixing types)."""
    try:
        return pa.Array.from_pandas(series), {}
    except (pa.ArrowInvalid, pa.ArrowTypeError):
        pass
    cell = _text_cell if text else _binary_cell
    # The same words as judge_table uses for a cell of the wrong type.
    kind = f"column {series.name!r} is not text" if text else "not binary data"
    values: list[bytes | None] = []
    wrong: dict[int, str] = {}
    for index, value in enumerate(series.tolist()):
        converted = None if _missing(value) else cell(value)
        if converted is None and not _missing(value):
            wrong[index] = f"{kind} ({type(value).__name__})"
        values.append(converted)
    return pa.array(values, type=pa.binary()), wrong


def judge_partition(
    part: pd.DataFrame,
    spec: EngineSpec,
    *,
    text_column: str | None = None,
    data_column: str | None = None,
    path_column: str | None = None,
    id_column: str | None = None,
    line_column: str | None = None,
) -> pd.DataFrame:
    """The records of one pandas partition, with the partition's index."""
    table_columns(text_column, data_column)
    judged = text_column if text_column is not None else data_column
    assert judged is not None
    names = [judged, *dict.fromkeys(name for name in (path_column, id_column, line_column) if name is not None and name != judged)]
    judged_array, wrong = _input_column(part[judged], text_column is not None)
    arrays = [judged_array] + [pa.Array.from_pandas(part[name]) for name in names[1:]]
    table = pa.Table.from_arrays(arrays, names=names)
    records = judge_table(
        spec,
        table,
        text_column=text_column,
        data_column=data_column,
        path_column=path_column,
        id_column=id_column,
        line_column=line_column,
    )
    if wrong:
        errors = records.column("error").to_pylist()
        for index, reason in wrong.items():
            errors[index] = reason
        records = records.set_column(records.schema.get_field_index("error"), "error", pa.array(errors, type=pa.string()))
    frame = records.to_pandas(types_mapper=pd.ArrowDtype)
    frame.index = part.index
    return frame


def moderate(
    frame: dd.DataFrame,
    spec: EngineSpec,
    *,
    text_column: str | None = None,
    data_column: str | None = None,
    path_column: str | None = None,
    id_column: str | None = None,
    line_column: str | None = None,
) -> dd.DataFrame:
    """The records of every row of ``frame``, judged partition by partition.

    Give ``text_column`` (one message per row) or ``data_column`` (a whole
    image or audio file per row); ``path_column``, ``id_column`` and
    ``line_column`` fill the records' ``path``, ``id`` and ``line``. Null,
    non-text and undecodable cells become error records. The result keeps
    ``frame``'s partitions and index, and is lazy like every Dask
    collection. Each worker builds its engine once: at its first partition,
    or earlier with :func:`register`.
    """
    table_columns(text_column, data_column)
    missing = [name for name in (text_column, data_column, path_column, id_column, line_column) if name is not None and name not in frame.columns]
    if missing:
        raise KeyError(f"no such column: {', '.join(missing)}")
    records: dd.DataFrame = frame.map_partitions(  # type: ignore[no-untyped-call]
        judge_partition,
        spec,
        text_column=text_column,
        data_column=data_column,
        path_column=path_column,
        id_column=id_column,
        line_column=line_column,
        meta=record_meta(spec.music_detector, spec.ocr is not None, bool(spec.hash_banks)),
    )
    return records
