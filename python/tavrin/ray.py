"""Judging with Ray Data: one engine per Ray worker process, the records as a Dataset.

Install with ``pip install 'tavrin[ray]'``. :func:`moderate` adds the judging
step to a ``ray.data.Dataset`` and returns a Dataset of records (the columns
of :func:`tavrin.records.arrow_schema`), row for row: the same records the
single-process :func:`tavrin.judging.judge_table` makes for the same rows.

Texts come from any tabular source, e.g. a Parquet corpus::

    import ray
    from tavrin.ray import moderate
    from tavrin.settings import EngineSpec

    spec = EngineSpec.create("strict", keyword_files=["keywords.txt"], model="model.tvm")
    messages = ray.data.read_parquet("corpus/")            # columns "message", "id"
    records = moderate(messages, spec, text_column="message", id_column="id")
    records.write_parquet("records/")

Images and audio clips come in whole, one file per row, either as a binary
Parquet column or straight from files::

    media = ray.data.read_binary_files("media/", include_paths=True)   # columns "bytes", "path"
    records = moderate(media, spec, data_column="bytes", path_column="path")

Each file's medium is found from its leading bytes (then from the path's
extension); a file that cannot be decoded becomes an error record.

The engine is built from the :class:`~tavrin.settings.EngineSpec` inside each
Ray worker process, never passed: a built engine cannot be pickled. Ray Data keeps the
input order only with ``DataContext.get_current().execution_options.
preserve_order = True``; otherwise match records to inputs by ``path``/``id``.
"""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING

try:
    import ray.data
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("tavrin.ray needs Ray Data: pip install 'tavrin[ray]'") from error

from .judging import judge_for, judge_table, table_columns
from .settings import EngineSpec

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["RayJudge", "moderate"]

# Rows per batch: texts are cheap, whole media files are not. A batch of
# texts is judged in one engine call, so Ray's fixed cost per batch
# (scheduling, moving the block to the worker and the records back) is what
# a batch must outweigh: with a few thousand short messages it did not, and
# a worker spent more time waiting for work than judging.
TEXT_BATCH_SIZE = 65536
DATA_BATCH_SIZE = 32
# Batches per block when the input is cut for several workers. Blocks of one
# batch each meant a Ray task per 65,536 messages, and Ray Data kept fewer of
# those running than there were workers; blocks of four batches kept both
# workers of a 2-CPU cluster busy (2,000,000 messages in 8 Parquet files:
# 185,000 messages/s against 152,000), while a single large file is still
# shared by every worker.
BATCHES_PER_BLOCK = 4


class RayJudge:
    """The judging step as a callable class for ``Dataset.map_batches``.

    Use with ``batch_format="pyarrow"`` and an actor pool: Ray builds one
    instance per actor, and the constructor builds that process's engine
    (through :func:`tavrin.judging.judge_for`), so each actor builds it
    once, before its first batch. Each call returns the record columns of
    the batch's rows, in order. Pass the EngineSpec and the column names as
    ``fn_constructor_args`` / ``fn_constructor_kwargs``, never an engine.
    """

    def __init__(
        self,
        spec: EngineSpec,
        *,
        text_column: str | None = None,
        data_column: str | None = None,
        path_column: str | None = None,
        id_column: str | None = None,
        line_column: str | None = None,
    ) -> None:
        self.spec = spec
        self.options = table_columns(text_column, data_column, path_column, id_column, line_column)
        judge_for(spec)

    def __call__(self, batch: pa.Table) -> pa.Table:
        """The records of ``batch``'s rows."""
        return judge_table(self.spec, batch, **self.options)


def moderate(
    dataset: ray.data.Dataset,
    spec: EngineSpec,
    *,
    text_column: str | None = None,
    data_column: str | None = None,
    path_column: str | None = None,
    id_column: str | None = None,
    line_column: str | None = None,
    actors: int = 2,
    num_cpus: float = 0.5,
    batch_size: int | None = None,
) -> ray.data.Dataset:
    """The records of every row of ``dataset``, judged by ``actors`` Ray tasks at a time.

    Give ``text_column`` (one message per row) or ``data_column`` (a whole
    image or audio file per row); ``path_column``, ``id_column`` and
    ``line_column`` fill the records' ``path``, ``id`` and ``line``. Null,
    non-text and undecodable cells become error records.

    ``actors`` engines judge at once, as up to ``actors`` concurrent Ray
    tasks (``TaskPoolStrategy(size=actors)``), each asking Ray for
    ``num_cpus`` CPUs. Each Ray worker process builds its engine at its
    first batch and keeps it for later batches and later runs, so a run
    does not wait for engines to be built again (an actor pool would start
    new actors, and build new engines, for every run; use :class:`RayJudge`
    with ``map_batches`` for that). The default of half a CPU leaves
    room for the tasks that read the input: with a whole CPU per judging
    task and as many of them as cores, Ray Data can hold back the read step
    indefinitely. ``batch_size`` is the number of rows per call (default
    65536 texts, judged in one engine call, or 32 files). With ``actors``
    above one the input is cut into blocks of four batches first (a
    streaming repartition),
    so that an input held in a few large blocks, such as one Parquet
    file, is shared by every worker; an input smaller than one batch is
    judged by one.

    The result is lazy, like every Dataset: it is judged when consumed
    (``write_parquet``, ``iter_batches``, ``materialize``, ...).
    """
    options = table_columns(text_column, data_column, path_column, id_column, line_column)
    if actors < 1:
        raise ValueError("actors must be at least 1")
    if num_cpus <= 0:
        raise ValueError("num_cpus must be positive")
    if batch_size is None:
        batch_size = TEXT_BATCH_SIZE if text_column is not None else DATA_BATCH_SIZE
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if actors > 1:
        # Ray hands a whole block to one task: cut the input into blocks of a
        # few batches each so that every worker gets work.
        dataset = dataset.repartition(target_num_rows_per_block=BATCHES_PER_BLOCK * batch_size)
    # Tasks rather than an actor pool: Ray Data starts a new pool, and so
    # builds every engine again, for each run, which cost seconds per run;
    # Ray's worker processes outlive the run, and the engine each one builds
    # on first use stays in its per-process cache (judge_for).
    return dataset.map_batches(
        functools.partial(_judge_batch, spec=spec, options=options),
        batch_format="pyarrow",
        zero_copy_batch=True,  # the judge only reads its batch
        batch_size=batch_size,
        compute=ray.data.TaskPoolStrategy(size=actors),
        num_cpus=num_cpus,
    )


def _judge_batch(batch: pa.Table, *, spec: EngineSpec, options: dict[str, str | None]) -> pa.Table:
    """The judging step of :func:`moderate` for one batch."""
    return judge_table(spec, batch, **options)
