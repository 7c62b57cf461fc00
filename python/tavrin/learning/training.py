"""Learning a TVM1 model from labelled messages.

The engine scores a text by transliterating it, splitting it at ASCII
whitespace and punctuation, and taking the logistic of the mean, over the
tokens it finds in the model, of each token's component sum divided by 127;
it flags the text when that score is at least 0.5, that is when the mean is
at least 0. A token's whole effect is therefore one number, its weight
``w = sum(components) / 127``, and a text's score is ``sigmoid(mean of w over
its known tokens)``. Tokens that are not in the model do not count; tokens
that are, however neutral, pull the mean towards their weight.

Training fits exactly that rule:

1. the messages are transliterated and tokenised as the engine does it
   (vectorised over the whole corpus; :func:`engine_tokens`), and the
   engine's own tokens are checked against these on a sample;
2. a messages-by-tokens count matrix (scipy sparse) gives each message's
   summed weight ``X @ w``, and divided row by row by the number of known
   tokens its mean weight. The engine's score is the logistic of the mean;
   its verdict, mean >= 0, is the same as sum >= 0. Two logistic
   regressions with an L2 penalty are fitted (L-BFGS): of the mean, with
   the weights pulled towards a shared level (the bias: shifting every
   weight by c moves every mean by c), which is the engine's score itself;
   and of the sum plus a constant term, as a linear bag-of-words model is
   fitted, whose constant the engine cannot hold and the operating point
   replaces (step 4). The fit that reaches the better F1 on the held-out
   messages is kept;
3. which tokens enter the model is learnt: the candidates (in at least
   ``min_count`` messages) are ranked by how far the fit moves them from
   the shared level, weighted by how often they occur, the strongest
   ``vocabulary_size`` are kept, and the model is fitted again on them alone
   (the means change when tokens leave);
4. weights are quantised to whole 127ths, spread over ``dimension`` signed
   bytes; then the operating point is placed on the held-out split, on the
   quantised scores, by shifting every weight by the same whole number of
   127ths (which shifts every mean by exactly that much);
5. the file is written, loaded into a real engine, and the held-out
   messages are judged with it: those are the figures reported.

Same corpus, options and seed give the same file, byte for byte.
"""

from __future__ import annotations

import contextlib
import itertools
import math
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.optimize
import scipy.sparse
import scipy.special

from ..evaluation.labels import HARMFUL, MISSING, SAFE, LabelReader
from ..evaluation.metrics import confusion, curve
from ..model_file import MAX_TOKEN_BYTES, encode_model
from ..records.sinks import write_atomically

__all__ = ["Corpus", "TrainOptions", "TrainingError", "engine_tokens", "read_corpus", "render_summary", "train"]

BLOCK_MESSAGES = 20_000  # messages tokenised at once: bounds the code-point arrays and token lists
# The two fits tried: the logistic of each message's mean weight (the engine's
# score itself), and of its summed weight plus a constant (see the notes above).
OBJECTIVES = ("mean", "sum")


class TrainingError(ValueError):
    """A corpus or option that cannot be trained on: a message for the user."""


# ---------------------------------------------------------------- the engine's tokens

# The transliteration (see tavrin.arabizi): digit-apostrophe pairs first, then
# single digits 2-9, then ASCII letters of either case; all else unchanged.
_PAIRS = {ord("3"): 0x063A, ord("7"): 0x062E, ord("2"): 0x062E, ord("9"): 0x0636}
_SINGLE = {"5": 0x062E, "3": 0x0639, "7": 0x062D, "2": 0x0623, "8": 0x0642, "6": 0x0637, "9": 0x0635, "4": 0x0634}
_LETTERS = {
    "a": 0x0627, "b": 0x0628, "t": 0x062A, "g": 0x062C, "j": 0x062C, "h": 0x0647, "d": 0x062F, "r": 0x0631,
    "z": 0x0632, "s": 0x0633, "f": 0x0641, "q": 0x0642, "k": 0x0643, "l": 0x0644, "m": 0x0645, "n": 0x0646,
    "w": 0x0648, "y": 0x064A, "e": 0x0627, "i": 0x064A, "o": 0x0648, "u": 0x0648,
}  # fmt: skip


