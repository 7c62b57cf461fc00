"""The evaluation as one self-contained HTML page.

No scripts, fonts, styles or images from anywhere else: the plots are
inline SVG drawn here from the figures (precision-recall curves, risk score
distributions per label, confusion matrices, and what each compared setting
changes), so the page opens the same offline, in a mail attachment or in a
locked-down browser.
"""

from __future__ import annotations

import html
from typing import Any

__all__ = ["render_html"]

COLOURS = ("#1f6fb4", "#d9480f", "#2b8a3e", "#862e9c", "#c92a2a", "#5c940d")
HARMFUL_COLOUR = "#c92a2a"
SAFE_COLOUR = "#1f6fb4"

W, H, PAD = 420, 300, 44


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _pct(value: float | None) -> str:
    return "n/a" if value is None else f"{value * 100:.1f}%"


def _axes(title: str, x_label: str, y_label: str, css_class: str) -> list[str]:
    inner_w, inner_h = W - 2 * PAD, H - 2 * PAD
    out = [
        f'<svg class="plot {css_class}" role="img" aria-label="{_e(title)}" viewBox="0 0 {W} {H}" width="{W}" height="{H}" '
        'xmlns="http://www.w3.org/2000/svg">',
        f"<title>{_e(title)}</title>",
        f'<rect x="{PAD}" y="{PAD}" width="{inner_w}" height="{inner_h}" fill="#fff" stroke="#888"/>',
    ]
    for step in range(6):
        fraction = step / 5
        x = PAD + fraction * inner_w
        y = H - PAD - fraction * inner_h
        out.append(f'<line x1="{x:.1f}" y1="{H - PAD}" x2="{x:.1f}" y2="{H - PAD + 4}" stroke="#888"/>')
        out.append(f'<text x="{x:.1f}" y="{H - PAD + 16}" font-size="10" text-anchor="middle">{fraction:.1f}</text>')
        out.append(f'<line x1="{PAD - 4}" y1="{y:.1f}" x2="{PAD}" y2="{y:.1f}" stroke="#888"/>')
        out.append(f'<text x="{PAD - 6}" y="{y + 3:.1f}" font-size="10" text-anchor="end">{fraction:.1f}</text>')
    out.append(f'<text x="{W / 2}" y="{H - 8}" font-size="12" text-anchor="middle">{_e(x_label)}</text>')
    out.append(f'<text x="12" y="{H / 2}" font-size="12" text-anchor="middle" transform="rotate(-90 12 {H / 2})">{_e(y_label)}</text>')
    out.append(f'<text x="{W / 2}" y="{PAD - 14}" font-size="13" font-weight="bold" text-anchor="middle">{_e(title)}</text>')
    return out


def _xy(x: float, y: float) -> str:
    return f"{PAD + x * (W - 2 * PAD):.2f},{H - PAD - y * (H - 2 * PAD):.2f}"


def _pr_plot(blocks: list[dict[str, Any]]) -> str:
    out = _axes("Precision against recall", "recall", "precision", "pr-curve")
    for number, block in enumerate(blocks):
        points = block["risk"]["points"]
        colour = COLOURS[number % len(COLOURS)]
        if points["recall"]:
            # Start at zero recall with the first point's precision, as a step plot would.
            xy = [_xy(0.0, points["precision"][0])] + [_xy(r, p) for r, p in zip(points["recall"], points["precision"])]
            out.append(f'<polyline class="series" fill="none" stroke="{colour}" stroke-width="2" points="{" ".join(xy)}"/>')
        overall = block["overall"]
        if overall["precision"] is not None and overall["recall"] is not None:
            centre = _xy(overall["recall"], overall["precision"]).split(",")
            out.append(
                f'<circle class="operating-point" cx="{centre[0]}" cy="{centre[1]}" r="5" fill="{colour}" stroke="#000">'
                f"<title>{_e(block['name'])}: the verdicts' operating point</title></circle>"
            )
        out.append(
            f'<text x="{W - PAD - 6}" y="{H - PAD - 10 - 14 * number}" font-size="11" text-anchor="end" fill="{colour}">{_e(block["name"])}</text>'
        )
    out.append("</svg>")
    return "".join(out)


