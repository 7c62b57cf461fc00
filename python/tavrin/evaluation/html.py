"""The evaluation as one self-contained HTML page.

No scripts, fonts, styles or images from anywhere else: the plots are
inline SVG drawn here from the figures (precision-recall curves, risk score
distributions per label, confusion matrices, and what each compared setting
changes), so the page opens the same offline, in a mail attachment or in a
locked-down browser.
"""

from __future__ import annotations

import html
import re
from collections import Counter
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


def _pr_plot(blocks: list[dict[str, Any]], colours: dict[str, str]) -> str:
    # The settings are named in a legend beside the plot (see _legend), not
    # inside it, so three or four of them never write over each other.
    out = _axes("Precision against recall", "recall", "precision", "pr-curve")
    for block in blocks:
        points = block["risk"]["points"]
        colour = colours[block["name"]]
        if points["recall"]:
            # Start at zero recall with the first point's precision, as a step plot would.
            xy = [_xy(0.0, points["precision"][0])] + [_xy(r, p) for r, p in zip(points["recall"], points["precision"])]
            out.append(
                f'<polyline class="series" fill="none" stroke="{colour}" stroke-width="2" points="{" ".join(xy)}">'
                f"<title>{_e(block['name'])}</title></polyline>"
            )
        overall = block["overall"]
        if overall["precision"] is not None and overall["recall"] is not None:
            centre = _xy(overall["recall"], overall["precision"]).split(",")
            out.append(
                f'<circle class="operating-point" cx="{centre[0]}" cy="{centre[1]}" r="5" fill="{colour}" stroke="#000">'
                f"<title>{_e(block['name'])}: the verdicts' operating point</title></circle>"
            )
    out.append("</svg>")
    return "".join(out)


def _legend(blocks: list[dict[str, Any]], colours: dict[str, str]) -> str:
    items = []
    for block in blocks:
        risk = block["risk"]
        ap, auc = risk["average_precision"], risk["roc_auc"]
        figures = f"average precision {'n/a' if ap is None else f'{ap:.3f}'}, ROC AUC {'n/a' if auc is None else f'{auc:.3f}'}"
        items.append(
            f"<li><span class='swatch' style='background:{colours[block['name']]}'></span><bdi>{_e(block['name'])}</bdi> "
            f"<small>{figures}</small></li>"
        )
    return "<ul class='legend'>" + "".join(items) + "</ul>"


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


def _curve_note(block: dict[str, Any], values: int | None) -> str:
    """Why a setting gets no curve, average precision or ROC AUC ("" when it gets them)."""
    if values is None or values > 2:
        return ""
    if values <= 1:
        return "the risk score takes one value: no threshold separates anything"
    return ("the risk score takes only two values (a keyword matched or not), so every threshold gives the "
            "verdicts themselves: the curve would be a single point and average precision and ROC AUC restate it")


def _figures_table(blocks: list[dict[str, Any]], values: dict[str, int | None]) -> str:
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

        note = _curve_note(block, values.get(block["name"]))
        if note:
            ap = auc = f"<span class='not-shown' title='{_e(note)}'>—</span>"
        else:
            ap = "n/a" if r["average_precision"] is None else f"{r['average_precision']:.3f}"
            auc = "n/a" if r["roc_auc"] is None else f"{r['roc_auc']:.3f}"
        rows.append(
            f"<tr><td><bdi>{_e(block['name'])}</bdi></td><td>{o['tp']}</td><td>{o['fp']}</td><td>{o['fn']}</td><td>{o['tn']}</td>"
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


# ---------------------------------------------------------------- right-to-left text and highlighted spans
#
# Corpus text, keywords, phrases, paths and setting names may be Arabic,
# Latin or both (Arabizi keywords such as "وpلc"). Each is isolated with
# <bdi> (direction from its own first strong letter) so it neither takes
# nor gives order to the English around it; a message is a block of its own
# with dir="auto". The highlighted spans inside a message are not isolated:
# they keep the order the message has without them.

def _bdi(value: Any, css_class: str = "") -> str:
    extra = f" class='{css_class}'" if css_class else ""
    return f"<bdi{extra}>{_e(value)}</bdi>"


CONTEXT = 160  # code points shown around the highlighted spans of a long message
WHOLE = 700  # messages up to this long are shown whole


def _windows(length: int, spans: list[tuple[int, int]]) -> list[tuple[int, int]]:
    if length <= WHOLE or not spans:
        return [(0, min(length, WHOLE))]
    merged: list[list[int]] = []
    for start, end in sorted(spans):
        low, high = max(0, start - CONTEXT), min(length, end + CONTEXT)
        if merged and low <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], high)
        else:
            merged.append([low, high])
    return [(low, high) for low, high in merged]


