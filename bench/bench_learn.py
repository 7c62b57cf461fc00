"""Training and evaluation on a real labelled corpus, against the peers a user
would otherwise reach for.

Corpus: Debian's Spanish fortune cookies, ``fortunes-es`` (ordinary) and
``fortunes-es-off`` (offensive, ROT13-encoded as fortune files are, filed by
kind). Each cookie is one message, labelled by the package it came from.
A seeded fifth of it is the test split, never seen by training.

Contenders on the test split, all on the same tokens (the engine's own:
transliterated, split at ASCII whitespace and punctuation):

- the trained TVM1 model, judged by the engine through ``tavrin eval``
  (operating point: best F1 on training's own held-out part);
- scikit-learn's LogisticRegression on the same token counts, the reference
  of what an unconstrained linear bag-of-words model reaches (operating point
  chosen the same way, on the same held-out part);
- the Spanish word list that the ``glin-profanity`` package ships, used as
  a keyword list (spelled as the transliteration renders it, as ``tavrin
  scan`` advises), which is what a user without a model would deploy.

Goals: TVM1 within 0.03 F1 of the logistic regression and well above the
keyword list; ``tavrin eval`` over a million messages at most 1.2 times
``tavrin scan --output`` of the same corpus (both -j 2, wall time); training
time and peak memory for a million messages are recorded.

Everything it needs is installed here when missing: the two Debian packages
(apt-get, as root) and scikit-learn, scipy and glin-profanity (pip).
"""

from __future__ import annotations

import codecs
import glob
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from typing import Any

import numpy as np

from benchlib import FULL, finish, heading, note, table, target

FORTUNES = "/usr/share/games/fortunes"
SEED = 20241215
BIG = int(os.environ.get("TAVRIN_BENCH_LEARN_MESSAGES", 1_000_000 if FULL else 200_000))


def ensure() -> None:
    missing = [pkg for pkg in ("fortunes-es", "fortunes-es-off") if subprocess.run(["dpkg", "-s", pkg], capture_output=True).returncode]
    if missing:
        prefix = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run([*prefix, "apt-get", "update", "-qq"], check=True)
        subprocess.run([*prefix, "apt-get", "install", "-y", "-qq", *missing], check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    wanted = {"sklearn": "scikit-learn", "scipy": "scipy", "glin_profanity": "glin-profanity"}
    absent = [pip for module, pip in wanted.items() if importlib.util.find_spec(module) is None]
    if absent:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *absent], check=True)


