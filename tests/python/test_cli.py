"""The `tavrin` command line, run as a subprocess."""

from __future__ import annotations

import io
import json
import os
from pathlib import Path

import numpy as np
import pytest

import tavrin
from _helpers_cli import drum_loop, run_tavrin, write_float_wav, write_image, write_pcm_wav
from tavrin.console import Console

REPO = Path(__file__).resolve().parents[2]
REPORT_KEYS = {"is_safe", "risk_score", "violation_type", "text", "visual", "audio"}


def rows(stdout: str) -> list[dict]:
    return [json.loads(line) for line in stdout.splitlines()]


@pytest.fixture
def media(tmp_path: Path) -> Path:
    """A folder with one of each medium: two messages (one with a keyword),
    a skin image, a plain image, a drum loop and a quiet clip."""
    folder = tmp_path / "media"
    (folder / "sub").mkdir(parents=True)
    (folder / "chat.txt").write_text("salam\n\nenta 7mar\n", encoding="utf-8")
    write_image(folder / "skin.png", (8, 8), skin_rows=8)
    write_image(folder / "sub" / "wall.jpg", (8, 8), skin_rows=0, fmt="JPEG")
    write_pcm_wav(folder / "drums.wav", np.round(drum_loop() * 32767).astype(np.int16), 2, 16000)
    write_float_wav(folder / "quiet.wav", np.zeros(8000, np.float32), 8000)
    return folder


def test_scan_json_reports_every_medium(media):
    result = run_tavrin("scan", "--json", "--keyword", "حمار", str(media))
    assert result.returncode == 1, result.stderr
    records = rows(result.stdout)
    # Sorted walk: files of a folder and its sub-folders by path.
    assert [(Path(r["path"]).relative_to(media).as_posix(), r["line"], r["medium"]) for r in records] == [
        ("chat.txt", 1, "text"),
        ("chat.txt", 3, "text"),
        ("drums.wav", None, "audio"),
        ("quiet.wav", None, "audio"),
        ("skin.png", None, "image"),
        ("sub/wall.jpg", None, "image"),
    ]
    for record in records:
        assert set(record) == {"path", "line", "id", "medium", "error"} | REPORT_KEYS
        assert record["id"] is None and record["error"] is None
        assert set(record["text"]) == {"flagged", "matched_pattern"}
        assert set(record["visual"]) == {"flagged", "skin_percentage"}
        assert set(record["audio"]) == {"flagged", "corrupted", "bpm"}
    safe_text, keyword, drums, quiet, skin, wall = records
    assert safe_text["is_safe"] and safe_text["violation_type"] == "NONE"
    assert keyword["text"] == {"flagged": True, "matched_pattern": "حمار"}
    assert (keyword["is_safe"], keyword["risk_score"], keyword["violation_type"]) == (False, 1.0, "PROFANITY_EXACT")
    assert drums["violation_type"] == "MUSIC_DETECTED" and drums["audio"]["flagged"]
    assert drums["audio"]["bpm"] == pytest.approx(125.0, abs=1e-3)
    assert 0.15 < drums["risk_score"] <= 1.0
    assert quiet["is_safe"] and quiet["audio"] == {"flagged": False, "corrupted": False, "bpm": 0.0}
    assert skin["visual"] == {"flagged": True, "skin_percentage": 1.0} and skin["violation_type"] == "EXPLICIT_BODY"
    assert wall["is_safe"] and wall["visual"] == {"flagged": False, "skin_percentage": 0.0}


def test_json_values_are_the_engine_report(media):
    # The JSON row carries exactly what the Python API reports for the same file.
    result = run_tavrin("scan", "--json", str(media / "drums.wav"))
    (record,) = rows(result.stdout)
    report = tavrin.moderate_audio_file(tavrin.TavrinEngine(tavrin.STRICT), media / "drums.wav")
    assert record["risk_score"] == report.risk_score
    assert record["audio"]["bpm"] == report.audio.bpm


