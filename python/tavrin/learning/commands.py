"""``tavrin eval`` and ``tavrin model train``: the commands that learn from labels.

Kept apart from :mod:`tavrin.cli.commands` so that other commands start without
loading numpy's figures or scipy's optimiser; the heavy modules are
imported when a command runs.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import sys
from collections import deque
from collections.abc import Iterator
from typing import Any

from ..cli.arguments import UsageError, add_engine_options, engine_spec, finite_number, integer, positive_number, scan_jobs, usable_cores

__all__ = ["add_eval_command", "add_train_command"]


def _fraction(text: str) -> float:
    value = positive_number(text)
    if not value < 1:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1 (exclusive), got {text}")
    return value


def _share(text: str) -> float:
    value = positive_number(text)
    if value > 1:
        raise argparse.ArgumentTypeError(f"must be above 0 and at most 1, got {text}")
    return value


def _add_corpus_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--label-column", required=True, metavar="NAME", help="field or column holding each item's label")
    parser.add_argument(
        "--harmful-values",
        metavar="V,...",
        help="comma-separated label values that mean harmful; every other value then means safe "
        "(default: true/1/yes/flagged/harmful/unsafe/toxic/offensive mean harmful, false/0/no/safe/ok/clean mean safe)",
    )
    corpus = parser.add_argument_group("text corpora (.jsonl, .csv, .tsv, .parquet)")
    corpus.add_argument("--text-field", default="text", metavar="NAME", help="message field of JSON Lines rows (default: text)")
    corpus.add_argument("--column", default="text", metavar="NAME", help="message column of CSV/TSV and Parquet files (default: text)")
    corpus.add_argument("--stdin-format", choices=["jsonl"], default="jsonl", help="what '-' reads: JSON Lines (the only labelled form)")


def _reader(args: argparse.Namespace) -> Any:
    from ..evaluation.labels import LabelReader

    values = None if args.harmful_values is None else args.harmful_values.split(",")
    try:
        return LabelReader.create(values)
    except ValueError as error:
        raise UsageError(f"--harmful-values: {error}") from None


# ---------------------------------------------------------------- eval


def add_eval_command(commands: Any) -> None:
    """The ``eval`` subcommand."""
    parser = commands.add_parser(
        "eval",
        help="measure how well settings agree with labelled data",
        description="Judge a labelled corpus (JSON Lines, CSV/TSV, Parquet, or media listed in a --manifest) and report "
        "how the verdicts agree with the labels: confusion counts, precision, recall, F1 and accuracy with 95% "
        "intervals, overall, per medium and per violation code; the risk score as a dial (precision and recall at "
        "every threshold); the misjudged items, worst first. --compare evaluates more settings on the same items.",
    )
    add_engine_options(parser)
    parser.add_argument("corpus", nargs="*", metavar="CORPUS", help="labelled text corpora (files or folders)")
    _add_corpus_options(parser)
    parser.add_argument(
        "--manifest",
        action="append",
        default=[],
        metavar="FILE",
        help="CSV/TSV or Parquet listing media files (column 'path', relative to the manifest) with their labels (repeatable)",
    )
    parser.add_argument(
        "--compare",
        action="append",
        default=[],
        metavar="[NAME=]OPTIONS",
        help="another setting to evaluate on the same items, as engine options in one argument, e.g. "
        "--compare 'new=--keywords new.txt --model m.tvm' (repeatable; each setting stands alone; write --compare=OPTIONS when OPTIONS is a single option)",
    )
    parser.add_argument("--name", default="baseline", help="name of the setting given by the main engine options (default: baseline)")
    parser.add_argument("-j", "--jobs", type=integer(1, 256), metavar="N", help="worker processes (default: the usable cores; small inputs use 1)")
    parser.add_argument("--json", action="store_true", help="print every figure as one JSON object")
    parser.add_argument("--report", metavar="FILE.html", help="also write a self-contained HTML page with the plots")
    parser.add_argument("--target-precision", type=_share, metavar="P", help="report the risk-score threshold that reaches this precision")
    parser.add_argument("--target-recall", type=_share, metavar="R", help="report the risk-score threshold that reaches this recall")
    parser.add_argument("--examples", type=integer(0, 100000), default=20, metavar="N", help="misjudged items listed per kind (default: 20)")
    parser.set_defaults(handler=_eval)


_NAMED = re.compile(r"^([^\s=\-][^\s=]*)=(.*)$", re.DOTALL)


def _compare_settings(args: argparse.Namespace, console: Any) -> list[tuple[str, Any]]:

    settings = [(args.name, engine_spec(args, console))]
    options = argparse.ArgumentParser(prog="--compare", add_help=False, exit_on_error=False)
    add_engine_options(options)
    for number, value in enumerate(args.compare):
        named = _NAMED.match(value.strip())
        name, text = (named.group(1), named.group(2)) if named else (f"setting {number + 2}", value)
        try:
            parsed, extra = options.parse_known_args(shlex.split(text))
        except (argparse.ArgumentError, ValueError) as error:
            raise UsageError(f"--compare {value!r}: {error}") from None
        if extra:
            raise UsageError(f"--compare {value!r}: not an engine option: {' '.join(extra)}")
        if name in (existing for existing, _ in settings):
            raise UsageError(f"--compare {value!r}: the name {name!r} is already used")
        settings.append((name, engine_spec(parsed, console)))
    return settings


def _eval(args: argparse.Namespace, console: Any) -> None:
    from ..evaluation import evaluate
    from ..evaluation.run import USE_RECORD_ID, ManifestError, manifest_units, read_manifest
    from ..sources.files import collect, units
    from ..sources.work import CorpusOptions

    if not args.corpus and not args.manifest:
        raise UsageError("eval: give a labelled CORPUS or a --manifest")
    if args.target_precision is not None and args.target_recall is not None:
        raise UsageError("give --target-precision or --target-recall, not both")
    if args.compare and "-" in args.corpus:
        raise UsageError("--compare reads the corpus once per setting: give files, not standard input")
    reader = _reader(args)
    settings = _compare_settings(args, console)
    manifests = []
    for path in args.manifest:
        try:
            manifests.append(read_manifest(path, args.label_column))
        except ManifestError as error:
            raise UsageError(f"--manifest {error}") from None
    exclude = [(path, "keyword list given with --keywords") for path in args.keywords]
    if args.model is not None:
        exclude.append((args.model, "model given with --model"))
    found = collect(args.corpus, exclude=exclude) if args.corpus else None
    options = CorpusOptions(text_field=args.text_field, column=args.column, id_field=args.label_column, stdin_format=args.stdin_format)
    labels: deque[object] = deque()

    def make_units() -> Iterator[Any]:
        labels.clear()
        if found is not None:
            for unit in units(found.targets, options):
                labels.append(USE_RECORD_ID)
                yield unit
        for manifest in manifests:
            for unit, label in zip(manifest_units(manifest), manifest.labels):
                labels.append(label)
                yield unit

    targets = found.targets if found is not None else []
    if found is not None:
        console.skipped.extend(found.skipped)
    media = sum(len(manifest.paths) for manifest in manifests)
    jobs = usable_cores() if args.jobs is None and media >= 32 else scan_jobs(args, targets)
    console.start_progress((len(targets) + media) * len(settings))

    def progress(number: int, outcome: Any) -> None:
        if number == 0:
            console.account(outcome)  # errors and notes once, from the first setting
        elif console.bar is not None:
            console.bar.update(outcome.files + len(outcome.skipped))

    try:
        result = evaluate(
            settings,
            make_units,
            reader,
            jobs=jobs,
            unit_label=labels.popleft,
            target_precision=args.target_precision,
            target_recall=args.target_recall,
            examples=args.examples,
            on_outcome=progress,
            report=args.report is not None,
            sources=[target.display for target in targets] + [manifest.display for manifest in manifests],
        )
    finally:
        console.close()
    left = result["left_out"]
    for where in left["first"]:
        console.note(f"left out {where}")
    if left["missing"] + left["unreadable"] > len(left["first"]):
        console.note(f"left out {left['missing'] + left['unreadable'] - len(left['first'])} more item(s) without a usable label")
    if args.report is not None:
        from ..evaluation.html import render_html

        _write_atomically(args.report, render_html(result))
    result.pop("report", None)  # the page's own material, not a figure
    if args.json:
        sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    else:
        from ..evaluation.summary import render_text

        sys.stdout.write(render_text(result))
    # The status says whether every item counted, not whether any was flagged.
    console.flagged = 0
    if left["missing"] or left["unreadable"]:
        console.errors += 1  # items left out make the exit status 2, like items that could not be judged


def _write_atomically(path: str, text: str) -> None:
    from ..records.sinks import write_atomically

    try:
        write_atomically(path, text)
    except OSError as error:
        raise UsageError(f"--report {path}: {error.strerror or error}") from None


# ---------------------------------------------------------------- model train


def add_train_command(model_commands: Any) -> None:
    """The ``model train`` subcommand."""
    parser = model_commands.add_parser(
        "train",
        help="learn a model from a labelled text corpus",
        description="Learn a TVM1 model from a labelled text corpus (JSON Lines, CSV/TSV, Parquet): which tokens "
        "enter the model and their signed 8-bit components, fitted to the engine's own scoring rule on the tokens "
        "the engine sees, with the engine's 0.5 flag score placed on a held-out split. Every figure reported is "
        "measured by loading the written file into an engine. Needs scipy: pip install 'tavrin[train]'.",
    )
    parser.add_argument("corpus", nargs="+", metavar="CORPUS")
    parser.add_argument("out", metavar="OUT")
    _add_corpus_options(parser)
    split = parser.add_mutually_exclusive_group()
    split.add_argument("--holdout", type=_fraction, default=0.2, metavar="F", help="share of the corpus held out for the operating point and the figures (default: 0.2)")
    split.add_argument("--validation", action="append", metavar="CORPUS", help="a separate labelled corpus for that instead (repeatable)")
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--target-precision", type=_share, metavar="P", help="place the flag score where held-out precision reaches P (the most recall there)")
    target.add_argument("--target-recall", type=_share, metavar="R", help="place the flag score where held-out recall reaches R (the fewest flags there)")
    parser.add_argument("--seed", type=integer(0, 2**32 - 1), default=0, help="seed of the held-out split (default: 0); same input and seed give the same file")
    parser.add_argument("--vocabulary-size", type=integer(1, 10_000_000), default=20000, metavar="N", help="most tokens in the model (default: 20000)")
    parser.add_argument("--min-count", type=integer(1), default=2, metavar="N", help="fewest messages a token must occur in to be considered (default: 2)")
    parser.add_argument("--dimension", type=integer(1, 65535), default=8, metavar="N", help="components per token; weights range from -N to N (default: 8)")
    parser.add_argument("--regularization", type=positive_number, default=1.0, metavar="C", help="L2 penalty strength (default: 1.0)")
    parser.add_argument("--threshold", type=finite_number, default=0.5, help="the threshold written in the file, which sets the model's own label (default: 0.5)")
    parser.add_argument("--json", action="store_true", help="print the summary as one JSON object")
    parser.set_defaults(handler=_train)


def _train(args: argparse.Namespace, console: Any) -> None:

    try:
        from . import training
    except ImportError as error:  # scipy missing
        raise UsageError(f"model train needs scipy: pip install 'tavrin[train]' ({error})") from None
    reader = _reader(args)
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.out))):
        raise UsageError(f"{args.out}: no such folder")
    options = training.TrainOptions(**{name: getattr(args, name) for name in training.TrainOptions.__dataclass_fields__})
    try:
        corpus = training.read_corpus(args.corpus, args.label_column, reader, text_field=args.text_field, column=args.column)
        validation = None
        if args.validation:
            validation = training.read_corpus(args.validation, args.label_column, reader, text_field=args.text_field, column=args.column)
    except training.TrainingError as error:
        raise UsageError(str(error)) from None
    for note in corpus.notes + (validation.notes if validation is not None else []):
        console.note(note)
    try:
        summary = training.train(corpus, options, args.out, validation=validation, log=console.note)
    except training.TrainingError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"{args.out}: {error.strerror or error}") from None
    if args.json:
        sys.stdout.write(json.dumps(summary, ensure_ascii=False) + "\n")
    else:
        sys.stdout.write(training.render_summary(summary))
