"""Judging a labelled corpus through the scan pipeline and gathering the figures.

The corpus is read and judged exactly as ``tavrin scan`` does it (sources,
:func:`tavrin.pipeline.run`, ``-j`` workers), with two differences:

- the label travels in each record's ``id`` (the label column is read as the
  id column), so every label stays with its item through the workers;
- the records are rendered by :class:`EvalRenderer`, in the process that
  judged them, into a compact payload of what evaluation needs: per record
  the label, the verdict and the raw risk score (the model's score also for
  texts it did not flag), and the place and an excerpt of every misjudged
  item. Only that payload travels back from the workers.

Media come through a manifest (CSV or Parquet of ``path`` and a label):
each listed file is one work unit, and the label of its row goes with it.

Outcomes arrive in input order whatever ``jobs`` is, and everything gathered
is kept in that order, so the figures do not depend on the number of workers.
"""

from __future__ import annotations

import contextlib
import json
import os
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..judging.judge import excerpt, judge_for
from ..records.batch import MEDIA, RecordBatch
from ..records.render import Outcome, Renderer
from ..running.scan import run
from ..settings import EngineSpec
from ..sources.files import Unit
from ..sources.work import FileUnit, InputError
from .labels import HARMFUL, MISSING, SAFE, UNREADABLE, LabelReader

__all__ = ["EvalRenderer", "Gathered", "ManifestError", "gather", "read_manifest"]

EXCERPT_CHARS = 80
NOTED_LOCATIONS = 20  # unlabelled items listed by place; the rest are counted
LABEL_VALUES = 50  # distinct raw label values a batch counts for the page (the commonest)


# ---------------------------------------------------------------- in the judging process


@dataclass(frozen=True)
class EvalRenderer(Renderer):
    """Renders a judged batch as the compact payload evaluation gathers.

    Only this payload travels back from a worker (not the record columns):
    a line of JSON, then the per-record arrays as raw bytes (see
    :func:`_payload` and :func:`read_payload`). Per record: the label's
    code, whether it was judged and flagged, the medium, the violation, and
    the risk score to use as a dial: the report's ``risk_score``, except for
    texts the model judged safe, which get the model's own score (reports of
    safe texts carry 0). Besides, the place and an excerpt of every record
    that contradicts its label and of every media record (whose label may
    come from a manifest), and the place of the first few records that have
    no usable label or could not be judged.

    With ``report`` on, each of those records also says why it was judged as
    it was (:func:`_why`), and the batch counts its raw label values and its
    rows per place, for the page that explains the figures.
    """

    format: str = "eval"
    spec: EngineSpec | None = None
    labels: LabelReader = LabelReader()
    report: bool = False

    def render(self, batch: RecordBatch) -> str:
        columns = batch.columns
        details = batch.detail
        scores: list[float | None] = list(columns["risk_score"])
        is_safe, mediums = columns["is_safe"], columns["medium"]
        if self.spec is not None and self.spec.model_data is not None:
            # The judging process's own engine (see judge_for) gives raw scores.
            semantic = judge_for(self.spec).engine.semantic_score
            for index, (safe, medium) in enumerate(zip(is_safe, mediums)):
                if safe is True and medium == "text":  # the judging loop's own cost, once more
                    raw = semantic(details[index])
                    scores[index] = 0.0 if raw is None else raw
        codes = self.labels.codes(columns["id"])
        safe = np.array(is_safe, dtype=object)
        judged = safe != None  # noqa: E711
        flagged = safe == False  # noqa: E712
        text = np.array(mediums, dtype=object) == "text"
        wrong = ((codes == HARMFUL) & (safe == True)) | ((codes == SAFE) & flagged)  # noqa: E712
        names = sorted(value for value in set(columns["violation_type"]) if value is not None)
        table: dict[str | None, int] = {name: number for number, name in enumerate(names)}
        table[None] = -1
        arrays = (
            np.array(scores, dtype=np.float64),  # None (errors) becomes NaN
            codes,
            (judged.astype(np.uint8) | (flagged.astype(np.uint8) << 1)),
            np.fromiter(map(_MEDIUM_INDEX.__getitem__, mediums), dtype=np.int8, count=len(mediums)),
            np.fromiter(map(table.__getitem__, columns["violation_type"]), dtype=np.int16, count=len(mediums)),
        )
        listed = np.flatnonzero(wrong | ~text)
        unlabelled = np.flatnonzero((codes < 0) & text)[:NOTED_LOCATIONS]
        failed = np.flatnonzero(~judged & text)[:NOTED_LOCATIONS]
        rows = []
        explained = set(listed.tolist()) if self.report else set()
        for index in np.unique(np.concatenate((listed, unlabelled, failed))).tolist():
            detail = details[index]
            if isinstance(detail, bytes):
                detail = detail.decode("utf-8", "replace")
            shown = excerpt(detail, EXCERPT_CHARS) if text[index] and judged[index] else detail
            row = [index, columns["path"][index], columns["line"][index], mediums[index], columns["matched_pattern"][index],
                   columns["id"][index], columns["error"][index], shown]  # fmt: skip
            if index in explained and judged[index]:
                row.append(_why(self.spec, batch, index, detail))
            rows.append(row)
        unreadable = np.flatnonzero(codes == UNREADABLE).tolist()
        header: dict[str, Any] = {
            "violations": names,
            "rows": rows,
            "unreadable": Counter(str(columns["id"][index]) for index in unreadable) if unreadable else {},
        }
        if self.report:
            values = Counter(columns["id"])  # counted in C, not row by row in Python
            values.pop(None, None)
            header["label_values"] = dict(values.most_common(LABEL_VALUES))
            header["places"] = Counter(columns["path"])
        return _payload(header, arrays)