def test_table_output_is_aligned(media):
    result = run_tavrin("scan", "--keyword", "حمار", str(media))
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    table = lines[: lines.index("")]
    assert table[0].split() == ["PATH", "LINE", "MEDIUM", "VERDICT", "RISK", "VIOLATION", "DETAILS"]
    assert len(table) == 7
    column = table[0].index("VIOLATION")
    violations = [line[column:].split()[0] for line in table[1:]]
    assert violations == ["NONE", "PROFANITY_EXACT", "MUSIC_DETECTED", "NONE", "EXPLICIT_BODY", "NONE"]
    verdict = table[0].index("VERDICT")
    assert [line[verdict:].split()[0] for line in table[1:]] == ["safe", "FLAGGED", "FLAGGED", "safe", "FLAGGED", "safe"]
    assert "6 item(s) judged in 5 file(s): 2 text line(s), 2 image(s), 2 audio clip(s); 3 flagged" in lines[-1]


@pytest.mark.parametrize(("preset", "status"), [("strict", 1), ("moderate", 0)])
def test_preset_changes_the_image_verdict(tmp_path, preset, status):
    path = tmp_path / "third.png"
    write_image(path, (10, 10), skin_rows=3)  # 30% skin: over 0.25, under 0.45
    result = run_tavrin("scan", "--json", "--preset", preset, str(path))
    assert result.returncode == status
    (record,) = rows(result.stdout)
    assert record["visual"]["skin_percentage"] == pytest.approx(0.3)
    assert record["visual"]["flagged"] is (preset == "strict")


