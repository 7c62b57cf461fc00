"""Running a scan: work units in, outcomes out, in input order.

:func:`run` is the whole orchestration: it hands the planned units
(:func:`tavrin.sources.parts.plan`) to one judge in this process
(``jobs=1``) or to a :class:`tavrin.running.pool.WorkerPool`, and yields
what comes back in input order either way, for a sink to write: the output
of ``-j 1`` and ``-j N`` is the same, byte for byte. How a unit is judged
is :func:`tavrin.running.unit.process`; how its records are rendered,
:mod:`tavrin.records.render`.
"""

from __future__ import annotations

from collections.abc import Generator, Iterable

from ..judging.judge import Judge
from ..records.render import Outcome, Renderer
from ..settings import EngineSpec
from .unit import Work, process

__all__ = ["run"]


def run(units: Iterable[Work], spec: EngineSpec, renderer: Renderer, *, jobs: int = 1, judge: Judge | None = None) -> Generator[Outcome, None, None]:
    """Outcomes of ``units`` in input order, judged here or by ``jobs`` workers.

    Input of one unit is judged here whatever ``jobs`` says: workers would
    only add their start to it.
    """
    if jobs > 1:
        import itertools

        source = iter(units)
        head = list(itertools.islice(source, 2))
        units = itertools.chain(head, source)
        if len(head) < 2:
            jobs = 1
    if jobs <= 1:
        local = judge if judge is not None else Judge(spec)
        for unit in units:
            yield process(local, unit, renderer)
        return
    from .pool import WorkerPool

    with WorkerPool(spec, renderer, workers=jobs) as pool:
        yield from pool.map(units)


