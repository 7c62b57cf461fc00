"""Agreement between verdicts and labels, with how far a sample can be trusted.

Everything here works on whole numpy arrays: a boolean ``harmful`` per item
(the label), a boolean ``flagged`` per item (the verdict) and a ``score`` per
item (the risk score, the dial the verdict is cut from).

Confidence intervals are Wilson score intervals for proportions (precision,
recall, accuracy), which stay inside [0, 1] and behave on small samples and
on 0 or 100 %; F1 is not a proportion, so its interval comes from a
parametric bootstrap of the confusion counts with a fixed seed (the same
counts always give the same interval).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = [
    "Confusion",
    "Curve",
    "confusion",
    "curve",
    "f1_interval",
    "wilson",
]

Z95 = 1.959963984540054  # two-sided 95 %
BOOTSTRAP_DRAWS = 2000
BOOTSTRAP_SEED = 20240917


def wilson(successes: int, total: int, z: float = Z95) -> tuple[float, float] | None:
    """Wilson score interval of a proportion; None when ``total`` is 0."""
    if total <= 0:
        return None
    p = successes / total
    z2 = z * z
    centre = (p + z2 / (2 * total)) / (1 + z2 / total)
    half = z * math.sqrt(p * (1 - p) / total + z2 / (4 * total * total)) / (1 + z2 / total)
    return (max(0.0, centre - half), min(1.0, centre + half))


def _ratio(num: int, den: int) -> float | None:
    return num / den if den else None


def _f1(tp: npt.NDArray[Any], fp: npt.NDArray[Any], fn: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    den = 2 * tp + fp + fn
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, 2 * tp / np.maximum(den, 1), np.nan)


def f1_interval(tp: int, fp: int, fn: int, tn: int) -> tuple[float, float] | None:
    """95 % interval of F1 by resampling the four counts (multinomial), seeded."""
    n = tp + fp + fn + tn
    if n == 0 or 2 * tp + fp + fn == 0:
        return None
    rng = np.random.default_rng(BOOTSTRAP_SEED)
    draws = rng.multinomial(n, np.array([tp, fp, fn, tn], dtype=np.float64) / n, size=BOOTSTRAP_DRAWS)
    f1 = _f1(draws[:, 0], draws[:, 1], draws[:, 2])
    f1 = f1[~np.isnan(f1)]
    if f1.size == 0:
        return None
    low, high = np.quantile(f1, [0.025, 0.975])
    return (float(low), float(high))


@dataclass(frozen=True)
class Confusion:
    """The four counts and the figures derived from them."""

    tp: int
    fp: int
    fn: int
    tn: int

    @property
    def total(self) -> int:
        return self.tp + self.fp + self.fn + self.tn

    @property
    def precision(self) -> float | None:
        return _ratio(self.tp, self.tp + self.fp)

    @property
    def recall(self) -> float | None:
        return _ratio(self.tp, self.tp + self.fn)

    @property
    def f1(self) -> float | None:
        return _ratio(2 * self.tp, 2 * self.tp + self.fp + self.fn)

    @property
    def accuracy(self) -> float | None:
        return _ratio(self.tp + self.tn, self.total)

    @property
    def false_positive_rate(self) -> float | None:
        return _ratio(self.fp, self.fp + self.tn)

    def to_dict(self) -> dict[str, Any]:
        """Counts, figures (None where undefined) and their 95 % intervals."""
        return {
            "items": self.total,
            "harmful": self.tp + self.fn,
            "safe": self.fp + self.tn,
            "flagged": self.tp + self.fp,
            "tp": self.tp,
            "fp": self.fp,
            "fn": self.fn,
            "tn": self.tn,
            "precision": self.precision,
            "recall": self.recall,
            "f1": self.f1,
            "accuracy": self.accuracy,
            "false_positive_rate": self.false_positive_rate,
            "interval": {
                "level": 0.95,
                "precision": wilson(self.tp, self.tp + self.fp),
                "recall": wilson(self.tp, self.tp + self.fn),
                "accuracy": wilson(self.tp + self.tn, self.total),
                "false_positive_rate": wilson(self.fp, self.fp + self.tn),
                "f1": f1_interval(self.tp, self.fp, self.fn, self.tn),
            },
        }


def confusion(harmful: npt.NDArray[np.bool_], flagged: npt.NDArray[np.bool_]) -> Confusion:
    """The confusion counts of verdicts against labels."""
    harmful = np.asarray(harmful, dtype=bool)
    flagged = np.asarray(flagged, dtype=bool)
    tp = int(np.count_nonzero(harmful & flagged))
    fp = int(np.count_nonzero(~harmful & flagged))
    fn = int(np.count_nonzero(harmful & ~flagged))
    return Confusion(tp, fp, fn, int(harmful.size) - tp - fp - fn)


@dataclass(frozen=True)
class Curve:
    """Precision and recall at every distinct threshold, highest first.

    Flagging "score >= thresholds[k]" gives ``tp[k]`` true and ``fp[k]``
    false positives. ``average_precision`` is the step-wise area under the
    precision-recall curve (sum over thresholds of the recall gained times
    the precision there); ``roc_auc`` the trapezoidal area under the ROC
    curve, which is the chance that a random harmful item outscores a random
    safe one (ties count half).
    """

    thresholds: npt.NDArray[np.float64]
    tp: npt.NDArray[np.int64]
    fp: npt.NDArray[np.int64]
    positives: int
    negatives: int

    @property
    def precision(self) -> npt.NDArray[np.float64]:
        return np.asarray(self.tp / np.maximum(self.tp + self.fp, 1), dtype=np.float64)

    @property
    def recall(self) -> npt.NDArray[np.float64]:
        return np.asarray(self.tp / max(self.positives, 1), dtype=np.float64)

    @property
    def false_positive_rate(self) -> npt.NDArray[np.float64]:
        return np.asarray(self.fp / max(self.negatives, 1), dtype=np.float64)

    @property
    def average_precision(self) -> float | None:
        if self.positives == 0 or self.thresholds.size == 0:
            return None
        recall = self.recall
        gained = np.diff(np.concatenate(([0.0], recall)))
        return float(np.sum(gained * self.precision))

    @property
    def roc_auc(self) -> float | None:
        if self.positives == 0 or self.negatives == 0:
            return None
        tpr = np.concatenate(([0.0], self.recall))
        fpr = np.concatenate(([0.0], self.false_positive_rate))
        return float(np.sum(np.diff(fpr) * (tpr[1:] + tpr[:-1]) / 2))

    def threshold_for(self, *, precision: float | None = None, recall: float | None = None) -> dict[str, Any] | None:
        """The operating point that reaches a target, or None if none does.

        For a precision target: the lowest threshold whose precision reaches
        it (the most recall at that precision). For a recall target: the
        highest threshold whose recall reaches it (the fewest flags).
        """
        if self.thresholds.size == 0:
            return None
        if precision is not None:
            ok = np.flatnonzero((self.precision >= precision) & (self.tp > 0))
            if ok.size == 0:
                return None
            index = int(ok[-1])
        elif recall is not None:
            ok = np.flatnonzero(self.recall >= recall)
            if ok.size == 0 or self.positives == 0:
                return None
            index = int(ok[0])
        else:
            raise ValueError("give a precision or a recall target")
        return self.point(index)

    def point(self, index: int) -> dict[str, Any]:
        """The figures of flagging at ``thresholds[index]``."""
        tp, fp = int(self.tp[index]), int(self.fp[index])
        fn, tn = self.positives - tp, self.negatives - fp
        point = Confusion(tp, fp, fn, tn)
        return {
            "threshold": float(self.thresholds[index]),
            "precision": point.precision,
            "recall": point.recall,
            "f1": point.f1,
            "tp": tp,
            "fp": fp,
        }

    def best_f1(self) -> dict[str, Any] | None:
        """The threshold with the highest F1 (the highest such threshold on ties)."""
        if self.thresholds.size == 0 or self.positives == 0:
            return None
        f1 = 2 * self.tp / np.maximum(self.tp + self.fp + self.positives, 1)
        return self.point(int(np.argmax(f1)))

    def to_dict(self, *, max_points: int = 200) -> dict[str, Any]:
        """Summary figures and the curve itself, thinned to ``max_points`` for plotting."""
        n = self.thresholds.size
        keep = np.unique(np.linspace(0, n - 1, num=min(n, max_points)).round().astype(np.int64)) if n else np.zeros(0, np.int64)
        return {
            "positives": self.positives,
            "negatives": self.negatives,
            "average_precision": self.average_precision,
            "roc_auc": self.roc_auc,
            "best_f1": self.best_f1(),
            "points": {
                "threshold": self.thresholds[keep].tolist(),
                "precision": self.precision[keep].tolist(),
                "recall": self.recall[keep].tolist(),
                "false_positive_rate": self.false_positive_rate[keep].tolist(),
            },
        }


def curve(harmful: npt.NDArray[np.bool_], score: npt.NDArray[np.floating[Any]]) -> Curve:
    """Counts at every distinct score used as a threshold (vectorised)."""
    harmful = np.asarray(harmful, dtype=bool)
    score = np.asarray(score, dtype=np.float64)
    order = np.argsort(-score, kind="stable")
    ordered = score[order]
    hits = harmful[order].astype(np.int64)
    tp = np.cumsum(hits)
    fp = np.cumsum(1 - hits)
    # Only the last item of each run of equal scores is an operating point.
    last = np.flatnonzero(np.concatenate((ordered[1:] != ordered[:-1], [True]))) if ordered.size else np.zeros(0, np.int64)
    positives = int(hits.sum())
    return Curve(np.asarray(ordered[last], dtype=np.float64), tp[last], fp[last], positives, int(harmful.size) - positives)