def test_all_safe_exits_0(tmp_path):
    (tmp_path / "a.txt").write_text("hello\nsalam\n", encoding="utf-8")
    write_image(tmp_path / "b.png")
    result = run_tavrin("scan", str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


@pytest.mark.parametrize("kind", ["truncated-png", "bad-wav-header", "broken-link", "missing-argument", "not-utf8"])
def test_unreadable_input_among_good_ones_exits_2(media, kind):
    extra: list[str] = []
    where_suffix = ""
    if kind == "truncated-png":
        data = (media / "skin.png").read_bytes()
        bad = media / "cut.png"
        bad.write_bytes(data[: len(data) // 2])
        reason = "image"
    elif kind == "bad-wav-header":
        bad = media / "bad.wav"
        bad.write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x02\x00")
        reason = "WAV"
    elif kind == "broken-link":
        bad = media / "gone.txt"
        os.symlink(media / "nowhere.txt", bad)
        reason = "no such file"
    elif kind == "missing-argument":
        bad = media.parent / "absent.txt"
        extra = [str(bad)]
        reason = "no such file or directory"
    else:
        bad = media / "latin1.txt"
        bad.write_bytes(b"caf\xe9\n")
        reason = "not UTF-8 text"
        where_suffix = ":1"  # the line that could not be read
    result = run_tavrin("scan", "--json", "--keyword", "حمار", str(media), *extra)
    assert result.returncode == 2
    (message,) = [line for line in result.stderr.splitlines() if line.startswith("tavrin: error:")]
    assert message.startswith(f"tavrin: error: {bad}{where_suffix}: ") and reason in message
    # Every good input is still judged and reported, and the bad one has an error record.
    records = rows(result.stdout)
    assert len([r for r in records if r["error"] is None]) == 6
    (error,) = [r for r in records if r["error"] is not None]
    assert error["path"] == str(bad) and error["is_safe"] is None and reason in error["error"]
    assert message.endswith(error["error"])


def test_stdin_lines(tmp_path):
    result = run_tavrin("scan", "--json", "--keyword", "pvc", "-", stdin="first\n\nxpvcx here\r\nlast")
    assert result.returncode == 1
    records = rows(result.stdout)
    assert [(r["path"], r["line"], r["is_safe"]) for r in records] == [
        ("<stdin>", 1, True),
        ("<stdin>", 3, False),
        ("<stdin>", 4, True),
    ]
    assert records[1]["text"]["matched_pattern"] == "pvc"


def test_only_flagged(media):
    result = run_tavrin("scan", "--json", "--only-flagged", "--keyword", "حمار", str(media))
    assert result.returncode == 1
    assert sorted(Path(r["path"]).name for r in rows(result.stdout)) == ["chat.txt", "drums.wav", "skin.png"]
    assert all(not r["is_safe"] for r in rows(result.stdout))


def test_only_flagged_with_nothing_flagged_prints_no_rows(tmp_path):
    (tmp_path / "a.txt").write_text("hello\n", encoding="utf-8")
    result = run_tavrin("scan", "--json", "--only-flagged", str(tmp_path))
    assert (result.returncode, result.stdout) == (0, "")


def test_folder_skips_other_files_but_named_files_are_read_as_text(tmp_path):
    (tmp_path / "notes.md").write_text("xpvcx\n", encoding="utf-8")
    (tmp_path / ".hidden.txt").write_text("xpvcx\n", encoding="utf-8")
    (tmp_path / "a.txt").write_text("fine\n", encoding="utf-8")
    walked = run_tavrin("scan", "--json", "--keyword", "pvc", str(tmp_path))
    assert walked.returncode == 0
    assert [Path(r["path"]).name for r in rows(walked.stdout)] == ["a.txt"]
    assert f"skipped {tmp_path / 'notes.md'}" in walked.stderr
    named = run_tavrin("scan", "--json", "--keyword", "pvc", str(tmp_path / "notes.md"))
    assert named.returncode == 1
    assert rows(named.stdout)[0]["text"]["matched_pattern"] == "pvc"


def test_medium_is_picked_by_content_before_extension(tmp_path):
    write_image(tmp_path / "picture.txt", (4, 4), skin_rows=4, fmt="PNG")
    result = run_tavrin("scan", "--json", str(tmp_path))
    (record,) = rows(result.stdout)
    assert record["medium"] == "image" and record["violation_type"] == "EXPLICIT_BODY"


def test_keyword_files_and_options_combine(tmp_path):
    words = tmp_path / "words.lst"
    words.write_text("# list\nحمار\n", encoding="utf-8")
    more = tmp_path / "more.lst"
    more.write_text("xvx\n", encoding="utf-8")
    messages = tmp_path / "m.txt"
    messages.write_text("ya 7mar\nxvx\npvc\nsafe\n", encoding="utf-8")
    result = run_tavrin("scan", "--json", "--keywords", str(words), "--keywords", str(more), "--keyword", "pvc", str(messages))
    assert [r["text"]["matched_pattern"] for r in rows(result.stdout)] == ["حمار", "xvx", "pvc", ""]


def test_keyword_that_can_never_match_is_warned_about():
    result = run_tavrin("text", "--keyword", "idiot", "you idiot")
    assert result.returncode == 0  # the engine does not find it: texts are transliterated first
    assert "keyword 'idiot' can never match" in result.stderr
    assert "'يديوت'" in result.stderr


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["text", "--model", "{tmp}/missing.tvm", "hello"], "--model {tmp}/missing.tvm: no such file"),
        (["scan", "--model", "{tmp}/junk.tvm", "{tmp}"], "--model {tmp}/junk.tvm: not a valid TVM1 model"),
        (["scan", "--keywords", "{tmp}/none.txt", "{tmp}"], "--keywords {tmp}/none.txt: no such file"),
        (["scan", "--preset", "lenient", "{tmp}"], "invalid choice: 'lenient'"),
        (["scan"], "the following arguments are required"),
        ([], "the following arguments are required"),
        (["model", "build", "{tmp}/none.tsv", "{tmp}/out.tvm"], "{tmp}/none.tsv: no such file"),
        (["model", "inspect", "{tmp}/junk.tvm"], "{tmp}/junk.tvm: not a valid TVM1 model"),
        (["model", "build", "--dimension", "0", "a", "b"], "must be between 1 and 65535"),
    ],
)
def test_usage_errors_exit_2(tmp_path, args, message):
    (tmp_path / "junk.tvm").write_bytes(b"TVM2" + bytes(16))
    result = run_tavrin(*[a.replace("{tmp}", str(tmp_path)) for a in args])
    assert result.returncode == 2
    assert message.replace("{tmp}", str(tmp_path)) in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize(
    ("words", "status", "violation", "pattern"),
    [
        (["enta", "7mar"], 1, "PROFANITY_EXACT", "حمار"),
        (["I will kill you"], 1, "PROFANITY_SEMANTIC", "SEMANTIC_RISK"),
        (["hello there"], 0, "NONE", ""),
    ],
)
def test_text_subcommand(tmp_path, words, status, violation, pattern):
    model = tmp_path / "m.tvm"
    tavrin.write_model(model, {"كيلل": [100, 100]})  # "kill" as transliterated
    result = run_tavrin("text", "--json", "--keyword", "حمار", "--model", str(model), *words)
    assert result.returncode == status, result.stderr
    (record,) = rows(result.stdout)
    assert (record["path"], record["line"], record["medium"]) == (None, None, "text")
    assert (record["violation_type"], record["text"]["matched_pattern"]) == (violation, pattern)
    table = run_tavrin("text", "--keyword", "حمار", "--model", str(model), *words)
    assert table.returncode == status
    assert violation in table.stdout.splitlines()[1]


