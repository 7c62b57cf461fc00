"""The figures of an evaluation, as one JSON-ready dict and as terminal text."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..records.batch import MEDIA
from .labels import HARMFUL, MISSING, SAFE, UNREADABLE
from .metrics import Confusion, confusion, curve, wilson
from .run import Example, Gathered

__all__ = ["changed_items", "changes", "figures", "misjudged", "ranked", "render_text"]


def _usable(g: Gathered) -> np.ndarray:
    return g.judged & (g.label >= 0)


def ranked(g: Gathered, indices: np.ndarray, *, worst_high: bool, limit: int) -> list[Example]:
    """The misjudged items at ``indices``, worst first, at most ``limit``.

    A false alarm is worse the higher its score, a miss the lower; ties keep
    input order.
    """
    if indices.size == 0:
        return []
    key = -g.score[indices] if worst_high else g.score[indices]
    order = indices[np.lexsort((indices, np.nan_to_num(key, nan=np.inf)))]
    return [g.examples[index] for index in order[:limit].tolist() if index in g.examples]


def _examples(g: Gathered, indices: np.ndarray, *, worst_high: bool, limit: int) -> list[dict[str, Any]]:
    return [example.to_dict() for example in ranked(g, indices, worst_high=worst_high, limit=limit)]


def misjudged(g: Gathered) -> tuple[np.ndarray, np.ndarray]:
    """The items of the false positives and of the false negatives."""
    usable = _usable(g)
    harmful = g.label == HARMFUL
    return np.flatnonzero(usable & ~harmful & g.flagged), np.flatnonzero(usable & harmful & ~g.flagged)


def figures(g: Gathered, *, name: str, target_precision: float | None = None, target_recall: float | None = None, examples: int = 20) -> dict[str, Any]:
    """Every figure of one setting over the labelled, judged items."""
    usable = _usable(g)
    harmful = g.label == HARMFUL
    overall = confusion(harmful[usable], g.flagged[usable])
    by_medium = {}
    for index, medium in enumerate(MEDIA):
        mask = usable & (g.medium == index)
        if mask.any():
            by_medium[medium] = confusion(harmful[mask], g.flagged[mask]).to_dict()
    positives = overall.tp + overall.fn
    by_code: dict[str, Any] = {}
    for index, code in enumerate(g.violations):
        mask = usable & g.flagged & (g.violation == index)
        if not mask.any():
            continue
        tp = int(np.count_nonzero(harmful[mask]))
        fp = int(np.count_nonzero(mask)) - tp
        by_code[code] = {
            "flagged": tp + fp,
            "tp": tp,
            "fp": fp,
            "precision": tp / (tp + fp),
            "recall": tp / positives if positives else None,  # share of all harmful items this code caught
            "interval": {"level": 0.95, "precision": wilson(tp, tp + fp), "recall": wilson(tp, positives)},
        }
    dial = curve(harmful[usable], g.score[usable])
    risk = dial.to_dict()
    if target_precision is not None:
        risk["target_precision"] = {"target": target_precision, "point": dial.threshold_for(precision=target_precision)}
    if target_recall is not None:
        risk["target_recall"] = {"target": target_recall, "point": dial.threshold_for(recall=target_recall)}
    histogram_edges = np.linspace(0.0, 1.0, 21)
    scores = np.clip(g.score[usable], 0.0, 1.0)
    risk["histogram"] = {
        "edges": histogram_edges.tolist(),
        "harmful": np.histogram(scores[harmful[usable]], bins=histogram_edges)[0].tolist(),
        "safe": np.histogram(scores[~harmful[usable]], bins=histogram_edges)[0].tolist(),
    }
    fp_items, fn_items = misjudged(g)
    return {
        "name": name,
        "items": g.items,
        "labelled": int(np.count_nonzero(g.label >= 0)),
        "judged": int(np.count_nonzero(g.judged)),
        "overall": overall.to_dict(),
        "by_medium": by_medium,
        "by_code": dict(sorted(by_code.items())),
        "risk": risk,
        "false_positives": _examples(g, fp_items, worst_high=True, limit=examples),
        "false_negatives": _examples(g, fn_items, worst_high=False, limit=examples),
    }


def unlabelled(g: Gathered) -> dict[str, Any]:
    """Items left out of the figures, and why."""
    return {
        "missing": int(np.count_nonzero(g.label == MISSING)),
        "unreadable": int(np.count_nonzero(g.label == UNREADABLE)),
        "unreadable_values": dict(sorted(g.unreadable_values.items(), key=lambda kv: (-kv[1], kv[0]))[:20]),
        "first": g.unlabelled,
        "not_judged": g.error_count,
        "first_not_judged": [f"{where}: {reason}" for where, reason in g.errors],
    }


def changes(base: Gathered, other: Gathered, *, examples: int = 20) -> dict[str, Any]:
    """What ``other`` changes against ``base``, item by item on the same corpus."""
    listed = changed_items(base, other, examples=examples)

    def shown(group: str, key: str) -> list[dict[str, Any]]:
        return [example.to_dict() for example in listed[group][key]]

    counts = listed["counts"]
    return {
        "newly_flagged": {
            "harmful": counts["newly_caught"],
            "safe": counts["new_false_alarms"],
            "false_alarms": shown("newly_flagged", "false_alarms"),
            "caught": shown("newly_flagged", "caught"),
        },
        "no_longer_flagged": {
            "harmful": counts["newly_missed"],
            "safe": counts["fixed"],
            "missed": shown("no_longer_flagged", "missed"),
            "fixed": shown("no_longer_flagged", "fixed"),
        },
    }


def changed_items(base: Gathered, other: Gathered, *, examples: int = 20) -> dict[str, Any]:
    """The items whose verdict ``other`` changes against ``base``: counts, and
    the examples listed (as :class:`Example` objects; each is taken from the
    setting that misjudged it)."""
    if base.items != other.items:
        raise ValueError("the settings were evaluated on different items")
    usable = _usable(base) & _usable(other)
    harmful = base.label == HARMFUL
    newly = usable & other.flagged & ~base.flagged
    cleared = usable & base.flagged & ~other.flagged

    def listed(mask: np.ndarray, source: Gathered, worst_high: bool) -> list[Example]:
        return ranked(source, np.flatnonzero(mask), worst_high=worst_high, limit=examples)

    return {
        "counts": {
            "newly_caught": int(np.count_nonzero(newly & harmful)),
            "new_false_alarms": int(np.count_nonzero(newly & ~harmful)),
            "newly_missed": int(np.count_nonzero(cleared & harmful)),
            "fixed": int(np.count_nonzero(cleared & ~harmful)),
        },
        "newly_flagged": {"false_alarms": listed(newly & ~harmful, other, True), "caught": listed(newly & harmful, base, False)},
        "no_longer_flagged": {"missed": listed(cleared & harmful, other, False), "fixed": listed(cleared & ~harmful, base, True)},
    }


# ---------------------------------------------------------------- terminal


def _pct(value: float | None) -> str:
    return "   n/a" if value is None else f"{value * 100:5.1f}%"


def _interval(interval: tuple[float, float] | list[float] | None) -> str:
    return "" if interval is None else f" [{interval[0] * 100:.1f}-{interval[1] * 100:.1f}]"


def _confusion_lines(block: dict[str, Any], indent: str = "  ") -> list[str]:
    iv = block["interval"]
    return [
        f"{indent}items {block['items']}: {block['harmful']} harmful, {block['safe']} safe; flagged {block['flagged']}",
        f"{indent}             flagged   not flagged",
        f"{indent}harmful   {block['tp']:>9}   {block['fn']:>11}",
        f"{indent}safe      {block['fp']:>9}   {block['tn']:>11}",
        f"{indent}precision {_pct(block['precision'])}{_interval(iv['precision'])}   recall {_pct(block['recall'])}{_interval(iv['recall'])}",
        f"{indent}F1        {_pct(block['f1'])}{_interval(iv['f1'])}   accuracy {_pct(block['accuracy'])}{_interval(iv['accuracy'])}",
    ]


def _example_line(example: dict[str, Any]) -> str:
    where = example["path"] or "-"
    if example["line"] is not None:
        where += f":{example['line']}"
    if example["violation_type"] == "PROFANITY_EXACT":
        why = f"keyword {example['matched_pattern']}"
    else:
        why = f"score {example['score']:.3f}"
    return f"    {where}  {why}  {example['excerpt']}"


def render_text(result: dict[str, Any], *, shown: int = 10) -> str:
    """A readable summary of :func:`figures` blocks (the result of an evaluation)."""
    lines: list[str] = []
    blocks = [result, *result.get("compare", [])]
    for block in blocks:
        lines.append(f"== {block['name']}")
        lines.extend(_confusion_lines(block["overall"]))
        if len(block["by_medium"]) > 1:
            for medium, figures_ in block["by_medium"].items():
                lines.append(f"  {medium}:")
                lines.extend(_confusion_lines(figures_, "    "))
        if block["by_code"]:
            lines.append("  by violation code:")
            for code, row in block["by_code"].items():
                lines.append(
                    f"    {code:<20} flagged {row['flagged']:>7}  precision {_pct(row['precision'])}{_interval(row['interval']['precision'])}"
                    f"  share of harmful caught {_pct(row['recall'])}"
                )
        risk = block["risk"]
        ap, auc = risk["average_precision"], risk["roc_auc"]
        lines.append(
            f"  risk score: average precision {'n/a' if ap is None else f'{ap:.3f}'}, ROC AUC {'n/a' if auc is None else f'{auc:.3f}'}"
        )
        best = risk.get("best_f1")
        if best is not None:
            lines.append(f"    best F1 {best['f1']:.3f} at threshold {best['threshold']:.4f} (precision {_pct(best['precision'])}, recall {_pct(best['recall'])})")
        for key, what in (("target_precision", "precision"), ("target_recall", "recall")):
            if key in risk:
                point = risk[key]["point"]
                if point is None:
                    lines.append(f"    no threshold reaches {what} {risk[key]['target']:g}")
                else:
                    lines.append(
                        f"    {what} {risk[key]['target']:g}: threshold {point['threshold']:.4f} gives precision {_pct(point['precision'])}, "
                        f"recall {_pct(point['recall'])}"
                    )
        for key, title in (("false_positives", "false positives (worst first)"), ("false_negatives", "false negatives (worst first)")):
            if block[key]:
                lines.append(f"  {title}:")
                lines.extend(_example_line(example) for example in block[key][:shown])
        if "changes" in block:
            ch = block["changes"]
            nf, nl = ch["newly_flagged"], ch["no_longer_flagged"]
            lines.append(f"  against {result['name']}:")
            lines.append(f"    newly flagged: {nf['harmful']} harmful (caught), {nf['safe']} safe (new false alarms)")
            lines.append(f"    no longer flagged: {nl['harmful']} harmful (newly missed), {nl['safe']} safe (false alarms fixed)")
            for key, title in (("false_alarms", "new false alarms"),):
                if nf[key]:
                    lines.append(f"    {title}:")
                    lines.extend("  " + _example_line(example) for example in nf[key][:shown])
            if nl["missed"]:
                lines.append("    newly missed:")
                lines.extend("  " + _example_line(example) for example in nl["missed"][:shown])
        lines.append("")
    left = result["left_out"]
    if left["missing"] or left["unreadable"] or left["not_judged"]:
        lines.append(
            f"left out of the figures: {left['missing']} without a label, {left['unreadable']} with an unreadable label, "
            f"{left['not_judged']} not judged"
        )
        if left["unreadable_values"]:
            lines.append("  unreadable label values: " + ", ".join(f"{k!r} ({v})" for k, v in left["unreadable_values"].items()))
    return "\n".join(lines).rstrip() + "\n"


__all__ += ["unlabelled", "Confusion", "Example", "SAFE"]