def _histogram(block: dict[str, Any]) -> str:
    hist = block["risk"]["histogram"]
    edges, harmful, safe = hist["edges"], hist["harmful"], hist["safe"]
    out = _axes(f"Risk score by label: {block['name']}", "risk score", "share of label's items", "score-histogram")
    for counts, colour, offset in ((safe, SAFE_COLOUR, 0.0), (harmful, HARMFUL_COLOUR, 0.5)):
        total = sum(counts) or 1
        for index, count in enumerate(counts):
            if not count:
                continue
            width = edges[index + 1] - edges[index]
            x0 = edges[index] + offset * width
            share = count / total
            x, y = _xy(x0, share).split(",")
            px_width = width / 2 * (W - 2 * PAD)
            px_height = share * (H - 2 * PAD)
            out.append(
                f'<rect class="bar" x="{x}" y="{y}" width="{px_width:.2f}" height="{px_height:.2f}" fill="{colour}">'
                f"<title>{count} item(s) scoring {edges[index]:.2f} to {edges[index + 1]:.2f}</title></rect>"
            )
    out.append(f'<text x="{W - PAD - 6}" y="{PAD + 16}" font-size="11" text-anchor="end" fill="{HARMFUL_COLOUR}">harmful</text>')
    out.append(f'<text x="{W - PAD - 6}" y="{PAD + 30}" font-size="11" text-anchor="end" fill="{SAFE_COLOUR}">safe</text>')
    out.append("</svg>")
    return "".join(out)


def _matrix(block: dict[str, Any]) -> str:
    o = block["overall"]
    size, cell = 260, 90
    cells = ((o["tp"], 0, 0, "true positives"), (o["fn"], 1, 0, "false negatives"), (o["fp"], 0, 1, "false positives"), (o["tn"], 1, 1, "true negatives"))
    biggest = max(1, max(value for value, *_ in cells))
    out = [
        f'<svg class="plot confusion-matrix" role="img" aria-label="Confusion matrix: {_e(block["name"])}" viewBox="0 0 {size} {size}" '
        f'width="{size}" height="{size}" xmlns="http://www.w3.org/2000/svg">',
        f"<title>Confusion matrix: {_e(block['name'])}</title>",
        f'<text x="{70 + cell}" y="24" font-size="12" text-anchor="middle">verdict</text>',
        f'<text x="{70 + cell / 2}" y="44" font-size="11" text-anchor="middle">flagged</text>',
        f'<text x="{70 + 1.5 * cell}" y="44" font-size="11" text-anchor="middle">not flagged</text>',
        f'<text x="64" y="{54 + cell / 2}" font-size="11" text-anchor="end">harmful</text>',
        f'<text x="64" y="{54 + 1.5 * cell}" font-size="11" text-anchor="end">safe</text>',
    ]
    for value, column, row, what in cells:
        right = (column == 0) == (row == 0)
        shade = 0.15 + 0.75 * value / biggest
        colour = "43,138,62" if right else "201,42,42"
        x, y = 70 + column * cell, 50 + row * cell
        out.append(
            f'<rect class="cell" x="{x}" y="{y}" width="{cell}" height="{cell}" fill="rgba({colour},{shade:.2f})" stroke="#fff">'
            f"<title>{what}: {value}</title></rect>"
        )
        out.append(f'<text x="{x + cell / 2}" y="{y + cell / 2 + 5}" font-size="16" text-anchor="middle">{value}</text>')
    out.append("</svg>")
    return "".join(out)


