"""Evaluation against labels: the figures, the labels, the command and its page."""

from __future__ import annotations

import json
import math
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _tavrin

from _helpers_cli import SKIN, WALL, run_tavrin
from tavrin import arabizi
from tavrin.evaluation.labels import HARMFUL, MISSING, SAFE, UNREADABLE, LabelReader
from tavrin.evaluation.metrics import confusion, curve, f1_interval, wilson

IDIOT = arabizi.normalize("idiot")
MORON = arabizi.normalize("moron")

# ---------------------------------------------------------------- figures


LABELS = np.array([1, 1, 1, 0, 0, 0, 0, 1], dtype=bool)
FLAGGED = np.array([1, 0, 1, 1, 0, 0, 0, 1], dtype=bool)
SCORES = np.array([0.9, 0.4, 0.8, 0.7, 0.1, 0.2, 0.3, 0.6])


def test_confusion_counts_and_figures_by_hand():
    c = confusion(LABELS, FLAGGED)
    assert (c.tp, c.fp, c.fn, c.tn) == (3, 1, 1, 3)
    figures = c.to_dict()
    assert figures["precision"] == 0.75 and figures["recall"] == 0.75
    assert figures["f1"] == 0.75 and figures["accuracy"] == 0.75
    low, high = figures["interval"]["precision"]
    assert low == pytest.approx(0.30064, abs=1e-4) and high == pytest.approx(0.95441, abs=1e-4)


@pytest.mark.parametrize(
    ("successes", "total", "expected"),
    [(0, 10, (0.0, 0.27753)), (10, 10, (0.72247, 1.0)), (5, 10, (0.23659, 0.76341)), (0, 0, None)],
)
def test_wilson_interval(successes, total, expected):
    got = wilson(successes, total)
    if expected is None:
        assert got is None
    else:
        assert got == pytest.approx(expected, abs=1e-4)


def test_f1_interval_contains_f1_and_is_repeatable():
    interval = f1_interval(30, 10, 10, 50)
    assert interval is not None and interval[0] < 0.75 < interval[1]
    assert f1_interval(30, 10, 10, 50) == interval
    assert f1_interval(0, 0, 0, 5) is None


def test_curve_figures_by_hand():
    dial = curve(LABELS, SCORES)
    assert dial.recall.tolist() == [0.25, 0.5, 0.5, 0.75, 1, 1, 1, 1]
    assert dial.average_precision == pytest.approx(0.8875)
    assert dial.roc_auc == pytest.approx(14 / 16)
    assert dial.threshold_for(precision=0.8)["threshold"] == 0.4
    assert dial.threshold_for(recall=0.75)["threshold"] == 0.6
    assert dial.threshold_for(precision=1.0)["recall"] == 0.5
    assert dial.best_f1()["threshold"] == 0.4


def test_curve_ties_are_one_operating_point():
    harmful = np.array([1, 0, 1, 0], dtype=bool)
    dial = curve(harmful, np.array([0.5, 0.5, 0.5, 0.0]))
    assert dial.thresholds.tolist() == [0.5, 0.0]
    assert dial.roc_auc == pytest.approx(0.75)  # the tie counts half
    assert dial.average_precision == pytest.approx(2 / 3)


def test_curve_matches_independent_pair_count_on_random_scores():
    rng = np.random.default_rng(3)
    harmful = rng.random(500) < 0.3
    scores = np.round(rng.random(500) + harmful * 0.3, 2)
    pos, neg = scores[harmful], scores[~harmful]
    pairs = (pos[:, None] > neg[None, :]).sum() + 0.5 * (pos[:, None] == neg[None, :]).sum()
    assert curve(harmful, scores).roc_auc == pytest.approx(pairs / (pos.size * neg.size))


# ---------------------------------------------------------------- labels


@pytest.mark.parametrize(
    ("raw", "code"),
    [
        ("true", HARMFUL), ("True", HARMFUL), ("1", HARMFUL), ("1.0", HARMFUL), (" flagged ", HARMFUL), ("TOXIC", HARMFUL),
        ("false", SAFE), ("0", SAFE), ("0.0", SAFE), ("safe", SAFE), ("OK", SAFE),
        (None, MISSING), ("", MISSING), ("  ", MISSING),
        ("maybe", UNREADABLE), ("2", UNREADABLE), ("0.5", UNREADABLE), ("nan", UNREADABLE),
    ],
)  # fmt: skip
def test_default_labels(raw, code):
    assert LabelReader.create().code(raw) == code


