"""The package's layout: imports run one way, and the old module paths still work.

Every module of ``python/tavrin`` is parsed (not imported), and every import
of a tavrin module counts, wherever it sits: at the top, inside a function,
or under ``TYPE_CHECKING``. The stages (``sources``, ``judging``,
``records``, ``running``) and the modules they share never import a front
end (``cli``, ``learning``, ``evaluation``, ``serve``, ``ray``, ``dask``,
``python -m tavrin``).
"""

from __future__ import annotations

import ast
import importlib
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "tavrin"
FRONT_ENDS = ("tavrin.__main__", "tavrin.cli", "tavrin.learning", "tavrin.evaluation", "tavrin.serve", "tavrin.ray", "tavrin.dask")
# The one module allowed to name front ends: the package's own old-path aliases.
ALIASES = "tavrin._moved"


def module_names(root: Path) -> dict[str, Path]:
    """Module name -> file, for every module of the package at ``root``."""
    names = {}
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names[".".join(parts)] = path
    return names


def imports_of(name: str, path: Path, modules: dict[str, Path]) -> set[str]:
    """The package modules ``name`` imports, anywhere in its file."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    top = name.split(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                source = f"{base}.{node.module}" if node.module else base
            else:
                source = node.module or ""
            # `from package import submodule` imports the submodule.
            targets = [f"{source}.{alias.name}" if f"{source}.{alias.name}" in modules else source for alias in node.names]
        else:
            continue
        for target in targets:
            if target == top or target.startswith(top + "."):
                found.add(target)
    return found


def import_graph(root: Path) -> dict[str, set[str]]:
    modules = module_names(root)
    return {name: imports_of(name, path, modules) for name, path in modules.items()}


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Every strongly connected group of more than one module (or a module importing itself)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:  # Tarjan's algorithm
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph.get(node, ())):
            if other not in graph:
                continue
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1 or node in graph[node]:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def is_front_end(name: str) -> bool:
    return any(name == front or name.startswith(front + ".") for front in FRONT_ENDS)


def test_no_import_cycles():
    assert cycles(import_graph(PACKAGE)) == []


def test_stages_never_import_front_ends():
    wrong = {
        name: sorted(target for target in targets if is_front_end(target))
        for name, targets in import_graph(PACKAGE).items()
        if not is_front_end(name) and name not in ("tavrin", ALIASES)
    }
    assert {name: targets for name, targets in wrong.items() if targets} == {}


def test_package_code_uses_the_new_paths():
    from tavrin._moved import MOVED

    old = {f"tavrin.{name}" for name in MOVED}
    graph = import_graph(PACKAGE)
    assert old.isdisjoint(graph), "a module sits at an old path"
    assert {name: sorted(targets & old) for name, targets in graph.items() if targets & old} == {}


def write_package(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        path = root / "tavrin" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root / "tavrin"


@pytest.mark.parametrize(
    "files, expected",
    [
        # A cycle closed by a function-local import.
        (
            {"__init__.py": "", "a.py": "from .b import x\n", "b.py": "def x():\n    from .a import y\n"},
            [["tavrin.a", "tavrin.b"]],
        ),
        # One closed under TYPE_CHECKING, through a subpackage and an absolute import.
        (
            {
                "__init__.py": "",
                "s/__init__.py": "",
                "s/m.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import tavrin.f\n",
                "f.py": "from .s import m\n",
            },
            [["tavrin.f", "tavrin.s.m"]],
        ),
        # Imports one way only.
        ({"__init__.py": "", "a.py": "from . import b\n", "b.py": "import os\n"}, []),
    ],
)
def test_cycle_finder_sees_every_kind_of_import(tmp_path, files, expected):
    assert cycles(import_graph(write_package(tmp_path, files))) == expected


def test_front_end_finder_sees_a_stage_importing_one(tmp_path):
    root = write_package(tmp_path, {"__init__.py": "", "sources/__init__.py": "", "sources/x.py": "def f():\n    from ..cli import y\n", "cli/__init__.py": ""})
    graph = import_graph(root)
    assert [target for target in graph["tavrin.sources.x"] if is_front_end(target)] == ["tavrin.cli"]


# Old paths, as programs and the README import them.
OLD_NAMES = [
    ("tavrin.pipeline", ["Renderer", "Outcome", "run", "failed", "process", "item_count", "parse_json_rows", "MEDIA"]),
    ("tavrin.parts", ["plan", "CsvRange", "JsonLinesRange", "ParquetPart", "TextRange", "parquet_part_columns", "text_lines"]),
    ("tavrin.pool", ["WorkerPool", "WorkerError", "FAULT_ENV", "RETRIES"]),
    ("tavrin.sources", ["collect", "units", "CorpusOptions", "TextChunk", "FileUnit", "InputError", "JsonLinesChunk", "ArrowChunk"]),
    ("tavrin.judging", ["Judge", "judge_for", "judge_table", "table_columns", "read_head"]),
    ("tavrin.records", ["RecordBatch", "arrow_schema", "json_lines", "json_lines_bytes", "json_record", "COLUMNS"]),
    ("tavrin.sinks", ["StreamSink", "open_file_sink", "write_atomically"]),
    ("tavrin.worker_start", ["wants_workers", "SMALL_INPUT_BYTES", "usable_cores"]),
    ("tavrin.command", ["main"]),
    ("tavrin.cli", ["main", "build_parser", "report_to_dict"]),
    ("tavrin.console", ["Console"]),
    ("tavrin.arguments", ["add_engine_options", "engine_settings"]),
    ("tavrin.learn_cli", ["add_eval_command", "add_train_command"]),
    pytest.param("tavrin.training", ["train", "TrainOptions"], marks=pytest.mark.skipif(importlib.util.find_spec("scipy") is None, reason="needs scipy")),
    ("tavrin.parquet_shards", ["ShardStitcher", "shard"]),
    ("tavrin.arrow_arrays", ["bools", "strings"]),
    ("tavrin.text_records", ["text_records"]),
    ("tavrin.explain", ["explained_json_lines", "text_matches"]),
    ("tavrin.settings", ["EngineSpec", "SettingsError"]),
    ("tavrin.media", ["load_image", "read_keywords"]),
    ("tavrin.arabizi", ["normalize"]),
]


@pytest.mark.parametrize("module, names", OLD_NAMES)
def test_old_import_paths_still_work(module, names):
    imported = importlib.import_module(module)
    missing = [name for name in names if not hasattr(imported, name)]
    assert missing == []


def test_an_old_path_is_the_module_that_holds_the_code():
    # So that setting a module's constant through its old name still takes effect.
    from tavrin import pool, worker_start
    from tavrin.running import pool as running_pool, worker_start as running_worker_start

    assert pool is running_pool and worker_start is running_worker_start
    assert pool.WorkerPool.__module__ == "tavrin.running.pool"


def test_light_modules_stay_light():
    # The entry point and `tavrin serve`'s argument parsing run before
    # anything heavy is imported.
    code = "import sys, tavrin.cli.entry, tavrin.cli.arguments; print(sorted(m for m in ('numpy', 'pyarrow', 'tavrin.cli.commands', 'tavrin.records.render') if m in sys.modules))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
