"""Judging a labelled corpus through the scan pipeline and gathering the figures.

The corpus is read and judged exactly as ``tavrin scan`` does it (sources,
:func:`tavrin.pipeline.run`, ``-j`` workers), with two differences:

- the label travels in each record's ``id`` (the label column is read as the
  id column), so every label stays with its item through the workers;
- the records are rendered by :class:`EvalRenderer`, in the process that
  judged them, into what evaluation needs beyond the record: the raw risk
  score (the model's score also for texts it did not flag) and a short
  excerpt of every misjudged item.

Media come through a manifest (CSV or Parquet of ``path`` and a label):
each listed file is one work unit, and the label of its row goes with it.

Outcomes arrive in input order whatever ``jobs`` is, and everything gathered
is kept in that order, so the figures do not depend on the number of workers.
"""

from __future__ import annotations

import contextlib
import json
import os
import threading
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..judging import excerpt
from ..pipeline import MEDIA, Outcome, Renderer, run
from ..records import RecordBatch
from ..settings import EngineSpec
from ..sources import FileUnit, InputError, Unit
from .labels import HARMFUL, MISSING, SAFE, UNREADABLE, LabelReader

__all__ = ["EvalRenderer", "Gathered", "ManifestError", "gather", "read_manifest"]

EXCERPT_CHARS = 80
NOTED_LOCATIONS = 20  # unlabelled items listed by place; the rest are counted


# ---------------------------------------------------------------- in the judging process

_engines_lock = threading.Lock()
_engines: dict[EngineSpec, Any] = {}


def _engine(spec: EngineSpec) -> Any:
    # The renderer's own engine for raw scores, built once per process.
    with _engines_lock:
        engine = _engines.get(spec)
        if engine is None:
            _engines.clear()
            engine = _engines[spec] = spec.build()
        return engine


@dataclass(frozen=True)
class EvalRenderer(Renderer):
    """Renders a judged batch as one JSON object for evaluation.

    ``score``: per record, the risk score to use as a dial: the report's
    ``risk_score``, except for texts the model judged safe, which get the
    model's own score (reports of safe texts carry 0). ``excerpt``: pairs of
    record index and excerpt for every record that contradicts its label, and
    every media record (whose label may come from a manifest).
    """

    format: str = "eval"
    keep_records: bool = True
    spec: EngineSpec | None = None
    labels: LabelReader = LabelReader()

    def render(self, batch: RecordBatch) -> str:
        columns = batch.columns
        details = batch.detail
        scores: list[float | None] = list(columns["risk_score"])
        is_safe, mediums = columns["is_safe"], columns["medium"]
        if self.spec is not None and self.spec.model_data is not None:
            semantic = _engine(self.spec).semantic_score
            for index, (safe, medium) in enumerate(zip(is_safe, mediums)):
                if safe is True and medium == "text":  # the judging loop's own cost, once more
                    raw = semantic(details[index])
                    scores[index] = 0.0 if raw is None else raw
        codes = self.labels.codes(columns["id"])
        safe = np.array(is_safe, dtype=object)
        text = np.array(mediums, dtype=object) == "text"
        wrong = ((codes == HARMFUL) & (safe == True)) | ((codes == SAFE) & (safe == False))  # noqa: E712
        media = ~text & (safe != None)  # noqa: E711
        excerpts: list[tuple[int, str]] = []
        for index in np.flatnonzero((wrong & text) | media).tolist():
            detail = details[index]
            if isinstance(detail, bytes):
                detail = detail.decode("utf-8", "replace")
            excerpts.append((index, excerpt(detail, EXCERPT_CHARS) if text[index] else detail))
        return json.dumps({"score": scores, "excerpt": excerpts}, separators=(",", ":"))


# ---------------------------------------------------------------- manifests


class ManifestError(ValueError):
    """A manifest that cannot be used (missing columns, unreadable file)."""


@dataclass(frozen=True)
class Manifest:
    """Media files and their raw labels, in the manifest's order."""

    display: str
    paths: list[str]  # as the filesystem knows them
    shown: list[str]  # as written in the manifest
    labels: list[str | None]