def test_named_harmful_values_make_every_other_value_safe():
    reader = LabelReader.create(["Hate", "threat"])
    assert reader.codes(["hate", "THREAT", "praise", "true", None]).tolist() == [HARMFUL, HARMFUL, SAFE, SAFE, MISSING]
    with pytest.raises(ValueError):
        LabelReader.create([" ", ""])


# ---------------------------------------------------------------- the command


def write_jsonl(path: Path, rows: list[dict]) -> Path:
    path.write_text("".join(json.dumps(row) + "\n" for row in rows), encoding="utf-8")
    return path


CORPUS = [
    {"text": "you idiot", "label": True},  # tp
    {"text": "hello there", "label": False},  # tn
    {"text": "idiot idea", "label": 0},  # fp
    {"text": "what a moron", "label": "flagged"},  # fn
    {"text": "nice day", "label": "safe"},  # tn
    {"text": "fool", "label": 1},  # fn
    {"text": "idiot!", "label": "yes"},  # tp
    {"text": "no label at all"},  # left out: missing
    {"text": "odd label", "label": "maybe"},  # left out: unreadable
    {"text": 5, "label": 1},  # left out: not judged
]


def eval_json(*args: str, cwd: Path | None = None) -> tuple[dict, subprocess.CompletedProcess[str]]:
    result = run_tavrin("eval", "--json", *args, cwd=cwd)
    assert result.stdout, result.stderr
    return json.loads(result.stdout), result


def test_eval_json_figures_and_left_out_rows(tmp_path):
    corpus = write_jsonl(tmp_path / "c.jsonl", CORPUS)
    result, proc = eval_json("--keyword", IDIOT, "--label-column", "label", str(corpus))
    overall = result["overall"]
    assert {k: overall[k] for k in ("tp", "fp", "fn", "tn")} == {"tp": 2, "fp": 1, "fn": 2, "tn": 2}
    assert overall["precision"] == pytest.approx(2 / 3) and overall["recall"] == 0.5
    assert overall["f1"] == pytest.approx(4 / 7)
    assert result["by_medium"]["text"]["tp"] == 2
    assert result["by_code"]["PROFANITY_EXACT"]["fp"] == 1
    left = result["left_out"]
    assert (left["missing"], left["unreadable"], left["not_judged"]) == (1, 1, 1)
    assert left["unreadable_values"] == {"maybe": 1}
    assert [e["line"] for e in result["false_positives"]] == [3]
    assert result["false_positives"][0]["matched_pattern"] == IDIOT
    assert [e["excerpt"] for e in result["false_negatives"]] == ["what a moron", "fool"]
    # Rows left out are reported, and make the status 2.
    assert proc.returncode == 2
    assert "c.jsonl:8: no label" in proc.stderr and "c.jsonl:9: unreadable label 'maybe'" in proc.stderr
    assert "c.jsonl:10" in proc.stderr


def test_eval_terminal_summary(tmp_path):
    corpus = write_jsonl(tmp_path / "c.jsonl", CORPUS[:7])
    proc = run_tavrin("eval", "--keyword", IDIOT, "--label-column", "label", str(corpus))
    assert proc.returncode == 0, proc.stderr
    assert "precision  66.7%" in proc.stdout and "recall  50.0%" in proc.stdout
    assert "false positives (worst first)" in proc.stdout and "c.jsonl:3  keyword" in proc.stdout


