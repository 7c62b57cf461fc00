"""Training TVM1 models from labelled messages."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("scipy")

import _tavrin  # noqa: E402
from _helpers_cli import run_tavrin  # noqa: E402
from tavrin import arabizi  # noqa: E402
from tavrin.evaluation.labels import LabelReader  # noqa: E402
from tavrin.model_file import read_model  # noqa: E402
from tavrin.training import TrainOptions, engine_tokens, read_corpus, train  # noqa: E402

TRICKY = [
    "hello, world",
    "don't a--b",
    "3'ali 7'alas 2'ara 9'arab 33' 3''x",
    "ABC Cpvx CPVX QUIZ",
    "0 1 10 42 99 5",
    "كلب حمار\tenta",
    "no-break\u00a0space and\u2003em",
    "emoji 🙂ok 🙂 ",
    "  leading and trailing  ",
    "",
    "!!!,,,",
    "x\x1fy\x7fz",
    "tab\tsep\nnew\rline\x0bvt\x0cff",
    "ends with 3",
    "'starts with apostrophe",
    "Ünïcödé ÀÉÎ ßẞ",
    "a[b]c{d}e|f~g^h_i`j@k",
]


def test_tokens_are_the_engines_own():
    engine = _tavrin.TavrinEngine()
    tokens, documents = engine_tokens(TRICKY)
    assert documents.tolist() == sorted(documents.tolist())
    for index, text in enumerate(TRICKY):
        ours = [token.encode("utf-8") for token, doc in zip(tokens, documents.tolist()) if doc == index]
        assert ours == engine.semantic_tokens(text), text


def test_pairs_do_not_reach_across_messages():
    # "3" ends one message and "'" starts the next: not the pair 3' (which is غ).
    tokens, documents = engine_tokens(["x3", "'y"])
    assert tokens == ["x" + arabizi.normalize("3"), arabizi.normalize("y")]
    assert documents.tolist() == [0, 1]


def planted(rows: int, seed: int, noise: float = 0.0) -> list[dict]:
    """Messages of neutral words; harmful ones also hold one of a few planted words."""
    rng = np.random.default_rng(seed)
    neutral = [f"w{i}ord" for i in range(60)]
    harmful = ["vox", "pex", "cvx"]
    out = []
    for _ in range(rows):
        bad = bool(rng.random() < 0.35)
        words = list(rng.choice(neutral, rng.integers(2, 9)))
        if bad:
            words.insert(int(rng.integers(0, len(words) + 1)), str(rng.choice(harmful)))
        label = bad if rng.random() >= noise else not bad
        out.append({"text": " ".join(words), "label": label})
    return out


def write_jsonl(path: Path, rows: list[dict]) -> Path:
    path.write_text("".join(json.dumps(row) + "\n" for row in rows), encoding="utf-8")
    return path


def test_training_learns_a_planted_signal_measured_by_the_engine(tmp_path):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", planted(3000, 1))
    corpus = read_corpus([str(corpus_path)], "label", LabelReader.create())
    out = tmp_path / "m.tvm"
    summary = train(corpus, TrainOptions(dimension=8, vocabulary_size=40), str(out))
    held = summary["held_out"]
    assert held["f1"] > 0.97 and held["roc_auc"] > 0.99
    model = read_model(str(out))
    assert model.header.dimension == 8 and len(model.vectors) == summary["vocabulary_size"] <= 40
    planted_tokens = {arabizi.normalize(word) for word in ("vox", "pex", "cvx")}
    assert planted_tokens <= {item["token"] for item in summary["most_harmful"][:3]}
    # The figures are the engine's: judge the held-out part again independently.
    engine = _tavrin.TavrinEngine()
    assert engine.load_model(str(out))
    texts = [row["text"] for row in planted(3000, 1)]
    flagged = sum(not engine.analyze_text(text).is_safe for text in texts)
    assert abs(flagged / len(texts) - 0.35) < 0.05


def test_same_input_and_seed_give_the_same_file(tmp_path):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", planted(1500, 2, noise=0.1))
    files = []
    for name, seed in (("a.tvm", 7), ("b.tvm", 7), ("c.tvm", 8)):
        proc = run_tavrin("model", "train", "--label-column", "label", "--seed", str(seed), str(corpus_path), str(tmp_path / name))
        assert proc.returncode == 0, proc.stderr
        files.append((tmp_path / name).read_bytes())
    assert files[0] == files[1]
    assert files[0][:4] == b"TVM1"
    assert files[2] != files[0]  # another split, another fit


@pytest.mark.parametrize(("option", "value", "figure"), [("--target-precision", 0.8, "precision"), ("--target-recall", 0.75, "recall")])
def test_operating_point_is_placed_on_the_held_out_split(tmp_path, option, value, figure):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", planted(3000, 3, noise=0.12))
    proc = run_tavrin("model", "train", "--label-column", "label", option, str(value), "--json", str(corpus_path), str(tmp_path / "m.tvm"))
    assert proc.returncode == 0, proc.stderr
    held = json.loads(proc.stdout)["held_out"]
    assert held[figure] >= value
    # Not merely reached: the other figure is not thrown away (12 % of the
    # labels are flipped, so about 80 % of the harmful labels are right).
    other = "recall" if figure == "precision" else "precision"
    assert held[other] > 0.6


def test_vocabulary_is_learnt_and_capped(tmp_path):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", planted(2000, 4))
    proc = run_tavrin(
        "model", "train", "--label-column", "label", "--vocabulary-size", "5", "--min-count", "3", "--json",
        str(corpus_path), str(tmp_path / "m.tvm"),
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    assert summary["vocabulary_size"] == 5
    tokens = set(read_model(str(tmp_path / "m.tvm")).vectors)
    # The planted words are what matters most: all kept out of 63 candidates.
    assert {arabizi.normalize(w).encode() for w in ("vox", "pex", "cvx")} <= tokens


def test_separate_validation_corpus(tmp_path):
    write_jsonl(tmp_path / "train.jsonl", planted(1500, 5))
    write_jsonl(tmp_path / "valid.jsonl", planted(500, 6))
    proc = run_tavrin(
        "model", "train", "--label-column", "label", "--validation", str(tmp_path / "valid.jsonl"), "--json",
        str(tmp_path / "train.jsonl"), str(tmp_path / "m.tvm"),
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    summary = json.loads(proc.stdout)
    assert summary["held_out_messages"] == 500 and summary["training_messages"] == 1500


def test_summary_is_readable(tmp_path):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", planted(1000, 8))
    proc = run_tavrin("model", "train", "--label-column", "label", str(corpus_path), str(tmp_path / "m.tvm"))
    assert proc.returncode == 0, proc.stderr
    assert "held-out figures, judged by the engine with the written file" in proc.stdout
    assert "most harmful tokens:" in proc.stdout and arabizi.normalize("vox") in proc.stdout


@pytest.mark.parametrize(
    ("rows", "args", "message"),
    [
        ([{"text": "a b", "label": 1}] * 20, [], "need both harmful and safe"),
        ([{"text": "a b"}] * 20, [], "need both harmful and safe"),
        ([{"text": "a b", "label": i % 2} for i in range(20)], ["--min-count", "100"], "no token occurs in at least 100"),
        ([{"text": "a b", "label": i % 2} for i in range(20)], ["--holdout", "1.5"], "--holdout"),
        ([{"text": "a b", "label": i % 2} for i in range(20)], ["--holdout", "0.2", "--validation", "x.jsonl"], "not allowed with"),
    ],
)
def test_training_usage_errors(tmp_path, rows, args, message):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", rows)
    proc = run_tavrin("model", "train", "--label-column", "label", *args, str(corpus_path), str(tmp_path / "m.tvm"))
    assert proc.returncode == 2
    assert message in proc.stderr
    assert not (tmp_path / "m.tvm").exists()


def test_training_into_a_missing_folder_is_refused_before_the_work(tmp_path):
    corpus_path = write_jsonl(tmp_path / "c.jsonl", planted(200, 1))
    proc = run_tavrin("model", "train", "--label-column", "label", str(corpus_path), str(tmp_path / "no" / "m.tvm"))
    assert proc.returncode == 2
    assert "no such folder" in proc.stderr and "Traceback" not in proc.stderr


def test_rows_without_labels_are_reported(tmp_path):
    rows = planted(600, 9) + [{"text": "lost"}, {"text": "odd", "label": "perhaps"}]
    corpus_path = write_jsonl(tmp_path / "c.jsonl", rows)
    proc = run_tavrin("model", "train", "--label-column", "label", str(corpus_path), str(tmp_path / "m.tvm"))
    assert proc.returncode == 0, proc.stderr
    assert "c.jsonl:601: no label" in proc.stderr and "c.jsonl:602: unreadable label 'perhaps'" in proc.stderr
    assert "left out 2 row(s)" in proc.stderr