Mark = tuple[int, int, str, str]  # start, end (code points), css class, title

_LATIN_OR_DIGIT = re.compile(r"[0-9A-Za-z\u00c0-\u024f]")


def _marked(message: str, low: int, high: int, marks: list[Mark]) -> str:
    """``message[low:high]`` with ``marks`` (all inside it) as nested elements.

    The earliest, longest mark opens first and holds the marks inside it; a
    mark that runs past its end is cut in two there. A mark holding Latin
    letters or digits (Arabizi such as "7mar", a Latin phrase) is isolated
    with dir="auto" so it stays one piece in the order of its own letters
    next to Arabic; a mark in Arabic script alone is not, so that it keeps
    joining with the letters of its word around it.
    """
    out = []
    position = low
    pending = sorted(marks, key=lambda m: (m[0], -m[1]))
    while pending:
        start, end, kind, title = pending[0]
        inside, rest = [], []
        for other in pending[1:]:
            if other[0] >= end:
                rest.append(other)
            elif other[1] <= end:
                inside.append(other)
            else:
                inside.append((other[0], end, other[2], other[3]))
                rest.append((end, other[1], other[2], other[3]))
        isolate = " dir='auto'" if _LATIN_OR_DIGIT.search(message, start, end) else ""
        out.append(_e(message[position:start]))
        out.append(f"<mark class='{kind}' title='{_e(title)}'{isolate}>{_marked(message, start, end, inside)}</mark>")
        position = end
        pending = sorted(rest, key=lambda m: (m[0], -m[1]))
    out.append(_e(message[position:high]))
    return "".join(out)


def _highlight(message: str, length: int, marks: list[Mark]) -> str:
    """The message with ``marks`` highlighted (see :func:`_marked`), escaped.

    A long message shows only the neighbourhood of its marks; ``length`` is
    the whole message's, of which ``message`` may be the beginning.
    """
    marks = [(start, min(end, len(message)), kind, title) for start, end, kind, title in marks if start < len(message) and end > start]
    windows = _windows(len(message), [(start, end) for start, end, _, _ in marks])
    out = []
    for number, (low, high) in enumerate(windows):
        if low > 0 or number:
            out.append("<span class='gap'>…</span>")
        out.append(_marked(message, low, high, [m for m in marks if low <= m[0] and m[1] <= high]))
    if windows[-1][1] < length:
        out.append(f"<span class='gap'>… ({length} characters in all)</span>")
    return f"<div class='message' dir='auto'>{''.join(out)}</div>"


def _box(box: Any) -> str:
    if not box:
        return ""
    x, y, w, h = box
    return f" in the box x {x}, y {y}, {w}×{h} px"