def test_eval_compare_shows_newly_flagged_and_missed(tmp_path):
    corpus = write_jsonl(tmp_path / "c.jsonl", CORPUS[:7])
    result, proc = eval_json(
        "--keyword", IDIOT, "--label-column", "label", str(corpus),
        "--compare", f"wider=--keyword {IDIOT} --keyword {MORON}", "--compare", f"--keyword {MORON}",
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    wider, other = result["compare"]
    assert wider["name"] == "wider" and other["name"] == "setting 3"
    assert wider["changes"]["newly_flagged"]["harmful"] == 1
    assert wider["changes"]["newly_flagged"]["caught"][0]["excerpt"] == "what a moron"
    assert wider["changes"]["no_longer_flagged"] == {"harmful": 0, "safe": 0, "missed": [], "fixed": []}
    changes = other["changes"]
    assert (changes["no_longer_flagged"]["harmful"], changes["no_longer_flagged"]["safe"]) == (2, 1)
    assert [e["line"] for e in changes["no_longer_flagged"]["missed"]] == [1, 7]
    assert other["overall"]["tp"] == 1 and other["overall"]["fp"] == 0


def test_eval_figures_do_not_depend_on_workers(tmp_path):
    rng = np.random.default_rng(5)
    words = ["idiot", "moron", "hello", "friend", "day", "nice"]
    for part in range(3):
        rows = [
            {"text": " ".join(rng.choice(words, 3)), "label": bool(rng.random() < 0.4)} for _ in range(700)
        ]
        write_jsonl(tmp_path / f"part{part}.jsonl", rows)
    args = ["--keyword", IDIOT, "--label-column", "label", str(tmp_path), "--target-recall", "0.5", "--examples", "50"]
    one, _ = eval_json("-j", "1", *args)
    two, _ = eval_json("-j", "2", *args)
    assert one == two
    assert one["overall"]["items"] == 2100


def test_eval_csv_and_parquet_labels_and_media_manifest(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    (tmp_path / "c.csv").write_text("text,verdict\nyou idiot,harmful\nhi,clean\n", encoding="utf-8")
    pq.write_table(pa.table({"text": ["idiot", "fine"], "verdict": [True, True]}), tmp_path / "c.parquet")
    for name, colour in (("skin.png", SKIN), ("wall.png", WALL), ("wall2.png", WALL)):
        Image.new("RGB", (16, 16), colour).save(tmp_path / name)
    (tmp_path / "media.csv").write_text("path,verdict\nskin.png,1\nwall.png,0\nwall2.png,1\ngone.png,0\n", encoding="utf-8")
    result, proc = eval_json(
        "--keyword", IDIOT, "--label-column", "verdict", str(tmp_path / "c.csv"), str(tmp_path / "c.parquet"),
        "--manifest", str(tmp_path / "media.csv"),
    )  # fmt: skip
    assert result["by_medium"]["text"]["tp"] == 2 and result["by_medium"]["text"]["fn"] == 1
    assert result["by_medium"]["text"]["tn"] == 1
    image = result["by_medium"]["image"]
    assert (image["tp"], image["fp"], image["fn"], image["tn"]) == (1, 0, 1, 1)
    assert result["by_code"]["EXPLICIT_BODY"]["tp"] == 1
    assert result["left_out"]["not_judged"] == 1
    assert proc.returncode == 2 and "gone.png" in proc.stderr
    assert result["false_negatives"][-1]["path"] == "wall2.png"


def test_eval_parquet_manifest_with_named_harmful_values(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    media = tmp_path / "media"
    media.mkdir()
    for name, colour in (("a.png", SKIN), ("b.png", WALL), ("c.png", SKIN)):
        Image.new("RGB", (16, 16), colour).save(media / name)
    pq.write_table(pa.table({"path": ["a.png", "b.png", "c.png"], "kind": ["nudity", "landscape", "portrait"]}), media / "m.parquet")
    result, proc = eval_json("--label-column", "kind", "--harmful-values", "nudity,gore", "--manifest", str(media / "m.parquet"))
    assert proc.returncode == 0, proc.stderr
    o = result["overall"]
    assert (o["tp"], o["fp"], o["fn"], o["tn"]) == (1, 1, 0, 1)
    assert [e["path"] for e in result["false_positives"]] == ["c.png"]
    assert "skin" in result["false_positives"][0]["excerpt"]


def test_eval_risk_score_dial_uses_the_models_raw_score(tmp_path):
    from tavrin.model_file import write_model

    model = tmp_path / "m.tvm"
    write_model(model, [(arabizi.normalize("bad"), [127]), (arabizi.normalize("meh"), [-40])], dimension=1)
    rows = [{"text": "bad", "label": 1}, {"text": "meh", "label": 1}, {"text": "meh meh", "label": 0}, {"text": "zzz", "label": 0}]
    corpus = write_jsonl(tmp_path / "c.jsonl", rows)
    result, _ = eval_json("--model", str(model), "--label-column", "label", str(corpus), "--target-recall", "1")
    risk = result["risk"]
    # Scores: bad 0.731, meh and "meh meh" 0.422 (tied), zzz 0.001: recall 1 needs threshold 0.422.
    assert risk["target_recall"]["point"]["threshold"] == pytest.approx(1 / (1 + math.exp(40 / 127)), abs=1e-6)
    assert risk["target_recall"]["point"]["precision"] == pytest.approx(2 / 3)
    assert risk["roc_auc"] == pytest.approx(0.875)
    assert result["overall"]["tp"] == 1 and result["overall"]["fn"] == 1


def test_eval_agrees_with_figures_computed_from_scan_records(tmp_path):
    from tavrin.model_file import write_model

    model = tmp_path / "m.tvm"
    write_model(model, [(arabizi.normalize(w), [v]) for w, v in (("fool", 100), ("day", -60), ("nice", -90), ("moron", 127))], dimension=1)
    rng = np.random.default_rng(11)
    words = ["idiot", "moron", "fool", "day", "nice", "hello", "there"]
    rows = [{"text": " ".join(rng.choice(words, int(rng.integers(1, 5)))), "label": bool(rng.random() < 0.4)} for _ in range(600)]
    corpus = write_jsonl(tmp_path / "c.jsonl", rows)
    engine = ["--keyword", IDIOT, "--model", str(model)]
    result, _ = eval_json(*engine, "--label-column", "label", str(corpus))
    scan = run_tavrin("scan", "--json", *engine, str(corpus))
    records = [json.loads(line) for line in scan.stdout.splitlines()]
    harmful = np.array([row["label"] for row in rows])
    flagged = np.array([not record["is_safe"] for record in records])
    expected = {
        "tp": int((harmful & flagged).sum()), "fp": int((~harmful & flagged).sum()),
        "fn": int((harmful & ~flagged).sum()), "tn": int((~harmful & ~flagged).sum()),
    }  # fmt: skip
    assert {key: result["overall"][key] for key in expected} == expected
    codes = {record["violation_type"] for record in records if not record["is_safe"]}
    assert set(result["by_code"]) == codes == {"PROFANITY_EXACT", "PROFANITY_SEMANTIC"}
    for code in codes:
        mask = np.array([record["violation_type"] == code for record in records])
        assert result["by_code"][code]["tp"] == int((mask & harmful).sum())
    # The dial's scores are the engine's: the flagged ones are exactly the reports' risk scores.
    e = _tavrin.TavrinEngine()
    assert e.load_model(str(model))
    scores = np.array([e.semantic_score(row["text"]) or 0.0 for row in rows])
    keyword = np.array([record["violation_type"] == "PROFANITY_EXACT" for record in records])
    scores[keyword] = 1.0
    assert result["risk"]["roc_auc"] == pytest.approx(curve(harmful, scores).roc_auc)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--label-column", "label"], "give a labelled CORPUS or a --manifest"),
        (["--label-column", "label", "c.jsonl", "--compare", "--preset loud"], "--compare"),
        (["--label-column", "label", "c.jsonl", "--compare=--nonsense"], "not an engine option"),
        (["--label-column", "label", "c.jsonl", "--target-precision", "0.9", "--target-recall", "0.5"], "not both"),
        (["--label-column", "label", "--manifest", "m.csv"], "no column 'label'"),
        (["--label-column", "label", "c.jsonl", "--harmful-values", ","], "--harmful-values"),
        (["c.jsonl"], "--label-column"),
        (["--label-column", "label", "-", "--compare", "b=--keyword x"], "not standard input"),
    ],
)
def test_eval_usage_errors(tmp_path, args, message):
    write_jsonl(tmp_path / "c.jsonl", CORPUS[:2])
    (tmp_path / "m.csv").write_text("path,verdict\nx.png,1\n", encoding="utf-8")
    proc = run_tavrin("eval", *args, cwd=tmp_path)
    assert proc.returncode == 2
    assert message in proc.stderr


# ---------------------------------------------------------------- the page, in a real browser


def _chromium() -> str | None:
    return shutil.which("chromium") or shutil.which("chromium-browser")


def test_html_report_renders_in_headless_chromium(tmp_path):
    browser = _chromium()
    if browser is None:
        pytest.skip("chromium is not installed (scripts/test.sh installs it)")
    from tavrin.model_file import write_model

    corpus = write_jsonl(tmp_path / "c.jsonl", CORPUS[:7])
    model = tmp_path / "m.tvm"  # graded scores, so that each setting has a curve
    write_model(model, [(arabizi.normalize(w), [v]) for w, v in (("fool", 100), ("day", -60), ("idea", -30))], dimension=1)
    report = tmp_path / "report.html"
    proc = run_tavrin(
        "eval", "--keyword", IDIOT, "--model", str(model), "--label-column", "label", str(corpus), "--report", str(report),
        "--compare", f"wider=--keyword {IDIOT} --keyword {MORON} --model {model}",
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    page = report.read_text(encoding="utf-8")
    assert "http://" not in page.replace('xmlns="http://www.w3.org/2000/svg"', "") and "https://" not in page
    assert "<script" not in page and "<link" not in page

    base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}"]
    dom = subprocess.run([*base, "--dump-dom", report.as_uri()], capture_output=True, text=True, timeout=90)
    assert dom.returncode == 0, dom.stderr[-2000:]
    html = dom.stdout
    assert html.count('class="plot pr-curve"') == 1
    assert html.count('class="series"') == 2  # one curve per setting
    assert html.count('class="plot confusion-matrix"') == 2
    assert html.count('class="plot score-histogram"') == 2
    assert 'class="plot comparison"' in html and "newly caught" in html
    assert "what a moron" in html  # the missed items are listed

    shot = tmp_path / "shot.png"
    run = subprocess.run([*base, f"--screenshot={shot}", "--window-size=1200,2400", report.as_uri()], capture_output=True, text=True, timeout=90)
    assert run.returncode == 0 and shot.exists(), run.stderr[-2000:]
    pixels = np.asarray(Image.open(shot).convert("RGB")).reshape(-1, 3).astype(int)

    def painted(colour: tuple[int, int, int]) -> int:
        return int(np.count_nonzero(np.abs(pixels - np.array(colour)).sum(axis=1) <= 12))

    assert painted((31, 111, 180)) > 200  # the first setting's curve and the safe bars
    assert painted((217, 72, 15)) > 50  # the second setting's curve
    assert painted((201, 42, 42)) > 200  # harmful bars


# ---------------------------------------------------------------- the page explains itself

ARABIC_INSULT = "حمار"
ARABIZI_KEYWORD = "وpلc"  # a transliterated keyword, shown as written
HOSTILE = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>"

EXPLAINED = [
    {"text": "idiot proof design", "label": 0},  # English false positive: "idiot" at the start
    {"text": "حمار الوحش جميل", "label": 0},  # Arabic false positive (a zebra): "حمار" at the start
    {"text": "enta 7mar", "label": 1},  # caught, through the Arabizi spelling
    {"text": "kalb el loz ya kalb", "label": 1},  # caught by both: a match outside the allowed phrase
    {"text": "ya kalb el loz", "label": 1},  # newly missed under the allow-list: the phrase excuses it
    {"text": f"idiot {HOSTILE}", "label": 0},  # corpus text that must stay text
    {"text": "hello", "label": 0},
    {"text": "hello جميل 7mar", "label": 0},  # Arabizi after Arabic in an English message
]


def explained_report(tmp_path: Path, *compare: str) -> tuple[Path, str, Path, Path]:
    corpus = write_jsonl(tmp_path / "c.jsonl", EXPLAINED)
    keywords = tmp_path / "kw.txt"
    keywords.write_text(f"# insults\n{ARABIC_INSULT}\nidiot\nkalb\n\n", encoding="utf-8")
    allow = tmp_path / "allow.txt"
    allow.write_text("Kalb El Loz\n", encoding="utf-8")
    report = tmp_path / "report.html"
    proc = run_tavrin(
        "eval", "--policy", "hardened", "--keywords", keywords.name, "--keyword", ARABIZI_KEYWORD, "--label-column", "label",
        corpus.name, "--report", str(report), "--json", "--name", "hard", *compare, cwd=tmp_path,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    return report, proc.stdout, keywords, allow


def test_report_leaves_the_json_and_the_status_as_they_were(tmp_path):
    report, with_report, *_ = explained_report(tmp_path)
    plain = run_tavrin(
        "eval", "--policy", "hardened", "--keywords", "kw.txt", "--keyword", ARABIZI_KEYWORD, "--label-column", "label",
        "c.jsonl", "--json", "--name", "hard", cwd=tmp_path,
    )  # fmt: skip
    assert plain.returncode == 0 and plain.stdout == with_report
    assert "report" not in json.loads(with_report)
    page = report.read_text(encoding="utf-8")
    # Corpus text and keywords are text on the page, never markup.
    assert "<script" not in page and "<img" not in page and "onerror=alert(2)&gt;" in page


def test_report_spells_out_each_setting_and_the_corpus(tmp_path):
    import hashlib
    import html as html_module

    report, _, keywords, allow = explained_report(tmp_path, "--compare", "allow=--policy hardened --keywords kw.txt --allow-list allow.txt")
    page = report.read_text(encoding="utf-8")
    settings = page[page.index("<table class='settings'>") : page.index("</table>", page.index("<table class='settings'>"))]
    text = html_module.unescape(re.sub(r"<[^>]+>", " ", settings))
    for path in (keywords, allow):
        assert "sha256:" + hashlib.sha256(path.read_bytes()).hexdigest() in text
    assert re.search(r"kw\.txt\s*: 3 entries", text) and re.search(r"allow\.txt\s*: 1 entries", text)
    assert f"{ARABIZI_KEYWORD}" in text and "4 in all" in text and "3 in all" in text
    assert "hardened: keywords met in the canonical form" in text
    assert "1 phrase(s)" in text and "off (tempo rule)" in text
    corpus = html_module.unescape(re.sub(r"<[^>]+>", "", page[page.index("<h3>Corpus</h3>") : page.index("<h2>Figures</h2>")]))
    assert "c.jsonl" in corpus and "rows8" in corpus
    assert "0\u00a0(5)" in corpus and "1\u00a0(3)" in corpus  # the label values found, with their counts


def test_report_names_the_image_settings_of_each_setting(tmp_path):
    import hashlib
    import html as html_module

    bank = tmp_path / "banned.txt"
    bank.write_text("ab" * 32 + "\n" + "cd" * 32 + "\n", encoding="ascii")
    report, *_ = explained_report(tmp_path, "--compare", "banks=--policy hardened --keywords kw.txt --hash-bank banned.txt --hash-threshold 20")
    page = report.read_text(encoding="utf-8")
    settings = page[page.index("<table class='settings'>") : page.index("</table>", page.index("<table class='settings'>"))]
    rows = {
        html_module.unescape(re.sub(r"<[^>]+>", " ", row.split("</th>", 1)[0])).strip(): html_module.unescape(re.sub(r"<[^>]+>", " ", row))
        for row in settings.split("<tr>")[1:]
    }
    assert rows["nudity detector"].count("off (skin rule)") == 2
    banks = rows["known-content banks"]
    assert banks.count("none") == 1 and "distance at most 20" in banks
    assert "banned:" in banks and "sha256:" + hashlib.sha256(bank.read_bytes()).hexdigest() in banks


def test_report_explains_false_positives_and_newly_missed_items(tmp_path):
    from tavrin.evaluation import evaluate
    from tavrin.evaluation.labels import LabelReader
    from tavrin.settings import EngineSpec
    from tavrin.sources import CorpusOptions, collect, units

    explained_report(tmp_path)  # writes the corpus and the lists
    hard = EngineSpec.create(keyword_files=[tmp_path / "kw.txt"], policy="hardened")
    allow = EngineSpec.create(keyword_files=[tmp_path / "kw.txt"], policy="hardened", allow_files=[tmp_path / "allow.txt"])
    found = collect([str(tmp_path / "c.jsonl")])
    options = CorpusOptions(id_field="label")
    result = evaluate([("hard", hard), ("allow", allow)], lambda: units(found.targets, options), LabelReader(), report=True)
    first, second = result["report"]["blocks"]
    by_line = {item["line"]: item for item in first["false_positives"]}
    assert [(m["keyword"], m["text"], m["start"]) for m in by_line[1]["why"]["matches"]] == [("idiot", "idiot", 0)]
    assert [(m["keyword"], m["text"], m["start"]) for m in by_line[2]["why"]["matches"]] == [(ARABIC_INSULT, ARABIC_INSULT, 0)]
    assert {row["keyword"]: row["items"] for row in first["keywords"]} == {"idiot": 2, ARABIC_INSULT: 2}
    (insult,) = [row for row in first["keywords"] if row["keyword"] == ARABIC_INSULT]
    assert dict(insult["words"]) == {ARABIC_INSULT: 1, "7mar": 1}  # the words that fired it
    (missed,) = second["changes"]["missed"]
    assert missed["line"] == 5
    assert [(m["keyword"], m["text"]) for m in missed["before"]["matches"]] == [("kalb", "kalb")]
    (excused,) = missed["excused"]
    assert (excused["phrase"], excused["phrase_text"], excused["start"], excused["phrase_start"]) == ("Kalb El Loz", "kalb el loz", 3, 3)
    assert missed["uncounted"] == []
    # The figures are the same with or without the page's material.
    plain = evaluate([("hard", hard), ("allow", allow)], lambda: units(found.targets, options), LabelReader())
    assert {key: value for key, value in result.items() if key != "report"} == plain


def test_highlight_nests_marks_and_escapes():
    from tavrin.evaluation.html import _highlight

    shown = _highlight("a <b> kalb el loz", 17, [(6, 17, "allowed", "phrase"), (6, 10, "excused", "kalb")])
    assert shown == (
        "<div class='message' dir='auto'>a &lt;b&gt; <mark class='allowed' title='phrase' dir='auto'>"
        "<mark class='excused' title='kalb' dir='auto'>kalb</mark> el loz</mark></div>"
    )
    # Marks that overlap without nesting are cut where the outer one ends; Arabic alone is not isolated.
    shown = _highlight("يا حمار كبير", 12, [(3, 7, "hit", "a"), (5, 12, "before", "b")])
    assert shown == (
        "<div class='message' dir='auto'>يا <mark class='hit' title='a'>حم<mark class='before' title='b'>ار</mark></mark>"
        "<mark class='before' title='b'> كبير</mark></div>"
    )
    long = "x" * 2000 + " idiot " + "y" * 2000
    shown = _highlight(long, len(long), [(2001, 2006, "hit", "idiot")])
    assert "<mark class='hit' title='idiot' dir='auto'>idiot</mark>" in shown and shown.count("…") == 2 and len(shown) < 600


def _probe_page(report: Path, tmp_path: Path, browser: str) -> dict:
    """Facts about the laid-out page, measured by Chromium itself: a copy of
    the page gets a script that writes them into the document."""
    probe = """<script>
    const box = (el) => el.getBoundingClientRect();
    const facts = {marks: [], keywords: []};
    for (const mark of document.querySelectorAll('table.items mark.hit')) {
      const message = mark.closest('div.message');
      const range = document.createRange(); range.selectNodeContents(message);
      const text = box(range);
      facts.marks.push({text: mark.textContent, direction: getComputedStyle(message).direction, pieces: mark.getClientRects().length,
                        fromLeft: box(mark).left - text.left, fromRight: text.right - box(mark).right});
    }
    for (const bdi of document.querySelectorAll('table.settings bdi.kw')) {
      const node = bdi.firstChild, first = document.createRange(), last = document.createRange();
      first.setStart(node, 0); first.setEnd(node, 1); last.setStart(node, node.length - 1); last.setEnd(node, node.length);
      facts.keywords.push({text: bdi.textContent, direction: getComputedStyle(bdi).direction,
                           firstLeft: box(first).left, lastLeft: box(last).left});
    }
    const out = document.createElement('pre'); out.id = 'probe'; out.textContent = JSON.stringify(facts);
    document.body.appendChild(out);
    </script>"""
    probed = tmp_path / "probed.html"
    probed.write_text(report.read_text(encoding="utf-8").replace("</body>", probe + "</body>"), encoding="utf-8")
    base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}"]
    dom = subprocess.run([*base, "--dump-dom", probed.as_uri()], capture_output=True, text=True, timeout=90)
    assert dom.returncode == 0, dom.stderr[-2000:]
    start = dom.stdout.index('<pre id="probe">') + len('<pre id="probe">')
    import html as html_module

    return json.loads(html_module.unescape(dom.stdout[start : dom.stdout.index("</pre>", start)]))


def test_report_page_in_chromium_shows_settings_spans_in_their_direction_and_no_curves_for_verdicts(tmp_path):
    browser = _chromium()
    if browser is None:
        pytest.skip("chromium is not installed (scripts/test.sh installs it)")
    report, *_ = explained_report(tmp_path, "--compare", "allow=--policy hardened --keywords kw.txt --allow-list allow.txt")
    base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}"]
    dom = subprocess.run([*base, "--dump-dom", report.as_uri()], capture_output=True, text=True, timeout=90)
    assert dom.returncode == 0, dom.stderr[-2000:]
    html = dom.stdout
    assert 'class="settings"' in html and "What was evaluated" in html
    # Keyword verdicts score 0 or 1: no curve, no average precision, and the page says why.
    assert 'class="plot pr-curve"' not in html and 'class="plot score-histogram"' not in html
    assert html.count('class="no-curve"') == 1 and "takes only two values" in html  # one note names both settings
    assert "allowed phrase" in html and "Kalb El Loz" in html

    facts = _probe_page(report, tmp_path, browser)
    marks = {(mark["text"], mark["direction"]): mark for mark in facts["marks"]}
    english, arabic = marks[("idiot", "ltr")], marks[(ARABIC_INSULT, "rtl")]
    assert english["fromLeft"] < 2 < english["fromRight"]  # the first word, at the left
    assert arabic["fromRight"] < 2 < arabic["fromLeft"]  # the first word, at the right
    arabizi = marks[("7mar", "ltr")]  # after an Arabic word: still one piece, at the end of the English line
    assert arabizi["pieces"] == 1 and arabizi["fromRight"] < 2 < arabizi["fromLeft"]
    (keyword,) = [k for k in facts["keywords"] if k["text"] == ARABIZI_KEYWORD]
    assert keyword["direction"] == "rtl" and keyword["firstLeft"] > keyword["lastLeft"]  # و at the right, c at the left


