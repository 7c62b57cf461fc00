"""The type stub of `_tavrin` and the annotations of the `tavrin` package.

mypy's stubtest compares the stub with the imported module. It cannot read
the parameters of pybind11 functions, so the parameter names and defaults
are compared here with the signatures pybind11 writes into each docstring.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _tavrin

pytest.importorskip("mypy")

REPO = Path(__file__).resolve().parents[2]
PYTHON_DIR = REPO / "python"
STUB = PYTHON_DIR / "_tavrin.pyi"
ALLOWLIST = PYTHON_DIR / "stubtest-allowlist.txt"


def run_mypy_tool(args: list[str], stub_dir: Path, cwd: Path) -> subprocess.CompletedProcess[str]:
    # A single-module stub installed in site-packages is not visible to
    # mypy, so point it at the stub's folder explicitly.
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=300)


def test_stubtest_passes(tmp_path):
    result = run_mypy_tool(["mypy.stubtest", "--allowlist", str(ALLOWLIST), "_tavrin"], PYTHON_DIR, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


def test_stubtest_sees_the_stub(tmp_path):
    # A stub with a renamed property must fail: proves the check above looks
    # at this stub rather than succeeding for want of one.
    broken = tmp_path / "stub"
    broken.mkdir()
    (broken / "_tavrin.pyi").write_text(STUB.read_text(encoding="utf-8").replace("def bpm(", "def beats("), encoding="utf-8")
    result = run_mypy_tool(["mypy.stubtest", "--allowlist", str(ALLOWLIST), "_tavrin"], broken, tmp_path)
    assert result.returncode != 0
    assert "_tavrin.AudioDetails.bpm" in result.stdout
    assert "_tavrin.AudioDetails.beats" in result.stdout


def test_installed_stub_is_the_source_stub():
    installed = Path(_tavrin.__file__).with_name("_tavrin.pyi")
    assert installed.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")


def _split_params(text: str) -> list[str]:
    """Split a parameter list at top-level commas."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(<{":
            depth += 1
        elif char in "])>}":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_signatures(func: object) -> set[tuple[tuple[str, bool], ...]]:
    """(name, has_default) per parameter, for each overload pybind11 lists."""
    doc = getattr(func, "__doc__", "") or ""
    name = getattr(func, "__name__")
    found = set()
    for match in re.finditer(rf"^(?:\d+\. )?{re.escape(name)}\((.*)\) -> ", doc, re.MULTILINE):
        params = []
        for part in _split_params(match.group(1)):
            if part in ("/", "*"):
                continue
            params.append((re.split(r"[:=]", part)[0].strip(), " = " in part))
        found.add(tuple(params))
    return found


def stub_signatures() -> dict[tuple[str, str], set[tuple[tuple[str, bool], ...]]]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    result: dict[tuple[str, str], set[tuple[tuple[str, bool], ...]]] = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and not any(
                isinstance(d, ast.Attribute) or (isinstance(d, ast.Name) and d.id == "property") for d in item.decorator_list
            ):
                args = item.args.posonlyargs + item.args.args
                defaults = [False] * (len(args) - len(item.args.defaults)) + [True] * len(item.args.defaults)
                sig = tuple((arg.arg, has) for arg, has in zip(args, defaults))
                result.setdefault((node.name, item.name), set()).add(sig)
    return result


SIGNED = [
    (cls, name)
    for cls in ("Preset", "TavrinConfig", "TavrinEngine")
    for name, value in vars(getattr(_tavrin, cls)).items()
    if callable(value) and runtime_signatures(value)
]


def test_every_documented_method_is_in_the_stub():
    stubs = stub_signatures()
    assert {"analyze_text", "analyze_audio_buffer", "load_model", "__init__"} <= {name for _, name in SIGNED}
    missing = [f"{cls}.{name}" for cls, name in SIGNED if (cls, name) not in stubs]
    assert missing == []


@pytest.mark.parametrize(("cls", "name"), SIGNED, ids=[f"{c}.{n}" for c, n in SIGNED])
def test_stub_parameters_match_the_runtime(cls, name):
    runtime = runtime_signatures(getattr(getattr(_tavrin, cls), name))
    stub = stub_signatures()[(cls, name)]
    if name in ("__eq__", "__ne__"):
        # pybind11 lists an overload per accepted type; the stub takes object.
        runtime = {next(iter(runtime))}
    assert stub == runtime


def test_package_passes_strict_mypy(tmp_path):
    result = run_mypy_tool(
        ["mypy", "--strict", "--config-file", str(REPO / "pyproject.toml"), "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(PYTHON_DIR / "tavrin")],
        PYTHON_DIR,
        tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_types_reach_package_users(tmp_path):
    # Types flow from the stub through the package's re-exports.
    user = tmp_path / "user.py"
    user.write_text(
        "import tavrin\n"
        "engine = tavrin.TavrinEngine(tavrin.MODERATE)\n"
        "reveal_type(engine.analyze_text('x').audio.bpm)\n"
        "reveal_type(tavrin.read_model('m').vectors)\n"
        "engine.analyze_audio_buffer([1.0], 8000)\n",
        encoding="utf-8",
    )
    result = run_mypy_tool(["mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(user)], PYTHON_DIR, tmp_path)
    # Older mypy versions qualify builtin names; newer ones do not.
    revealed = re.findall(r'Revealed type is "(.*)"', result.stdout.replace("builtins.", ""))
    assert revealed == ["float", "dict[bytes, tuple[int, ...]]"]
    # A list is not a buffer: the one error mypy must find.
    assert 'Argument 1 to "analyze_audio_buffer" of "TavrinEngine" has incompatible type "list[float]"' in result.stdout
    assert "Found 1 error" in result.stdout