def _why(item: dict[str, Any]) -> tuple[str, str]:
    """What the engine found in an item: (the reasons, the content shown)."""
    why = item.get("why") or {}
    reasons: list[str] = []
    shown = ""
    marks: list[tuple[int, int, str, str]] = []
    if item["medium"] == "text":
        for match in why.get("matches", ()):
            reasons.append(f"keyword {_bdi(match['keyword'], 'kw')} met {_bdi(match['text'], 'span')}")
            marks.append((match["start"], match["end"], "hit", f"keyword {match['keyword']}"))
        before = item.get("before")
        if before is not None:
            for match in before["matches"]:
                reasons.append(f"the first setting counted keyword {_bdi(match['keyword'], 'kw')} in {_bdi(match['text'], 'span')}")
                marks.append((match["start"], match["end"], "before", f"counted by the first setting: {match['keyword']}"))
            if not before["matches"] and before["violation"] != "NONE":
                reasons.append(f"the first setting flagged it as {_e(before['violation'])}, score {before['score']:.3f}")
        for excused in item.get("excused", ()):
            reasons.append(
                f"keyword {_bdi(excused['keyword'], 'kw')} in {_bdi(excused['text'], 'span')} excused by the allowed phrase "
                f"{_bdi(excused['phrase'], 'phrase')} (met as {_bdi(excused['phrase_text'], 'span')})"
            )
            marks.append((excused["phrase_start"], excused["phrase_end"], "allowed", f"allowed phrase {excused['phrase']}"))
            if before is None:
                marks.append((excused["start"], excused["end"], "excused", f"keyword {excused['keyword']}, excused"))
        for uncounted in item.get("uncounted", ()):
            reasons.append(f"{_bdi(uncounted['text'], 'span')} ({_bdi(uncounted['keyword'], 'kw')}): {_e(uncounted['reason'])}")
        if item["violation_type"] == "PROFANITY_EXACT" and not why.get("matches"):
            reasons.append(f"keyword {_bdi(item['matched_pattern'], 'kw')}")
        elif item["violation_type"] not in ("PROFANITY_EXACT", "NONE"):
            reasons.append(f"model: {_e(item['violation_type'])}, score {item['score']:.3f}")
        elif not reasons:
            reasons.append(f"no keyword counted; model score {item['score']:.3f}" if item["score"] else "no keyword counted")
        if "message" in why:
            shown = _highlight(why["message"], why.get("length", len(why["message"])), marks)
        else:
            shown = f"<div class='message' dir='auto'>{_e(item['excerpt'])}</div>"
    else:
        if item["medium"] == "image" and "skin" in why:
            reasons.append(f"skin {why['skin'] * 100:.1f}% of the pixels")
            ocr = why.get("ocr")
            if ocr:
                if ocr.get("text"):
                    reasons.append(f"text read {_bdi(ocr['text'], 'span')}{_e(_box(ocr.get('box')))}")
                else:
                    reasons.append("no text read")
                if ocr.get("keyword"):
                    reasons.append(f"keyword {_bdi(ocr['keyword'], 'kw')} in that text")
        elif item["medium"] == "audio" and "bpm" in why:
            if why.get("corrupted"):
                reasons.append("corrupted: too many samples are not finite numbers")
            reasons.append(f"tempo {why['bpm']:.1f} bpm")
            if why.get("music") is not None:
                reasons.append(f"music probability {why['music']:.3f}")
        if item["violation_type"] != "NONE":
            reasons.append(f"verdict {_e(item['violation_type'])}, score {item['score']:.3f}")
        shown = f"<div class='message'>{_bdi(item['excerpt'])}</div>"
    counted = Counter(reasons)  # the same keyword met in the same words twice is one line
    lines = [reason if counted[reason] == 1 else f"{reason} <small>({counted[reason]} times)</small>" for reason in dict.fromkeys(reasons)]
    return "<ul class='why'>" + "".join(f"<li>{line}</li>" for line in lines) + "</ul>", shown