def cookies(pattern: str, rot13: bool) -> list[str]:
    out: list[str] = []
    for path in sorted(glob.glob(pattern)):
        if path.endswith((".dat", ".u8")) or os.path.isdir(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        if rot13:
            text = codecs.decode(text, "rot13")
        out.extend(" ".join(part.split()) for part in text.split("\n%\n") if part.strip() and part.strip() != "%")
    return out


def write_jsonl(path: str, texts: list[str], labels: np.ndarray) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        for text, label in zip(texts, labels.tolist()):
            handle.write(json.dumps({"text": text, "label": bool(label)}, ensure_ascii=False) + "\n")


def tavrin(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tavrin", *args], capture_output=True, text=True, encoding="utf-8")


def run_measured(args: list[str], peak: bool = False) -> Any:
    """Run ``tavrin ARGS``: wall seconds, CPU seconds and exit status of that process (and its peak MiB)."""
    started = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-m", "tavrin", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    result = (time.perf_counter() - started, usage.ru_utime + usage.ru_stime, child.returncode)
    return (*result, usage.ru_maxrss / 1024) if peak else result


def f1(harmful: np.ndarray, flagged: np.ndarray) -> tuple[float, float, float]:
    tp = int(np.count_nonzero(harmful & flagged))
    fp = int(np.count_nonzero(~harmful & flagged))
    fn = int(np.count_nonzero(harmful & ~flagged))
    precision = tp / (tp + fp) if tp + fp else 0.0
    recall = tp / (tp + fn) if tp + fn else 0.0
    return precision, recall, (2 * tp / (2 * tp + fp + fn) if tp else 0.0)


def main() -> None:
    ensure()
    warnings.filterwarnings("ignore", category=FutureWarning)  # scikit-learn's renaming of C
    from glin_profanity import __file__ as glin_file
    from sklearn.linear_model import LogisticRegression

    from tavrin import arabizi
    from tavrin.evaluation.metrics import curve
    from tavrin.training import _split, _tokenise

    heading("learning from labels: Spanish fortune cookies")
    ordinary = cookies(f"{FORTUNES}/es/*", rot13=False)
    offensive = cookies(f"{FORTUNES}/off/es/off/*", rot13=True) or cookies(f"{FORTUNES}/es/off/*", rot13=True)
    texts = ordinary + offensive
    labels = np.concatenate([np.zeros(len(ordinary), np.int8), np.ones(len(offensive), np.int8)])
    print(f"{len(ordinary)} ordinary and {len(offensive)} offensive cookies")
    test = _split(labels, 0.2, SEED)
    train_texts = [t for t, h in zip(texts, test.tolist()) if not h]
    test_texts = [t for t, h in zip(texts, test.tolist()) if h]
    train_labels, test_labels = labels[~test], labels[test]
    work = tempfile.mkdtemp(prefix="tavrin-bench-learn-")
    try:
        write_jsonl(f"{work}/train.jsonl", train_texts, train_labels)
        write_jsonl(f"{work}/test.jsonl", test_texts, test_labels)
        harmful = test_labels == 1

        # The trained model, through the engine.
        started = time.perf_counter()
        trained = tavrin("model", "train", "--label-column", "label", "--json", "--seed", "1", "--dimension", "8", f"{work}/train.jsonl", f"{work}/m.tvm")
        train_seconds = time.perf_counter() - started
        if trained.returncode != 0:
            raise SystemExit(trained.stderr)
        evaluated = tavrin("eval", "--json", "-j", "1", "--label-column", "label", "--model", f"{work}/m.tvm", f"{work}/test.jsonl")
        ours = json.loads(evaluated.stdout)["overall"]

        # Logistic regression on the same tokens, threshold chosen on the same held-out part.
        inner = _split(train_labels, 0.2, 1)  # what `model train --seed 1` holds out
        tokenised = _tokenise(train_texts)
        index = {token: i for i, token in enumerate(tokenised.vocabulary)}
        x_all = tokenised.counts
        x_test = _tokenise(test_texts, index).counts
        rows = []
        chosen: tuple[float, float, float] | None = None  # held-out F1, C, test F1
        for c in (0.3, 1.0, 3.0):
            model = LogisticRegression(C=c, max_iter=3000)
            model.fit(x_all[~inner], train_labels[~inner])
            point = curve(train_labels[inner] == 1, model.decision_function(x_all[inner])).best_f1()
            p, r, f = f1(harmful, model.decision_function(x_test) >= point["threshold"])
            rows.append([f"logistic regression C={c}", f"{p:.3f}", f"{r:.3f}", f"{f:.3f}"])
            if chosen is None or point["f1"] > chosen[0]:
                chosen = (point["f1"], c, f)
        assert chosen is not None
        lr_f1 = chosen[2]
        rows.append([f"logistic regression, C={chosen[1]} chosen on held-out", "", "", f"{lr_f1:.3f}"])

        # The keyword list a user would pick.
        words = json.load(open(os.path.join(os.path.dirname(glin_file), "data", "dictionaries", "spanish.json"), encoding="utf-8"))["words"]
        with open(f"{work}/es.txt", "w", encoding="utf-8") as handle:
            handle.write("".join(arabizi.normalize(word.lower()) + "\n" for word in words))
        keyword_eval = tavrin("eval", "--json", "-j", "1", "--label-column", "label", "--keywords", f"{work}/es.txt", f"{work}/test.jsonl")
        kw = json.loads(keyword_eval.stdout)["overall"]

        table(
            ["contender", "precision", "recall", "F1"],
            [
                [f"TVM1 trained ({json.loads(trained.stdout)['vocabulary_size']} tokens), through the engine", f"{ours['precision']:.3f}", f"{ours['recall']:.3f}", f"{ours['f1']:.3f}"],
                *rows,
                [f"glin-profanity Spanish list ({len(words)} words) as keywords", f"{kw['precision'] or 0:.3f}", f"{kw['recall']:.3f}", f"{kw['f1']:.3f}"],
            ],
        )
        print(f"training on {len(train_texts)} cookies took {train_seconds:.1f} s (wall, including start-up and the engine check)")
        target("TVM1 F1 within 0.03 of logistic regression", ours["f1"] >= lr_f1 - 0.03, f"{ours['f1']:.3f} vs {lr_f1:.3f}")
        target("TVM1 F1 well above the keyword list", ours["f1"] >= kw["f1"] + 0.1, f"{ours['f1']:.3f} vs {kw['f1']:.3f}")

        # A million messages: eval against scan --output, and training.
        heading(f"{BIG:,} messages: eval against scan --output, and training")
        rng = np.random.default_rng(SEED)
        pick = rng.integers(0, len(texts), BIG)
        big = f"{work}/big.jsonl"
        write_jsonl(big, [texts[i][:160] for i in pick.tolist()], labels[pick])
        engine = ["--model", f"{work}/m.tvm", "--keywords", f"{work}/es.txt"]
        commands = {
            "scan --output": ["scan", *engine, "-j", "2", "--output", f"{work}/out.jsonl", big],
            "eval": ["eval", *engine, "-j", "2", "--json", "--label-column", "label", big],
        }
        # Best wall time of a few rounds in alternating order, so that load from
        # elsewhere on a shared machine falls on both alike. (The CPU time of
        # the worker processes cannot be had from here: they are not children
        # the command waits for.)
        wall = dict.fromkeys(commands, float("inf"))
        for round_ in range(3 if FULL else 2):
            for name in list(commands)[:: 1 if round_ % 2 == 0 else -1]:
                seconds, _, status = run_measured(commands[name])
                if status not in (0, 1):
                    raise SystemExit(f"{name}: exit status {status}")
                wall[name] = min(wall[name], seconds)
        table(["command", "wall seconds (best)"], [[name, f"{wall[name]:.1f}"] for name in commands])
        ratio = wall["eval"] / wall["scan --output"]
        target("eval at most 1.2x scan --output", ratio <= 1.2, f"{ratio:.2f}x ({wall['eval']:.1f} s vs {wall['scan --output']:.1f} s)")

        seconds, used, status, peak_mib = run_measured(["model", "train", "--label-column", "label", big, f"{work}/big.tvm"], peak=True)
        what = "training a million messages" if BIG == 1_000_000 else f"training {BIG:,} messages"
        note(what, f"{seconds:.1f} s wall, {used:.1f} s CPU, peak {peak_mib:.0f} MiB (exit {status})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