def read_manifest(path: str, label_column: str, path_column: str = "path") -> Manifest:
    """A CSV/TSV or Parquet manifest; relative paths are relative to its folder."""
    lower = path.lower()
    try:
        if lower.endswith(".parquet"):
            try:
                import pyarrow.parquet as pq
            except ImportError:
                raise ManifestError(f"{path}: reading Parquet needs pyarrow: pip install 'tavrin[parquet]'") from None
            table = pq.read_table(path)
            names = table.column_names
            for name in (path_column, label_column):
                if name not in names:
                    raise ManifestError(f"{path}: no column {name!r} (columns: {', '.join(names)})")
            from ..sources import id_strings

            raw_paths = table.column(path_column).to_pylist()
            labels = id_strings(table.column(label_column).combine_chunks())
        else:
            import csv

            with open(path, newline="", encoding="utf-8-sig") as handle:
                reader = csv.reader(handle, delimiter="\t" if lower.endswith(".tsv") else ",")
                header = next(reader, None)
                if header is None:
                    raise ManifestError(f"{path}: empty manifest")
                for name in (path_column, label_column):
                    if name not in header:
                        raise ManifestError(f"{path}: no column {name!r} (columns: {', '.join(header)})")
                p, lab = header.index(path_column), header.index(label_column)
                rows = list(reader)
            raw_paths = [row[p] if p < len(row) else None for row in rows]
            labels = [row[lab] if lab < len(row) else None for row in rows]
    except OSError as error:
        raise ManifestError(f"{path}: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise ManifestError(f"{path}: not UTF-8 text") from None
    except ManifestError:
        raise
    except Exception as error:  # pyarrow's own errors for a damaged file
        raise ManifestError(f"{path}: {error}") from None
    base = os.path.dirname(path)
    shown = ["" if value is None else str(value) for value in raw_paths]
    paths = [value if os.path.isabs(value) else os.path.join(base, value) for value in shown]
    return Manifest(path, paths, shown, labels)


def manifest_units(manifest: Manifest) -> Iterator[Unit]:
    """One unit per manifest row, in order (a row without a path is an error record)."""
    for path, shown in zip(manifest.paths, manifest.shown):
        if not shown:
            yield InputError(f"{manifest.display}", "manifest row without a path")
        else:
            yield FileUnit(path, shown, True)


# ---------------------------------------------------------------- gathering


@dataclass
class Example:
    """One misjudged item, for the lists and the comparison."""

    index: int
    path: str | None
    line: int | None
    medium: str
    score: float
    violation: str
    pattern: str
    excerpt: str

    def to_dict(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "line": self.line,
            "medium": self.medium,
            "score": self.score,
            "violation_type": self.violation,
            "matched_pattern": self.pattern,
            "excerpt": self.excerpt,
        }


@dataclass
class Gathered:
    """Everything one setting produced over the corpus, item by item in input order.

    ``label`` holds :mod:`labels` codes (harmful, safe, missing,
    unreadable); ``judged`` is false for items that could not be judged
    (their record is an error); ``medium`` indexes :data:`tavrin.pipeline.MEDIA`
    (-1 unknown); ``violation`` indexes ``violations``.
    """

    label: npt.NDArray[np.int8]
    judged: npt.NDArray[np.bool_]
    flagged: npt.NDArray[np.bool_]
    score: npt.NDArray[np.float64]
    medium: npt.NDArray[np.int8]
    violation: npt.NDArray[np.int32]
    violations: list[str]
    examples: dict[int, Example]
    unlabelled: list[str] = field(default_factory=list)  # "WHERE: raw value" of the first few
    unreadable_values: dict[str, int] = field(default_factory=dict)
    errors: list[tuple[str, str]] = field(default_factory=list)  # (where, reason) of the first few
    error_count: int = 0
    skipped: list[str] = field(default_factory=list)
    files: int = 0

    @property
    def items(self) -> int:
        return int(self.label.size)


class _Gatherer:
    def __init__(self) -> None:
        self.parts: dict[str, list[Any]] = {name: [] for name in ("label", "judged", "flagged", "score", "medium", "violation")}
        self.violations: dict[str | None, int] = {}
        self.examples: dict[int, Example] = {}
        self.unlabelled: list[str] = []
        self.unreadable: Counter[str] = Counter()
        self.errors: list[tuple[str, str]] = []
        self.error_count = 0
        self.skipped: list[str] = []
        self.files = 0
        self.offset = 0

    def add(self, outcome: Outcome, reader: LabelReader, raw_labels: list[str | None] | None = None) -> None:
        batch = outcome.records
        assert batch is not None
        columns = batch.columns
        n = len(batch)
        rendered: dict[str, Any] = json.loads(outcome.text) if outcome.text else {"score": [None] * n, "excerpt": []}
        labels_raw = columns["id"] if raw_labels is None else raw_labels
        codes = reader.codes(labels_raw)
        errors = columns["error"]
        judged = np.array(errors, dtype=object) == None  # noqa: E711
        flagged = np.array(columns["is_safe"], dtype=object) == False  # noqa: E712
        score = np.array(rendered["score"], dtype=np.float64)  # None (errors) becomes NaN
        medium = np.fromiter(map(_MEDIUM_INDEX.__getitem__, columns["medium"]), dtype=np.int8, count=n)
        table = self.violations
        for value in set(columns["violation_type"]) - table.keys():
            table[value] = -1 if value is None else len(table) - (None in table)
        violation = np.fromiter(map(table.__getitem__, columns["violation_type"]), dtype=np.int32, count=n)
        for name, values in zip(self.parts, (codes, judged, flagged, score, medium, violation)):
            self.parts[name].append(values)
        self.files += outcome.files
        self.skipped.extend(outcome.skipped)
        paths, lines = columns["path"], columns["line"]
        # Items without a usable label (judged or not) are listed by place.
        room = max(0, NOTED_LOCATIONS - len(self.unlabelled))
        for index in np.flatnonzero(codes < 0)[:room].tolist():
            raw = labels_raw[index]
            what = "no label" if codes[index] == MISSING else f"unreadable label {raw!r}"
            self.unlabelled.append(f"{_where(paths[index], lines[index])}: {what}")
        unreadable = np.flatnonzero(codes == UNREADABLE).tolist()
        if unreadable:
            self.unreadable.update(Counter(str(labels_raw[index]) for index in unreadable))
        not_judged = np.flatnonzero(~judged)
        self.error_count += int(not_judged.size)
        for index in not_judged[: max(0, NOTED_LOCATIONS - len(self.errors))].tolist():
            self.errors.append((_where(paths[index], lines[index]), errors[index]))
        excerpts: list[tuple[int, str]] = rendered["excerpt"]
        for index, text in excerpts:
            code = codes[index]
            is_flagged = bool(flagged[index])
            if not ((code == HARMFUL and not is_flagged) or (code == SAFE and is_flagged)):
                continue
            self.examples[self.offset + index] = Example(
                self.offset + index,
                paths[index],
                lines[index],
                columns["medium"][index],
                float(score[index]),
                columns["violation_type"][index],
                columns["matched_pattern"][index],
                text,
            )
        self.offset += n

    def finish(self) -> Gathered:
        def joined(name: str, dtype: Any) -> Any:
            parts = self.parts[name]
            return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)

        return Gathered(
            label=joined("label", np.int8),
            judged=joined("judged", bool),
            flagged=joined("flagged", bool),
            score=joined("score", np.float64),
            medium=joined("medium", np.int8),
            violation=joined("violation", np.int32),
            violations=[name for name in self.violations if name is not None],
            examples=self.examples,
            unlabelled=self.unlabelled,
            unreadable_values=dict(self.unreadable),
            errors=self.errors,
            error_count=self.error_count,
            skipped=self.skipped,
            files=self.files,
        )