def _examples(title: str, css_class: str, examples: list[dict[str, Any]]) -> str:
    """A table of misjudged items; ``title`` is HTML."""
    if not examples:
        return ""
    rows = [f"<h3>{title}</h3><table class='items {css_class}'><thead><tr><th>where</th><th>why</th><th>content</th></tr></thead><tbody>"]
    for example in examples:
        where = (example["path"] or "-") + ("" if example["line"] is None else f":{example['line']}")
        reasons, shown = _why(example)
        rows.append(f"<tr><td>{_bdi(where)}</td><td>{reasons}</td><td>{shown}</td></tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


def _keywords(block: dict[str, Any]) -> str:
    table = block.get("keywords")
    if not table:
        return ""
    rows = [
        "<h3>Keywords behind the false positives</h3><p class='note'>Each keyword with the number of false positives it "
        "matched in and the words it met there: add a word to an allow-list, or change or remove the keyword.</p>"
        "<table class='keyword-table'><thead><tr><th>keyword</th><th>false positives</th><th>words met (times)</th></tr></thead><tbody>"
    ]
    for row in table:
        words = ", ".join(f"{_bdi(word, 'span')}&nbsp;({count})" for word, count in row["words"])
        if row["word_count"] > len(row["words"]):
            words += f", … {row['word_count'] - len(row['words'])} more"
        rows.append(f"<tr><td>{_bdi(row['keyword'], 'kw')}</td><td>{row['items']}</td><td>{words}</td></tr>")
    rows.append("</tbody></table>")
    return "".join(rows)


# ---------------------------------------------------------------- what was evaluated


POLICY_WORDS = {
    "exact": "exact: keywords met in the transliterated text, byte for byte",
    "hardened": "hardened: keywords met in the canonical form, as whole words, except inside allowed phrases",
}


def _files(files: list[dict[str, Any]]) -> str:
    out = []
    for item in files:
        if "error" in item:
            out.append(f"<li>{_bdi(item['path'])}: {_e(item['error'])}</li>")
        else:
            out.append(
                f"<li>{_bdi(item['path'])}: {item['entries']} entries, {item['bytes']} bytes, "
                f"<code class='digest'>{_e(item['digest'])}</code></li>"
            )
    return "<ul class='files'>" + "".join(out) + "</ul>" if out else ""


def _blob(item: dict[str, Any] | None, none: str) -> str:
    if item is None:
        return none
    return f"{_bdi(item['path'])}, {item['bytes']} bytes, <code class='digest'>{_e(item['digest'])}</code>"


def _settings(result: dict[str, Any], report: dict[str, Any] | None) -> str:
    """Every engine option of every setting, a column per setting."""
    if report is None:
        described = result.get("settings", [])
        rows = [("preset", [_e(s["preset"]) for s in described]), ("text policy", [_e(s.get("policy", "exact")) for s in described]),
                ("keywords", [f"{s['keyword_count']} <code class='digest'>{_e(s['keyword_digest'])}</code>" for s in described]),
                ("model", [_e(s["model_path"] or "none") for s in described]), ("OCR", [_e(s["ocr"] or "off") for s in described])]
        names = [s["name"] for s in described]
    else:
        described = report["settings"]
        names = [s["name"] for s in described]

        def keywords(s: dict[str, Any]) -> str:
            text = f"{s['keyword_count']} in all, <code class='digest'>{_e(s['keyword_digest'])}</code>"
            text += _files(s["keyword_files"])
            if s.get("unmatchable"):
                never = ", ".join(_bdi(word, "kw") for word in s["unmatchable"])
                text += f"<div class='warning'>can never match under the exact policy (transliteration rewrites them): {never}</div>"
            if s["word_count"]:
                words = ", ".join(_bdi(word, "kw") for word in s["words"])
                more = f", … {s['word_count'] - len(s['words'])} more" if s["word_count"] > len(s["words"]) else ""
                text += f"<div>--keyword: {words}{more}</div>"
            return text

        def allowed(s: dict[str, Any]) -> str:
            if not s["allowed_phrase_count"] and not s["allow_files"]:
                return "none"
            text = f"{s['allowed_phrase_count']} phrase(s)" + _files(s["allow_files"])
            if s["policy"] != "hardened":
                text += "<div class='note'>not used: only the hardened policy reads allowed phrases</div>"
            return text

        def banks(s: dict[str, Any]) -> str:
            if not s["hash_banks"]:
                return "none"
            listed = "".join(f"<div>{_e(bank['name'])}: {_blob(bank, '')}</div>" for bank in s["hash_banks"])
            mirrored = ", rotations and mirror images too" if s["hash_dihedral"] else ""
            return f"distance at most {s['hash_threshold']}{mirrored}{listed}"

        rows = [
            ("text policy", [_e(POLICY_WORDS.get(s["policy"], s["policy"])) for s in described]),
            ("preset (images, audio)", [_e(s["preset"]) for s in described]),
            ("keywords", [keywords(s) for s in described]),
            ("allow-list", [allowed(s) for s in described]),
            ("model", [_blob(s["model"], "none") for s in described]),
            ("OCR (text in images)", [_e(s["ocr"] or "off") for s in described]),
            ("text detector", [_blob(s["ocr_detector"], "none") for s in described]),
            ("music detector", ["on" if s["music_detector"] else "off (tempo rule)" for s in described]),
            ("nudity detector", [_blob(s["nudity_detector"], "off (skin rule)") for s in described]),
            ("known-content banks", [banks(s) for s in described]),
        ]
    if not names:
        return ""
    out = ["<h2>What was evaluated</h2><table class='settings'><thead><tr><th>option</th>"]
    out.extend(f"<th><bdi>{_e(name)}</bdi></th>" for name in names)
    out.append("</tr></thead><tbody>")
    for label, cells in rows:
        out.append(f"<tr><th>{_e(label)}</th>" + "".join(f"<td>{cell}</td>" for cell in cells) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def _corpus(result: dict[str, Any], report: dict[str, Any] | None) -> str:
    left = result["left_out"]
    if report is None:
        return ""
    c = report["corpus"]
    out = ["<h3>Corpus</h3><table class='corpus'><tbody>"]
    if c["sources"]:
        out.append("<tr><th>sources</th><td>" + ", ".join(_bdi(source) for source in c["sources"]) + "</td></tr>")
    out.append(f"<tr><th>files read</th><td>{c['files']}</td></tr>")
    out.append(f"<tr><th>rows</th><td>{c['items']}</td></tr>")
    out.append(f"<tr><th>labels</th><td>{c['harmful']} harmful, {c['safe']} safe ({_e(result.get('labels', ''))})</td></tr>")
    if c["label_values"]:
        values = ", ".join(f"{_bdi(value)}&nbsp;({count})" for value, count in c["label_values"])
        more = f", … {c['label_value_count'] - len(c['label_values'])} more" if c["label_value_count"] > len(c["label_values"]) else ""
        out.append(f"<tr><th>label values found</th><td>{values}{more}</td></tr>")
    out.append(
        f"<tr><th>left out</th><td>{left['missing']} without a label, {left['unreadable']} with an unreadable label, "
        f"{left['not_judged']} not judged</td></tr>"
    )
    first = [*left.get("first", []), *left.get("first_not_judged", [])]
    if first:
        out.append("<tr><th>first left out</th><td><ul>" + "".join(f"<li>{_bdi(where)}</li>" for where in first) + "</ul></td></tr>")
    if c["skipped"]:
        out.append("<tr><th>skipped</th><td><ul>" + "".join(f"<li>{_bdi(note)}</li>" for note in c["skipped"]) + "</ul></td></tr>")
    out.append("</tbody></table>")
    if c["places"]:
        out.append(f"<details><summary>Rows per file ({c['place_count']} file(s))</summary><table class='places'><tbody>")
        out.extend(f"<tr><td>{_bdi(place)}</td><td>{rows}</td></tr>" for place, rows in c["places"])
        out.append("</tbody></table></details>")
    return "".join(out)


STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 1200px; color: #222; padding: 0 1em; }
h1 { font-size: 1.6em; } h2 { margin-top: 2em; border-bottom: 1px solid #ccc; } h3 { font-size: 1.05em; }
table { border-collapse: collapse; margin: .5em 0 1em; } td, th { border: 1px solid #ddd; padding: 3px 8px; text-align: right; vertical-align: top; }
td:first-child, th:first-child { text-align: left; }
table.items td, table.settings td, table.corpus td, table.keyword-table td, table.places td { text-align: start; }
table.settings th, table.corpus th { text-align: left; background: #f6f6f6; }
table.items td:nth-child(2) { min-width: 16em; } table.items td:nth-child(3) { max-width: 36em; }
.plots { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
small { color: #666; } .note { color: #555; } .warning { color: #c92a2a; }
table.items th { text-align: start; }
bdi.kw { font-weight: 600; } bdi.span { background: #f1f3f5; border-radius: 2px; padding: 0 3px; } code.digest { font-size: 11px; word-break: break-all; }
ul.why, ul.files { margin: 0; padding-inline-start: 1.1em; }
div.message { white-space: pre-wrap; unicode-bidi: plaintext; overflow-wrap: anywhere; }
mark { border-radius: 2px; padding: 0 1px; } mark.hit { background: #ffd43b; } mark.before { background: #ffc078; }
mark.excused { background: #e9ecef; text-decoration: line-through; } mark.allowed { background: #b2f2bb; }
.gap { color: #999; }
ul.legend { list-style: none; padding: 0; margin: 8px 0; } ul.legend li { margin: 2px 0; }
.swatch { display: inline-block; width: 14px; height: 14px; margin-inline-end: 6px; vertical-align: -2px; border: 1px solid #0004; }
"""


def _score_values(blocks: list[dict[str, Any]]) -> dict[str, int | None]:
    # The curve has one point per distinct score (ties are one operating
    # point), and keeps every point of a short curve: two points or fewer
    # mean two score values or fewer.
    return {block["name"]: len(block["risk"]["points"]["threshold"]) for block in blocks}


def render_html(result: dict[str, Any]) -> str:
    """The page for the result of an evaluation (see :func:`summary.figures`).

    With the ``report`` member of ``evaluate(..., report=True)`` the page
    also spells out each setting and the corpus, and explains every listed
    item; without it, it shows the figures and the items' excerpts.
    """
    blocks = [result, *result.get("compare", [])]
    report = result.get("report")
    pages = {block["name"]: block for block in report["blocks"]} if report is not None else {}
    values = _score_values(blocks)
    colours = {block["name"]: COLOURS[number % len(COLOURS)] for number, block in enumerate(blocks)}
    curved = [block for block in blocks if not _curve_note(block, values.get(block["name"]))]
    left = result["left_out"]
    parts = [
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>",
        "<meta name='viewport' content='width=device-width, initial-scale=1'>",
        f"<title>Evaluation: {_e(result['name'])}</title><style>{STYLE}</style></head><body>",
        "<h1>How well the verdicts agree with the labels</h1>",
        f"<p class='note'>{result['overall']['items']} labelled item(s) judged; {left['missing']} without a label, "
        f"{left['unreadable']} with an unreadable label and {left['not_judged']} not judged were left out. "
        "Intervals in brackets are 95&nbsp;% confidence intervals.</p>",
        _settings(result, report),
        _corpus(result, report),
        "<h2>Figures</h2>",
        _figures_table(blocks, values),
        "<h2>Risk score</h2>",
    ]
    notes: dict[str, list[str]] = {}
    for block in blocks:
        note = _curve_note(block, values.get(block["name"]))
        if note:
            notes.setdefault(note, []).append(block["name"])
    for note, names in notes.items():
        named = ", ".join(_bdi(name) for name in names)
        parts.append(f"<p class='no-curve'>No curve, average precision or ROC AUC for {named}: {_e(note)}.</p>")
    if curved:
        parts.append("<div class='plots'><div>")
        parts.append(_pr_plot(curved, colours))
        parts.append(_legend(curved, colours))
        parts.append("</div>")
        parts.extend(_histogram(block) for block in curved)
        parts.append("</div>")
    parts.append("<h2>Confusion matrices</h2><div class='plots'>")
    parts.extend(f"<figure><figcaption><bdi>{_e(block['name'])}</bdi></figcaption>{_matrix(block)}</figure>" for block in blocks)
    parts.append("</div>")
    if result.get("compare"):
        parts.append(f"<h2>Comparison with <bdi>{_e(result['name'])}</bdi></h2>")
        parts.append(_comparison(result))
        for block in result["compare"]:
            ch = block["changes"]
            explained = pages.get(block["name"], {}).get("changes", {})
            name = block["name"]
            parts.append(_examples(f"{_bdi(name)}: new false alarms", "false-positives", explained.get("false_alarms", ch["newly_flagged"]["false_alarms"])))
            parts.append(_examples(f"{_bdi(name)}: newly missed", "false-negatives", explained.get("missed", ch["no_longer_flagged"]["missed"])))
    for block in blocks:
        explained = pages.get(block["name"], {})
        parts.append(f"<h2><bdi>{_e(block['name'])}</bdi></h2>")
        parts.append(_breakdown(block))
        parts.append(_keywords(explained))
        parts.append(_examples("False positives, worst first", "false-positives", explained.get("false_positives", block["false_positives"])))
        parts.append(_examples("False negatives, worst first", "false-negatives", explained.get("false_negatives", block["false_negatives"])))
    parts.append("</body></html>\n")
    return "".join(parts)