def _tables() -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.bool_]]:
    ascii_map = np.arange(128, dtype=np.uint32)
    for char, value in _SINGLE.items():
        ascii_map[ord(char)] = value
    for char, value in _LETTERS.items():
        ascii_map[ord(char)] = value
        ascii_map[ord(char.upper())] = value
    pair_map = np.zeros(128, dtype=np.uint32)
    for code, value in _PAIRS.items():
        pair_map[code] = value
    # The separators: ASCII whitespace and punctuation (the C and UTF-8 locales' classes).
    separator = np.zeros(128, dtype=bool)
    separator[[9, 10, 11, 12, 13, 32]] = True
    for low, high in ((0x21, 0x2F), (0x3A, 0x40), (0x5B, 0x60), (0x7B, 0x7E)):
        separator[low : high + 1] = True
    return ascii_map, pair_map, separator


_ASCII_MAP, _PAIR_MAP, _SEPARATOR = _tables()


def engine_tokens(texts: Sequence[str]) -> tuple[list[str], npt.NDArray[np.int64]]:
    """The tokens the engine's model sees in each text, and the text each belongs to.

    Works on the code points of all texts at once (joined by newlines, which
    are separators and never part of a transliteration pair), so the cost is
    a few numpy passes rather than a Python loop per message.
    """
    if not texts:
        return [], np.zeros(0, np.int64)
    joined = "\n".join(texts)
    points = np.frombuffer(joined.encode("utf-32-le", "surrogatepass"), dtype="<u4")
    lengths = np.fromiter(map(len, texts), dtype=np.int64, count=len(texts))
    starts = np.concatenate(([0], np.cumsum(lengths + 1)[:-1]))
    ascii_ = points < 128
    low = np.where(ascii_, points, 0)
    out = np.where(ascii_, _ASCII_MAP[low], points)
    pair = np.zeros(points.size, dtype=bool)
    if points.size > 1:
        pair[:-1] = (_PAIR_MAP[low[:-1]] != 0) & (points[1:] == 0x27) & ascii_[:-1]
    out[pair] = _PAIR_MAP[low[pair]]
    keep = np.ones(points.size, dtype=bool)
    keep[np.flatnonzero(pair) + 1] = False  # the apostrophe is part of the pair
    kept_before = np.cumsum(keep) - keep  # position in the transliterated text
    starts = kept_before[starts]
    out = out[keep]
    token = ~((out < 128) & _SEPARATOR[np.where(out < 128, out, 0)])
    if not token.any():
        return [], np.zeros(0, np.int64)
    prev = np.concatenate(([False], token[:-1]))
    following = np.concatenate((token[1:], [False]))
    first = np.flatnonzero(token & ~prev)
    last = np.flatnonzero(token & ~following)
    # Keep every token character plus one separator after each token, written
    # as a space, so that splitting at spaces gives exactly the tokens.
    chosen = token.copy()
    after = last + 1
    after = after[after < out.size]
    chosen[after] = True
    shown = out[chosen]
    shown[~token[chosen]] = 0x20
    tokens = shown.astype("<u4").tobytes().decode("utf-32-le", "surrogatepass").split(" ")
    if len(tokens) > first.size:
        tokens.pop()  # after the last token
    documents = np.searchsorted(starts, first, side="right") - 1
    return tokens, documents.astype(np.int64)


# ---------------------------------------------------------------- corpus


@dataclass
class Corpus:
    """Labelled messages (labels: :data:`HARMFUL` or :data:`SAFE`), in input order."""

    texts: list[str]
    labels: npt.NDArray[np.int8]
    notes: list[str] = field(default_factory=list)
    left_out: int = 0