MESSAGE_CHARS = 4000  # of a misjudged message carried for the page; its matches are all kept


def _why(spec: EngineSpec | None, batch: RecordBatch, index: int, detail: str) -> dict[str, Any]:
    """What the engine found in one judged record, for the page.

    A text: the message and, when a keyword flagged it, every match the
    policy counts (keyword, code-point span, the words met). An image: its
    skin share and what OCR read (text, keyword, box). Audio: tempo, whether
    it was corrupted, and the music detector's probability when it is on.
    """
    columns = batch.columns
    medium = columns["medium"][index]
    if medium == "text":
        why: dict[str, Any] = {"message": detail[:MESSAGE_CHARS], "length": len(detail)}
        if spec is not None and columns["violation_type"][index] == "PROFANITY_EXACT":
            from ..records.explain import text_matches

            why["matches"] = text_matches(judge_for(spec).engine, detail)
        return why
    if medium == "image":
        return {"skin": columns["skin_percentage"][index], "ocr": batch.ocr.get(index)}
    if medium == "audio":
        return {"bpm": columns["bpm"][index], "corrupted": columns["corrupted"][index], "music": batch.music.get(index)}
    return {}


_ARRAY_TYPES = (np.float64, np.int8, np.uint8, np.int8, np.int16)


def _payload(header: dict[str, Any], arrays: tuple[npt.NDArray[Any], ...]) -> str:
    # Raw bytes carried as latin-1 text: one character per byte, no escaping.
    blob = b"".join(np.ascontiguousarray(array, dtype=kind).tobytes() for array, kind in zip(arrays, _ARRAY_TYPES))
    return json.dumps(header, separators=(",", ":")) + "\n" + blob.decode("latin-1")