def _comparison(result: dict[str, Any]) -> str:
    others = result.get("compare", [])
    if not others:
        return ""
    kinds = (
        ("newly_flagged", "harmful", "newly caught", "#2b8a3e"),
        ("newly_flagged", "safe", "new false alarms", "#c92a2a"),
        ("no_longer_flagged", "harmful", "newly missed", "#e8590c"),
        ("no_longer_flagged", "safe", "false alarms fixed", "#1f6fb4"),
    )
    biggest = max(1, max(block["changes"][group][label] for block in others for group, label, _, _ in kinds))
    row_h, left, width = 22, 150, 300
    height = 40 + len(others) * (len(kinds) * row_h + 24)
    out = [
        f'<svg class="plot comparison" role="img" aria-label="Changes against {_e(result["name"])}" viewBox="0 0 {left + width + 80} {height}" '
        f'width="{left + width + 80}" height="{height}" xmlns="http://www.w3.org/2000/svg">',
        f"<title>Changes against {_e(result['name'])}</title>",
    ]
    y = 24
    for block in others:
        out.append(f'<text x="4" y="{y}" font-size="13" font-weight="bold">{_e(block["name"])}</text>')
        y += 8
        for group, label, what, colour in kinds:
            value = block["changes"][group][label]
            out.append(f'<text x="{left - 6}" y="{y + 15}" font-size="11" text-anchor="end">{what}</text>')
            out.append(
                f'<rect class="bar" x="{left}" y="{y + 3}" width="{max(1.0, width * value / biggest):.1f}" height="{row_h - 6}" fill="{colour}">'
                f"<title>{what}: {value}</title></rect>"
            )
            out.append(f'<text x="{left + width * value / biggest + 6:.1f}" y="{y + 15}" font-size="11">{value}</text>')
            y += row_h
        y += 16
    out.append("</svg>")
    return "".join(out)


def _figures_table(blocks: list[dict[str, Any]]) -> str:
    rows = [
        "<table class='figures'><thead><tr><th>setting</th><th>TP</th><th>FP</th><th>FN</th><th>TN</th><th>precision</th>"
        "<th>recall</th><th>F1</th><th>accuracy</th><th>average precision</th><th>ROC AUC</th></tr></thead><tbody>"
    ]
    for block in blocks:
        o, r = block["overall"], block["risk"]
        iv = o["interval"]

        def with_interval(value: float | None, interval: list[float] | tuple[float, float] | None) -> str:
            shown = _pct(value)
            if interval is not None:
                shown += f" <small>[{interval[0] * 100:.1f}–{interval[1] * 100:.1f}]</small>"
            return shown

        ap = "n/a" if r["average_precision"] is None else f"{r['average_precision']:.3f}"
        auc = "n/a" if r["roc_auc"] is None else f"{r['roc_auc']:.3f}"
        rows.append(
            f"<tr><td>{_e(block['name'])}</td><td>{o['tp']}</td><td>{o['fp']}</td><td>{o['fn']}</td><td>{o['tn']}</td>"
            f"<td>{with_interval(o['precision'], iv['precision'])}</td><td>{with_interval(o['recall'], iv['recall'])}</td>"
            f"<td>{with_interval(o['f1'], iv['f1'])}</td><td>{with_interval(o['accuracy'], iv['accuracy'])}</td><td>{ap}</td><td>{auc}</td></tr>"
        )
    rows.append("</tbody></table>")
    return "".join(rows)


def _breakdown(block: dict[str, Any]) -> str:
    parts = []
    if block["by_medium"]:
        parts.append("<h3>By medium</h3><table><thead><tr><th>medium</th><th>items</th><th>TP</th><th>FP</th><th>FN</th><th>TN</th>"
                     "<th>precision</th><th>recall</th><th>F1</th></tr></thead><tbody>")
        for medium, o in block["by_medium"].items():
            parts.append(
                f"<tr><td>{_e(medium)}</td><td>{o['items']}</td><td>{o['tp']}</td><td>{o['fp']}</td><td>{o['fn']}</td><td>{o['tn']}</td>"
                f"<td>{_pct(o['precision'])}</td><td>{_pct(o['recall'])}</td><td>{_pct(o['f1'])}</td></tr>"
            )
        parts.append("</tbody></table>")
    if block["by_code"]:
        parts.append("<h3>By violation code</h3><table><thead><tr><th>code</th><th>flagged</th><th>TP</th><th>FP</th>"
                     "<th>precision</th><th>share of harmful caught</th></tr></thead><tbody>")
        for code, row in block["by_code"].items():
            parts.append(
                f"<tr><td>{_e(code)}</td><td>{row['flagged']}</td><td>{row['tp']}</td><td>{row['fp']}</td>"
                f"<td>{_pct(row['precision'])}</td><td>{_pct(row['recall'])}</td></tr>"
            )
        parts.append("</tbody></table>")
    return "".join(parts)