def test_model_build_then_inspect_then_use(tmp_path):
    tsv = tmp_path / "model.tsv"
    tsv.write_text("# threats\nكيلل\t0.9\nkill\t0.5\nسهوكران\t-0.5\n", encoding="utf-8")
    out = tmp_path / "model.tvm"
    built = run_tavrin("model", "build", str(tsv), str(out), "--dimension", "4", "--threshold", "0.6")
    assert built.returncode == 0, built.stderr
    assert "3 token(s), dimension 4, threshold 0.6" in built.stdout
    assert "line 3: token 'kill'" in built.stderr  # written in a spelling that never matches
    model = tavrin.read_model(out)
    assert model.vectors["كيلل".encode()] == (114,) * 4  # round(0.9 * 127)
    assert model.vectors["سهوكران".encode()] == (-64,) * 4  # round(-63.5), ties to even

    inspected = run_tavrin("model", "inspect", "--json", str(out))
    assert inspected.returncode == 0
    info = json.loads(inspected.stdout)
    assert (info["entry_count"], info["dimension"], info["reserved"], info["duplicates"]) == (3, 4, "00000000", 0)
    assert info["threshold"] == pytest.approx(0.6)
    assert info["tokens"][0] == {"token": "كيلل", "components": [114] * 4}
    table = run_tavrin("model", "inspect", str(out))
    assert "entry_count  3" in table.stdout and "كيلل" in table.stdout

    used = run_tavrin("text", "--json", "--model", str(out), "i will kill")
    assert used.returncode == 1
    assert rows(used.stdout)[0]["violation_type"] == "PROFANITY_SEMANTIC"


def test_model_build_rejects_bad_tsv(tmp_path):
    tsv = tmp_path / "bad.tsv"
    tsv.write_text("a\t0.5\na\t0.1\n", encoding="utf-8")
    result = run_tavrin("model", "build", str(tsv), str(tmp_path / "out.tvm"))
    assert result.returncode == 2
    assert "line 2: token 'a' already defined on line 1" in result.stderr
    assert not (tmp_path / "out.tvm").exists()


def test_version_option():
    result = run_tavrin("--version")
    assert (result.returncode, result.stdout.strip()) == (0, f"tavrin {tavrin.__version__}")


def test_console_script_is_installed(tmp_path):
    import shutil
    import subprocess
    import sys

    script = Path(sys.executable).parent / "tavrin"
    if not script.exists():
        script = Path(shutil.which("tavrin") or "tavrin")
    result = subprocess.run([str(script), "text", "hello"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert "NONE" in result.stdout


def test_examples_smoke():
    # The bundled samples: something of every medium is judged and flagged.
    result = run_tavrin(
        "scan", "--json", "--keywords", "examples/keywords.txt", "--model", "examples/demo_model.tvm", "examples/", cwd=REPO
    )
    assert result.returncode == 1, result.stderr
    records = rows(result.stdout)
    assert {r["medium"] for r in records} == {"text", "image", "audio"}
    flagged = {r["medium"] for r in records if not r["is_safe"]}
    assert flagged == {"text", "image", "audio"}


# ---------------------------------------------------------------- progress bar


class FakeTerminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(("stream", "shown"), [(FakeTerminal(), True), (io.StringIO(), False)])
def test_progress_bar_only_on_a_terminal_and_gone_at_the_end(stream, shown):
    from tavrin.pipeline import Outcome

    console = Console(stream)
    console.start_progress(3)
    assert (console.bar is not None) is shown
    if console.bar is not None:
        console.bar.delay = 0  # draw at once, as after the delay of a long run
    for _ in range(3):
        console.account(Outcome(counts={"text": 5, "image": 0, "audio": 0}, items=5, files=1))
    if console.bar is not None:
        console.bar.refresh()
    drawn = stream.getvalue()
    console.close()
    assert ("3/3" in drawn and "items" in drawn) is shown
    if not shown:
        assert stream.getvalue() == ""
    assert console.summary() == "15 item(s) judged in 3 file(s): 15 text line(s), 0 image(s), 0 audio clip(s); 0 flagged"
