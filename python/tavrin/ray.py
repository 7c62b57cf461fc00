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

from .judging.judge import judge_for, judge_table, table_columns
from .settings import EngineSpec

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["RayJudge", "moderate"]

# Rows per call when the input is cut for a fixed number of workers: texts
# are cheap, whole media files are not. A batch of texts is judged in one
# engine call, so Ray's fixed cost per batch (scheduling, moving the block to
# the worker and the records back) is what a batch must outweigh.
TEXT_BATCH_SIZE = 65536
DATA_BATCH_SIZE = 32
# Batches per block when the input is cut for a fixed number of workers.
# Blocks of one batch each meant a Ray task per 65,536 messages, and Ray Data
# kept fewer of those running than there were workers; blocks of four batches
# kept both workers of a 2-CPU cluster busy, while a single large file is
# still shared by every worker.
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
    actors: int | None = None,
    num_cpus: float | None = None,
    batch_size: int | None = None,
) -> ray.data.Dataset:
    """The records of every row of ``dataset``, judged in Ray tasks.

    Give ``text_column`` (one message per row) or ``data_column`` (a whole
    image or audio file per row); ``path_column``, ``id_column`` and
    ``line_column`` fill the records' ``path``, ``id`` and ``line``. Null,
    non-text and undecodable cells become error records.

    By default (``actors=None``) texts are judged a whole block per engine
    call, in the same task that produced the block: Ray Data fuses the
    judging into the step before it, such as ``read_parquet``, so each task
    reads its part of the input and judges it where it lies, and as many
    tasks run as the cluster has CPUs. Nothing moves between processes but
    the records. An input of fewer blocks than CPUs (one large file, one
    in-memory table) keeps some CPUs idle that way: give ``actors``.

    With ``actors=N``, at most N judging tasks run at once
    (``TaskPoolStrategy(size=N)``), each asking Ray for ``num_cpus`` CPUs
    (default 0.5, which leaves room for the tasks that read the input:
    with a whole CPU per judging task and as many of them as cores, Ray Data
    can hold back the read step indefinitely), each call judging
    ``batch_size`` rows (default 65536 texts); for N above one the input is
    first cut into blocks of four batches (a streaming repartition) so that
    an input held in a few large blocks is shared by every worker. Files
    (``data_column``) are judged ``batch_size`` at a time (default 32)
    either way.

    Each Ray worker process builds its engine at its first batch and keeps
    it for later batches and later runs (:func:`tavrin.judging.judge_for`).
    The result is lazy, like every Dataset: it is judged when consumed
    (``write_parquet``, ``iter_batches``, ``materialize``, ...).
    """
    options = table_columns(text_column, data_column, path_column, id_column, line_column)
    if actors is not None and actors < 1:
        raise ValueError("actors must be at least 1")
    if num_cpus is not None and num_cpus <= 0:
        raise ValueError("num_cpus must be positive")
    if batch_size is not None and batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    judge = functools.partial(_judge_batch, spec=spec, options=options)
    if actors is None:
        return _judged_where_read(dataset, judge, texts=text_column is not None, num_cpus=num_cpus, batch_size=batch_size)
    if batch_size is None:
        batch_size = TEXT_BATCH_SIZE if text_column is not None else DATA_BATCH_SIZE
    if actors > 1:
        # Ray hands a whole block to one task: cut the input into blocks of a
        # few batches each so that every worker gets work.
        dataset = dataset.repartition(target_num_rows_per_block=BATCHES_PER_BLOCK * batch_size)
    # Tasks rather than an actor pool: Ray Data starts a new pool, and so
    # builds every engine again, for each run, which cost seconds per run;
    # Ray's worker processes outlive the run, and the engine each one builds
    # on first use stays in its per-process cache (judge_for).
    return dataset.map_batches(
        judge,
        batch_format="pyarrow",
        zero_copy_batch=True,  # the judge only reads its batch
        batch_size=batch_size,
        compute=ray.data.TaskPoolStrategy(size=actors),
        num_cpus=0.5 if num_cpus is None else num_cpus,
    )


def _judged_where_read(
    dataset: ray.data.Dataset, judge: functools.partial[pa.Table], *, texts: bool, num_cpus: float | None, batch_size: int | None
) -> ray.data.Dataset:
    """The judging step with nothing that keeps Ray Data from fusing it into the step before.

    Ray Data fuses two task steps only when they ask for the same resources
    and concurrency and the later one sets no minimum batch: so no compute
    strategy, Ray's default CPU request, and whole blocks of texts. Fused
    with the read, the blocks of messages never go through Ray's object
    store (bench/RESULTS.md, "Ray: judging fused into the read").
    """
    if batch_size is None and not texts:
        batch_size = DATA_BATCH_SIZE
    return dataset.map_batches(judge, batch_format="pyarrow", zero_copy_batch=True, batch_size=batch_size, num_cpus=num_cpus)


def _judge_batch(batch: pa.Table, *, spec: EngineSpec, options: dict[str, str | None]) -> pa.Table:
    """The judging step of :func:`moderate` for one batch."""
    return judge_table(spec, batch, **options)