def read_corpus(paths: Sequence[str], label_column: str, reader: LabelReader, *, text_field: str = "text", column: str = "text") -> Corpus:
    """Messages and labels read by the scan's sources (labels ride in the id column).

    Rows without a message or a usable label are left out, counted and
    noted (the first few by place).
    """
    from ..sources.files import collect, units
    from ..sources.jsonl import JsonLinesChunk, parse_json_rows
    from ..sources.parquet import ArrowChunk
    from ..sources.work import CorpusOptions, FileUnit, InputError, SkippedInput, TextChunk

    found = collect(paths)
    options = CorpusOptions(text_field=text_field, column=column, id_field=label_column, stdin_format="jsonl")
    texts: list[str] = []
    labels: list[npt.NDArray[np.int8]] = []
    notes: list[str] = [f"skipped {note}" for note in found.skipped]
    left_out = 0
    missing = unreadable = no_text = 0

    def note(where: str, why: str) -> None:
        if len(notes) < 20:
            notes.append(f"left out {where}: {why}")

    raw: list[Any]
    errors: list[Any]
    chunk_lines: list[Any]
    for unit in units(found.targets, options):
        if isinstance(unit, ArrowChunk):
            unit = unit.to_text_chunk()
        if isinstance(unit, JsonLinesChunk):
            raw, ids, errors = parse_json_rows(unit.rows, unit.text_field, unit.id_field)
            chunk_lines = list(unit.lines)
        elif isinstance(unit, TextChunk):
            raw, ids, errors, chunk_lines = list(unit.texts), unit.ids, list(unit.errors or [None] * len(unit.texts)), list(unit.lines)
        elif isinstance(unit, (InputError, FileUnit)):
            left_out += 1
            note(unit.display, getattr(unit, "reason", "not a labelled corpus (a plain file has no label column)"))
            continue
        elif isinstance(unit, SkippedInput):
            continue
        else:  # pragma: no cover - every unit type is handled above
            raise TrainingError(f"cannot train on {unit!r}")
        codes = reader.codes(ids if ids is not None else [None] * len(raw))
        decoded = [text.decode("utf-8") if isinstance(text, bytes) else text for text in raw]
        has_text = np.array([text is not None for text in decoded], dtype=bool)
        usable = has_text & (codes >= 0)
        for index in np.flatnonzero(~usable)[:20].tolist():
            where = f"{unit.path}:{chunk_lines[index]}"
            if not has_text[index]:
                note(where, errors[index] or "no text")
            else:
                note(where, "no label" if codes[index] == MISSING else f"unreadable label {ids[index]!r}")  # type: ignore[index]
        no_text += int(np.count_nonzero(~has_text))
        missing += int(np.count_nonzero(has_text & (codes == MISSING)))
        unreadable += int(np.count_nonzero(has_text & (codes < MISSING)))
        left_out += int(np.count_nonzero(~usable))
        chosen = np.flatnonzero(usable)
        texts.extend(decoded[index] for index in chosen.tolist())  # type: ignore[misc]  # usable rows have text
        labels.append(codes[chosen])
    if left_out:
        notes.append(f"left out {left_out} row(s): {no_text} without a usable message, {missing} without a label, {unreadable} with an unreadable label")
    label_array = np.concatenate(labels) if labels else np.zeros(0, np.int8)
    # A text with a lone surrogate cannot reach the engine: leave it out too.
    try:
        "\n".join(texts).encode("utf-8")
    except UnicodeEncodeError:
        good = np.fromiter((_encodable(text) for text in texts), dtype=bool, count=len(texts))
        notes.append(f"left out {int(np.count_nonzero(~good))} message(s) that are not valid Unicode text")
        texts = [text for text, ok in zip(texts, good.tolist()) if ok]
        label_array = label_array[good]
    return Corpus(texts, label_array, notes, left_out)


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


# ---------------------------------------------------------------- fitting


@dataclass(frozen=True)
class TrainOptions:
    """How a model is trained (see ``tavrin model train --help``)."""

    holdout: float = 0.2
    seed: int = 0
    vocabulary_size: int = 20000
    min_count: int = 2
    dimension: int = 8
    regularization: float = 1.0
    target_precision: float | None = None
    target_recall: float | None = None
    threshold: float = 0.5


@dataclass
class _Tokenised:
    vocabulary: list[str]  # token id -> token
    counts: scipy.sparse.csr_matrix  # messages x token ids