_MEDIUM_INDEX: dict[str | None, int] = {**{name: i for i, name in enumerate(MEDIA)}, None: -1}


def _where(path: str | None, line: int | None) -> str:
    shown = "-" if path is None else path
    return shown if line is None else f"{shown}:{line}"


USE_RECORD_ID = object()  # a unit whose records carry their labels in ``id``


def gather(
    make_units: Callable[[], Iterable[Unit]],
    spec: EngineSpec,
    reader: LabelReader,
    *,
    jobs: int = 1,
    unit_label: Callable[[], object] | None = None,
    on_outcome: Callable[[Outcome], None] | None = None,
) -> Gathered:
    """Judge the units with ``spec`` and gather item-level results in input order.

    ``unit_label`` is called once per outcome, in input order: it returns the
    raw label for every record of that unit (media listed in a manifest), or
    :data:`USE_RECORD_ID` when each record's ``id`` is its label (corpora).
    """
    renderer = EvalRenderer(spec=spec, labels=reader)
    gatherer = _Gatherer()
    outcomes = run(make_units(), spec, renderer, jobs=jobs)
    with contextlib.closing(outcomes):
        for outcome in outcomes:
            label = USE_RECORD_ID if unit_label is None else unit_label()
            raw = None
            if label is not USE_RECORD_ID and outcome.records is not None:
                raw = [label] * len(outcome.records)
            gatherer.add(outcome, reader, raw)  # type: ignore[arg-type]
            if on_outcome is not None:
                on_outcome(outcome)
    return gatherer.finish()


__all__ += ["USE_RECORD_ID", "Example", "Manifest", "manifest_units", "MISSING"]