def _examples(title: str, css_class: str, examples: list[dict[str, Any]]) -> str:
    if not examples:
        return ""
    rows = [f"<h3>{_e(title)}</h3><table class='{css_class}'><thead><tr><th>where</th><th>why</th><th>excerpt</th></tr></thead><tbody>"]
    for example in examples:
        where = (example["path"] or "-") + ("" if example["line"] is None else f":{example['line']}")
        why = f"keyword {example['matched_pattern']}" if example["violation_type"] == "PROFANITY_EXACT" else f"score {example['score']:.3f}"
        rows.append(f"<tr><td>{_e(where)}</td><td>{_e(why)}</td><td>{_e(example['excerpt'])}</td></tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 1100px; color: #222; padding: 0 1em; }
h1 { font-size: 1.6em; } h2 { margin-top: 2em; border-bottom: 1px solid #ccc; } h3 { font-size: 1.05em; }
table { border-collapse: collapse; margin: .5em 0 1em; } td, th { border: 1px solid #ddd; padding: 3px 8px; text-align: right; }
td:first-child, th:first-child, table.false-positives td, table.false-negatives td { text-align: left; }
.plots { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
small { color: #666; } .note { color: #555; }
"""


def render_html(result: dict[str, Any]) -> str:
    """The page for the result of an evaluation (see :func:`summary.figures`)."""
    blocks = [result, *result.get("compare", [])]
    left = result["left_out"]
    parts = [
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>",
        "<meta name='viewport' content='width=device-width, initial-scale=1'>",
        f"<title>Evaluation: {_e(result['name'])}</title><style>{STYLE}</style></head><body>",
        f"<h1>How well the verdicts agree with the labels</h1>",
        f"<p class='note'>{result['overall']['items']} labelled item(s) judged; {left['missing']} without a label, "
        f"{left['unreadable']} with an unreadable label and {left['not_judged']} not judged were left out. "
        "Intervals in brackets are 95&nbsp;% confidence intervals.</p>",
        _figures_table(blocks),
        "<h2>Plots</h2><div class='plots'>",
        _pr_plot(blocks),
        *(_histogram(block) for block in blocks),
        "</div>",
        "<h2>Confusion matrices</h2><div class='plots'>",
        *(f"<figure><figcaption>{_e(block['name'])}</figcaption>{_matrix(block)}</figure>" for block in blocks),
        "</div>",
    ]
    if result.get("compare"):
        parts.append(f"<h2>Comparison with {_e(result['name'])}</h2>")
        parts.append(_comparison(result))
        for block in result["compare"]:
            ch = block["changes"]
            parts.append(_examples(f"{block['name']}: new false alarms", "false-positives", ch["newly_flagged"]["false_alarms"]))
            parts.append(_examples(f"{block['name']}: newly missed", "false-negatives", ch["no_longer_flagged"]["missed"]))
    for block in blocks:
        parts.append(f"<h2>{_e(block['name'])}</h2>")
        parts.append(_breakdown(block))
        parts.append(_examples("False positives, worst first", "false-positives", block["false_positives"]))
        parts.append(_examples("False negatives, worst first", "false-negatives", block["false_negatives"]))
    parts.append("</body></html>\n")
    return "".join(parts)