def _tokenise(texts: Sequence[str], index: dict[str, int] | None = None) -> _Tokenised:
    """Count matrix of the engine's tokens; with ``index``, only tokens in it."""
    vocabulary: dict[str, int] = {} if index is None else index
    grow = index is None
    data: list[npt.NDArray[np.float64]] = []
    indices: list[npt.NDArray[np.int32]] = []
    lengths: list[npt.NDArray[np.int64]] = []
    for begin in range(0, len(texts), BLOCK_MESSAGES):
        block = texts[begin : begin + BLOCK_MESSAGES]
        tokens, documents = engine_tokens(block)
        if grow:
            new = [token for token in dict.fromkeys(tokens) if token not in vocabulary]
            vocabulary.update(zip(new, itertools.count(len(vocabulary))))
            ids = np.fromiter(map(vocabulary.__getitem__, tokens), dtype=np.int64, count=len(tokens))
        else:
            ids = np.fromiter(map(vocabulary.get, tokens, itertools.repeat(-1)), dtype=np.int64, count=len(tokens))
            known = ids >= 0
            ids, documents = ids[known], documents[known]
        # One small matrix per block (repeats summed), kept as its three arrays.
        part = scipy.sparse.csr_matrix((np.ones(ids.size), (documents, ids)), shape=(len(block), max(len(vocabulary), 1)))
        part.sum_duplicates()
        data.append(part.data)
        indices.append(part.indices.astype(np.int32))
        lengths.append(np.diff(part.indptr))
    indptr = np.concatenate(([0], np.cumsum(np.concatenate(lengths)))) if lengths else np.zeros(1, np.int64)
    counts = scipy.sparse.csr_matrix(
        (
            np.concatenate(data) if data else np.zeros(0),
            np.concatenate(indices) if indices else np.zeros(0, np.int32),
            indptr,
        ),
        shape=(len(texts), len(vocabulary)),
    )
    return _Tokenised(list(vocabulary), counts)


def _means(counts: scipy.sparse.csr_matrix) -> tuple[scipy.sparse.csr_matrix, npt.NDArray[np.bool_]]:
    """Rows divided by their number of known tokens (X @ w is the mean weight)."""
    known = np.asarray(counts.sum(axis=1)).ravel()
    scale = np.divide(1.0, known, out=np.zeros_like(known), where=known > 0)
    return scipy.sparse.diags(scale) @ counts, known > 0