def read_payload(text: str | bytes, count: int) -> tuple[dict[str, Any], list[npt.NDArray[Any]]]:
    """The header and the per-record arrays of one rendered batch of ``count`` records."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    head, _, body = text.partition("\n")
    blob = body.encode("latin-1")
    arrays, offset = [], 0
    for kind in _ARRAY_TYPES:
        size = np.dtype(kind).itemsize * count
        arrays.append(np.frombuffer(blob, dtype=kind, count=count, offset=offset))
        offset += size
    return json.loads(head), arrays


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
            from ..sources.cells import id_strings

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
    why: dict[str, Any] | None = None  # what the engine found (see _why), with a report only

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
    # With a report: how often each raw label value occurs, and rows per place.
    label_values: dict[str | None, int] = field(default_factory=dict)
    places: dict[str | None, int] = field(default_factory=dict)

    @property
    def items(self) -> int:
        return int(self.label.size)


class _Gatherer:
    def __init__(self) -> None:
        self.parts: dict[str, list[Any]] = {name: [] for name in ("label", "judged", "flagged", "score", "medium", "violation")}
        self.violations: dict[str, int] = {}
        self.examples: dict[int, Example] = {}
        self.unlabelled: list[str] = []
        self.unreadable: Counter[str] = Counter()
        self.errors: list[tuple[str, str]] = []
        self.error_count = 0
        self.skipped: list[str] = []
        self.files = 0
        self.offset = 0
        self.label_values: Counter[str | None] = Counter()
        self.places: Counter[str | None] = Counter()

    def add(self, outcome: Outcome, reader: LabelReader, raw_labels: list[str | None] | None = None) -> None:
        n = outcome.items
        header, (score, codes, bits, medium, violation) = read_payload(outcome.text, n)
        if raw_labels is not None:  # labels from a manifest, not from the records
            codes = reader.codes(raw_labels)
        judged = (bits & 1).astype(bool)
        flagged = (bits & 2).astype(bool)
        table = self.violations
        names: list[str] = header["violations"]
        for name in names:
            table.setdefault(name, len(table))
        if names:  # this batch's violation numbers as the run's
            mapping = np.array([table[name] for name in names] + [-1], dtype=np.int32)
            violation = mapping[violation.astype(np.int32)]  # -1 (none) picks the last entry
        else:
            violation = np.full(n, -1, dtype=np.int32)
        for name, values in zip(self.parts, (codes, judged, flagged, score, medium, violation)):
            self.parts[name].append(values)
        self.files += outcome.files
        self.skipped.extend(outcome.skipped)
        self.error_count += int(np.count_nonzero(~judged))
        if raw_labels is None:
            self.unreadable.update(header["unreadable"])
        else:
            self.unreadable.update(Counter(str(raw_labels[i]) for i in np.flatnonzero(codes == UNREADABLE).tolist()))
        if "label_values" in header:
            if raw_labels is None:
                self.label_values.update(header["label_values"])
            else:
                counted = Counter(raw_labels)
                counted.pop(None, None)
                self.label_values.update(counted)
            self.places.update(header["places"])
        for index, path, line, shown_medium, pattern, label, error, shown, *why in header["rows"]:
            where = _where(path, line)
            code = codes[index]
            if code < 0 and len(self.unlabelled) < NOTED_LOCATIONS:
                raw = label if raw_labels is None else raw_labels[index]
                self.unlabelled.append(f"{where}: " + ("no label" if code == MISSING else f"unreadable label {raw!r}"))
            if not judged[index]:
                if len(self.errors) < NOTED_LOCATIONS:
                    self.errors.append((where, error))
                continue
            if (code == HARMFUL and not flagged[index]) or (code == SAFE and flagged[index]):
                number = int(violation[index])
                self.examples[self.offset + index] = Example(
                    self.offset + index,
                    path,
                    line,
                    shown_medium,
                    float(score[index]),
                    list(table)[number] if number >= 0 else "NONE",
                    pattern,
                    shown,
                    why[0] if why else None,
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
            violations=list(self.violations),
            examples=self.examples,
            unlabelled=self.unlabelled,
            unreadable_values=dict(self.unreadable),
            errors=self.errors,
            error_count=self.error_count,
            skipped=self.skipped,
            files=self.files,
            label_values=dict(self.label_values),
            places=dict(self.places),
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
    report: bool = False,
) -> Gathered:
    """Judge the units with ``spec`` and gather item-level results in input order.

    ``unit_label`` is called once per outcome, in input order: it returns the
    raw label for every record of that unit (media listed in a manifest), or
    :data:`USE_RECORD_ID` when each record's ``id`` is its label (corpora).
    ``report`` gathers what the page needs besides the figures (see
    :class:`EvalRenderer`).
    """
    renderer = EvalRenderer(spec=spec, labels=reader, report=report)
    gatherer = _Gatherer()
    outcomes = run(make_units(), spec, renderer, jobs=jobs)
    with contextlib.closing(outcomes):
        for outcome in outcomes:
            label = USE_RECORD_ID if unit_label is None else unit_label()
            raw = None
            if label is not USE_RECORD_ID:
                raw = [label] * outcome.items
            gatherer.add(outcome, reader, raw)  # type: ignore[arg-type]
            if on_outcome is not None:
                on_outcome(outcome)
    return gatherer.finish()


__all__ += ["USE_RECORD_ID", "Example", "Manifest", "manifest_units", "MISSING"]