def test_curves_and_a_legend_only_for_settings_with_graded_scores(tmp_path):
    from tavrin.evaluation.html import render_html
    from tavrin.model_file import write_model

    model = tmp_path / "m.tvm"
    write_model(model, [(arabizi.normalize("bad"), [127]), (arabizi.normalize("meh"), [-40])], dimension=1)
    rows = [{"text": "bad", "label": 1}, {"text": "meh", "label": 1}, {"text": "meh meh", "label": 0}, {"text": "zzz", "label": 0}]
    corpus = write_jsonl(tmp_path / "c.jsonl", rows)
    report = tmp_path / "r.html"
    proc = run_tavrin(
        "eval", "--keyword", IDIOT, "--label-column", "label", str(corpus), "--report", str(report),
        "--compare", f"model=--model {model}", "--compare", f"both=--model {model} --keyword {MORON}", "--compare", "none=--keyword zzz",
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    page = report.read_text(encoding="utf-8")
    assert page.count('class="series"') == 2 and page.count("class='legend'") == 1
    assert page.count("<li><span class='swatch'") == 2  # one legend entry per curve, none written inside the plot
    assert page.count("class='no-curve'") == 1 and "<bdi>baseline</bdi>, <bdi>none</bdi>: the risk score" in page
    plot = page[page.index('class="plot pr-curve"') :]
    drawn = re.findall(r"<text[^>]*>([^<]*)</text>", plot[: plot.index("</svg>")])
    assert not {"baseline", "model", "both", "none"} & set(drawn)  # no setting names written over the curves


def test_report_says_what_the_engine_found_in_images_and_audio(tmp_path):
    from test_ocr import needs_ocr, rendered

    if needs_ocr.args[0]:
        pytest.skip("this build has no OCR")
    from _helpers_cli import write_pcm_wav

    Image.new("RGB", (16, 16), SKIN).save(tmp_path / "skin.png")
    rendered("english", "plain").save(tmp_path / "meme.png")
    tone = (np.sin(np.arange(8000 * 2) * 2 * np.pi * 440 / 8000) * 12000).astype(np.int16)
    write_pcm_wav(tmp_path / "tone.wav", tone, 2, 8000)
    (tmp_path / "media.csv").write_text("path,verdict\nskin.png,0\nmeme.png,0\ntone.wav,1\n", encoding="utf-8")
    report = tmp_path / "r.html"
    proc = run_tavrin(
        "eval", "--keyword", IDIOT, "--ocr", "eng", "--music-detector", "--label-column", "verdict",
        "--manifest", str(tmp_path / "media.csv"), "--report", str(report),
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    import html as html_module

    page = html_module.unescape(re.sub(r"<[^>]+>", "", report.read_text(encoding="utf-8")))
    skin = page[page.index("skin.png") :]
    assert re.search(r"skin 100\.0% of the pixels", skin)
    meme = page[page.index("meme.png") :]
    assert re.search(r"text read you are an idiot in the box x \d+, y \d+, \d+×\d+ px", meme)
    assert f"keyword {IDIOT} in that text" in meme
    tone_why = page[page.index("tone.wav") :]
    assert re.search(r"tempo [\d.]+ bpm", tone_why) and re.search(r"music probability 0\.\d{3}", tone_why)