def _one_blas_thread() -> contextlib.AbstractContextManager[Any]:
    """The optimiser's small BLAS calls on one thread: threads cost more than
    they save at this size, and far more on a busy machine."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    limits: contextlib.AbstractContextManager[Any] = threadpool_limits(limits=1)
    return limits


def _fit(x: scipy.sparse.csr_matrix, y: npt.NDArray[np.float64], penalty: float, *, intercept: bool = False) -> npt.NDArray[np.float64]:
    """Weights and, last, one more parameter, minimising the penalised logistic loss.

    Without ``intercept`` the last parameter is the level the weights are
    pulled towards (for the mean, shifting every weight shifts the mean
    alike, so the level is the model's bias). With it, the last parameter is
    an ordinary constant term and the weights are pulled towards 0: a
    constant the engine cannot hold, which the operating point later
    replaces by a shift of every weight.
    """
    n_tokens = x.shape[1]
    xt = x.T.tocsr()

    def loss(params: npt.NDArray[np.float64]) -> tuple[float, npt.NDArray[np.float64]]:
        w, last = params[:-1], params[-1]
        z = x @ w + (last if intercept else 0.0)
        # log(1 + e^z) - y z, stably
        value = float(np.sum(np.logaddexp(0.0, z) - y * z))
        residual = scipy.special.expit(z) - y
        gap = w if intercept else w - last
        grad = np.empty_like(params)
        grad[:-1] = xt @ residual + penalty * gap
        grad[-1] = float(np.sum(residual)) if intercept else -penalty * float(np.sum(gap))
        return value + 0.5 * penalty * float(gap @ gap), grad

    # Unbounded (bounds make each L-BFGS-B step several times dearer): the
    # penalty keeps weights near the shared level, and the few that pass what
    # the file can hold are clipped when quantised.
    start = np.zeros(n_tokens + 1)
    with _one_blas_thread():
        result = scipy.optimize.minimize(loss, start, jac=True, method="L-BFGS-B", options={"maxiter": 500})
    return np.asarray(result.x, dtype=np.float64)


def _split(labels: npt.NDArray[np.int8], holdout: float, seed: int) -> npt.NDArray[np.bool_]:
    """A held-out mask with the same share of each label (seeded)."""
    rng = np.random.default_rng(seed)
    held = np.zeros(labels.size, dtype=bool)
    for value in (SAFE, HARMFUL):
        members = np.flatnonzero(labels == value)
        count = int(round(members.size * holdout))
        held[rng.permutation(members)[:count]] = True
    return held


def _quantise(weights: npt.NDArray[np.float64], dimension: int) -> npt.NDArray[np.int64]:
    """Weights as whole 127ths within what ``dimension`` signed bytes can sum to."""
    return np.clip(np.rint(weights * 127), -128 * dimension, 127 * dimension).astype(np.int64)


def _components(totals: npt.NDArray[np.int64], dimension: int) -> npt.NDArray[np.int8]:
    """Each total spread over ``dimension`` signed bytes that add up to it."""
    quotient, remainder = np.divmod(totals, dimension)
    parts = np.repeat(quotient[:, None], dimension, axis=1)
    parts += np.arange(dimension)[None, :] < remainder[:, None]
    return parts.astype(np.int8)


def _integer_scores(counts: scipy.sparse.csr_matrix, totals: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """Per message, the smallest whole shift of 127ths that stops it being flagged
    (ceil of its mean total); -inf for messages with no known token."""
    sums = np.asarray(counts @ totals.astype(np.float64)).ravel()
    known = np.asarray(counts.sum(axis=1)).ravel()
    out = np.full(sums.shape, -np.inf)
    has = known > 0
    out[has] = -np.floor(-sums[has] / known[has] + 1e-9)
    return out


def _operating_shift(counts: scipy.sparse.csr_matrix, totals: npt.NDArray[np.int64], harmful: npt.NDArray[np.bool_], options: TrainOptions) -> int:
    scores = _integer_scores(counts, totals)
    finite = np.isfinite(scores)
    dial = curve(harmful, np.where(finite, scores, -1e18))
    point = None
    if options.target_precision is not None:
        point = dial.threshold_for(precision=options.target_precision)
        if point is None:
            raise TrainingError(f"no operating point reaches held-out precision {options.target_precision:g}")
    elif options.target_recall is not None:
        point = dial.threshold_for(recall=options.target_recall)
        if point is None:
            raise TrainingError(f"no operating point reaches held-out recall {options.target_recall:g}")
    else:
        point = dial.best_f1()
    if point is None or not math.isfinite(point["threshold"]) or point["threshold"] < -1e17:
        return 0
    return int(point["threshold"])


def _engine_check(texts: Sequence[str], tokens: list[str], documents: npt.NDArray[np.int64]) -> None:
    """The engine's own tokens of a sample must be ours: otherwise training would fit the wrong text."""
    from _tavrin import TavrinEngine

    engine = TavrinEngine()
    sample = min(len(texts), 200)
    ours: list[list[bytes]] = [[] for _ in range(sample)]
    for token, document in zip(tokens, documents.tolist()):
        if document >= sample:
            break
        ours[document].append(token.encode("utf-8"))
    for index in range(sample):
        theirs = engine.semantic_tokens(texts[index])
        if theirs != ours[index]:
            raise TrainingError(f"internal error: message {index} tokenises as {ours[index]!r} here but {theirs!r} in the engine")


def train(
    corpus: Corpus,
    options: TrainOptions,
    out: str,
    *,
    validation: Corpus | None = None,
    log: Callable[[str], None] | None = None,
) -> dict[str, Any]:
    """Fit, quantise, place the operating point, write ``out`` and measure it with an engine."""
    say = log or (lambda _message: None)
    started = time.monotonic()
    if validation is None:
        held = _split(corpus.labels, options.holdout, options.seed)
        train_texts = [text for text, h in zip(corpus.texts, held.tolist()) if not h]
        held_texts = [text for text, h in zip(corpus.texts, held.tolist()) if h]
        train_labels, held_labels = corpus.labels[~held], corpus.labels[held]
    else:
        train_texts, train_labels = corpus.texts, corpus.labels
        held_texts, held_labels = validation.texts, validation.labels
    for name, labels in (("training", train_labels), ("held-out", held_labels)):
        if not np.any(labels == HARMFUL) or not np.any(labels == SAFE):
            raise TrainingError(f"the {name} messages need both harmful and safe examples ({labels.size} message(s))")
    if options.dimension < 1:
        raise TrainingError("the dimension must be at least 1")
    sample_tokens, sample_documents = engine_tokens(train_texts[:200])
    _engine_check(train_texts[:200], sample_tokens, sample_documents)

    tokenised = _tokenise(train_texts)
    counts = tokenised.counts
    say(f"{len(train_texts)} training message(s), {len(tokenised.vocabulary)} distinct token(s)")
    frequency = np.bincount(counts.indices, minlength=counts.shape[1])  # messages each token occurs in
    fits = np.array([len(token.encode("utf-8")) <= MAX_TOKEN_BYTES for token in tokenised.vocabulary], dtype=bool)
    candidates = np.flatnonzero((frequency >= options.min_count) & fits)
    if candidates.size == 0:
        raise TrainingError(f"no token occurs in at least {options.min_count} training message(s)")
    # The most frequent candidates first (ties: first seen), at most a few times the vocabulary.
    order = np.lexsort((candidates, -frequency[candidates]))
    candidates = candidates[order][: max(options.vocabulary_size * 4, options.vocabulary_size)]
    y = (train_labels == HARMFUL).astype(np.float64)
    held_all = _tokenise(held_texts, {tokenised.vocabulary[i]: n for n, i in enumerate(candidates.tolist())}).counts
    held_harmful = held_labels == HARMFUL

    def fit(objective: str, columns: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.float64], float]:
        sub = counts[:, candidates[columns]]
        x, has = _means(sub) if objective == "mean" else (sub, np.asarray(sub.sum(axis=1)).ravel() > 0)
        params = _fit(x[has], y[has], options.regularization, intercept=objective == "sum")
        return params[:-1], 0.0 if objective == "sum" else float(params[-1])

    # Both surrogates of the engine's rule are fitted and the one that does
    # better on the held-out messages is kept (see the module's notes).
    best: tuple[float, str, npt.NDArray[np.int64], npt.NDArray[np.int64]] | None = None
    for objective in OBJECTIVES:
        columns = np.arange(candidates.size)
        weights, level = fit(objective, columns)
        if candidates.size > options.vocabulary_size:
            strength = np.abs(weights - level) * np.sqrt(frequency[candidates])
            columns = np.sort(np.lexsort((columns, -strength))[: options.vocabulary_size])
            weights, level = fit(objective, columns)
        totals = _quantise(weights, options.dimension)
        scores = _integer_scores(held_all[:, columns], totals)
        point = curve(held_harmful, np.where(np.isfinite(scores), scores, -1e18)).best_f1()
        f1 = -1.0 if point is None or point["f1"] is None else point["f1"]
        say(f"{objective} fit: {columns.size} token(s), held-out F1 {f1:.3f} at its best operating point")
        if best is None or f1 > best[0]:
            best = (f1, objective, columns, totals)
    assert best is not None
    _, objective, columns, totals = best
    vocabulary = [tokenised.vocabulary[index] for index in candidates[columns].tolist()]
    held_counts = held_all[:, columns]

    # The operating point, on the held-out messages and the quantised weights.
    shift = _operating_shift(held_counts, totals, held_harmful, options)
    quantised = totals
    # Messages whose mean lands exactly on the operating point may fall either
    # side of it in the engine's single-precision sums, so the target is
    # checked with the engine itself and the point moved a step if it was missed.
    for _attempt in range(8):
        totals = np.clip(quantised - shift, -128 * options.dimension, 127 * options.dimension)
        data = _write(out, vocabulary, totals, options)
        figures = measure(out, held_texts, held_harmful)
        if options.target_precision is not None and (figures["precision"] or 0.0) < options.target_precision:
            shift += 1
        elif options.target_recall is not None and (figures["recall"] or 0.0) < options.target_recall:
            shift -= 1
        else:
            break
    else:
        what = "precision" if options.target_precision is not None else "recall"
        say(f"the held-out {what} still misses its target after moving the operating point {_attempt + 1} steps")
    fitted = time.monotonic() - started
    strongest = np.lexsort((np.arange(totals.size), -totals))[:10]
    weakest = np.lexsort((np.arange(totals.size), totals))[:10]
    return {
        "out": out,
        "bytes": len(data),
        "training_messages": len(train_texts),
        "held_out_messages": len(held_texts),
        "held_out_from": "validation corpus" if validation is not None else f"{options.holdout:g} of the corpus (seed {options.seed})",
        "distinct_tokens": len(tokenised.vocabulary),
        "candidates_min_count": int(np.count_nonzero(frequency >= options.min_count)),
        "vocabulary_size": len(vocabulary),
        "dimension": options.dimension,
        "fit": objective,
        "shift": shift / 127,
        "operating_point": (
            {"target_precision": options.target_precision}
            if options.target_precision is not None
            else {"target_recall": options.target_recall}
            if options.target_recall is not None
            else {"best_f1": True}
        ),
        "held_out": figures,
        "most_harmful": [{"token": vocabulary[i], "weight": int(totals[i]) / 127} for i in strongest.tolist() if totals[i] > 0],
        "most_innocent": [{"token": vocabulary[i], "weight": int(totals[i]) / 127} for i in weakest.tolist() if totals[i] < 0],
        "seconds": round(fitted, 3),
    }


