"""How good a policy is: verdicts on a labelled corpus against its labels.

:func:`evaluate` judges a labelled corpus with one or more engine settings
through the scan pipeline and returns every figure as one JSON-ready dict:
the first setting's figures at the top (``overall``, ``by_medium``,
``by_code``, ``risk``, the false positives and negatives), each further
setting under ``compare`` with what it ``changes`` against the first.
:mod:`.summary` renders it for a terminal, :mod:`.html` as a page.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import Any

from ..records.render import Outcome
from ..settings import EngineSpec
from ..sources.files import Unit
from .labels import LabelReader
from .run import Gathered, gather
from .summary import changes, figures, unlabelled

__all__ = ["LabelReader", "evaluate"]


def evaluate(
    settings: Sequence[tuple[str, EngineSpec]],
    make_units: Callable[[], Iterable[Unit]],
    reader: LabelReader,
    *,
    jobs: int = 1,
    unit_label: Callable[[], object] | None = None,
    target_precision: float | None = None,
    target_recall: float | None = None,
    examples: int = 20,
    on_outcome: Callable[[int, Outcome], None] | None = None,
    report: bool = False,
    sources: Sequence[str] = (),
) -> dict[str, Any]:
    """Judge the corpus once per setting (name, EngineSpec) and gather the figures.

    ``make_units`` gives the corpus's work units afresh for every setting;
    ``unit_label`` says where each unit's labels are (see :func:`run.gather`).
    ``on_outcome(setting_number, outcome)`` is called as results arrive
    (for progress).

    With ``report`` the result also holds, under ``"report"``, what the page
    shows besides the figures (:func:`reasons.explain`: each setting's
    options, the corpus, ``sources`` named as given, and why each listed
    item was misjudged); every other member is the same either way.
    """
    if not settings:
        raise ValueError("no settings to evaluate")
    gathered: list[Gathered] = []
    for number, (_, spec) in enumerate(settings):
        callback = None if on_outcome is None else (lambda outcome, number=number: on_outcome(number, outcome))
        gathered.append(gather(make_units, spec, reader, jobs=jobs, unit_label=unit_label, on_outcome=callback, report=report))
    def block(g: Gathered, name: str) -> dict[str, Any]:
        return figures(g, name=name, target_precision=target_precision, target_recall=target_recall, examples=examples)

    result = block(gathered[0], settings[0][0])
    result["labels"] = reader.describe()
    result["left_out"] = unlabelled(gathered[0])
    result["settings"] = [{"name": name, **spec.describe()} for name, spec in settings]
    result["compare"] = []
    for (name, _), other in zip(settings[1:], gathered[1:]):
        compared = block(other, name)
        compared["changes"] = changes(gathered[0], other, examples=examples)
        result["compare"].append(compared)
    if report:
        from .reasons import explain

        result["report"] = explain(settings, gathered, sources=sources, examples=examples)
    return result