def _write(out: str, vocabulary: list[str], totals: npt.NDArray[np.int64], options: TrainOptions) -> bytes:
    """Write the model file (under a temporary name first); returns its bytes."""
    components = _components(totals, options.dimension)
    data = encode_model(list(zip(vocabulary, components.tolist())), threshold=options.threshold, dimension=options.dimension)
    write_atomically(out, data)
    return data


def measure(model_path: str, texts: Sequence[str], harmful: npt.NDArray[np.bool_]) -> dict[str, Any]:
    """Figures of a model file judged by a real engine on labelled messages."""
    from _tavrin import TavrinEngine

    engine = TavrinEngine()
    if not engine.load_model(model_path):
        raise TrainingError(f"{model_path}: the engine could not load the model just written")
    analyze, semantic = engine.analyze_text, engine.semantic_score
    flagged = np.fromiter((not analyze(text).is_safe for text in texts), dtype=bool, count=len(texts))
    scores = np.array([semantic(text) for text in texts], dtype=np.float64)  # None (empty text) -> NaN
    scores = np.nan_to_num(scores, nan=0.0)
    counts = confusion(harmful, flagged).to_dict()
    dial = curve(harmful, scores)
    counts["average_precision"] = dial.average_precision
    counts["roc_auc"] = dial.roc_auc
    return counts


def render_summary(summary: dict[str, Any]) -> str:
    """The closing summary of ``tavrin model train``."""
    held = summary["held_out"]

    def pct(value: float | None) -> str:
        return "n/a" if value is None else f"{value * 100:.1f}%"

    def interval(name: str) -> str:
        iv = held["interval"].get(name)
        return "" if iv is None else f" [{iv[0] * 100:.1f}-{iv[1] * 100:.1f}]"

    lines = [
        f"wrote {summary['out']}: {summary['vocabulary_size']} token(s), dimension {summary['dimension']}, {summary['bytes']} bytes",
        f"trained on {summary['training_messages']} message(s) ({summary['distinct_tokens']} distinct tokens, "
        f"{summary['candidates_min_count']} in enough messages); held out {summary['held_out_messages']} ({summary['held_out_from']})",
        f"held-out figures, judged by the engine with the written file:",
        f"  precision {pct(held['precision'])}{interval('precision')}  recall {pct(held['recall'])}{interval('recall')}  "
        f"F1 {pct(held['f1'])}{interval('f1')}  accuracy {pct(held['accuracy'])}",
        f"  tp {held['tp']}  fp {held['fp']}  fn {held['fn']}  tn {held['tn']}  average precision "
        f"{'n/a' if held['average_precision'] is None else format(held['average_precision'], '.3f')}  ROC AUC "
        f"{'n/a' if held['roc_auc'] is None else format(held['roc_auc'], '.3f')}",
        "most harmful tokens:  " + ", ".join(f"{item['token']} ({item['weight']:+.2f})" for item in summary["most_harmful"]),
        "most innocent tokens: " + ", ".join(f"{item['token']} ({item['weight']:+.2f})" for item in summary["most_innocent"]),
        f"fitted in {summary['seconds']:.1f} s",
    ]
    return "\n".join(lines) + "\n"
