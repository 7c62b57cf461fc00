"""Items whose judging kills a worker: found, and the only ones that get an error record.

Workers are killed for real: the pool's test-only fault hook (an environment
variable the tests set) makes a worker SIGKILL itself when it is about to
judge a message or file path holding the marker. The same units judged in
one process, where the hook is never armed, give the expected records.
"""

from __future__ import annotations

import json

import pytest

from tavrin.records.render import Renderer
from tavrin.running import pool as pool_module
from tavrin.running.pool import FAULT_ENV, ITEM_DEATHS, RETRIES, WorkerPool
from tavrin.running.scan import run
from tavrin.settings import EngineSpec
from tavrin.sources import lines
from tavrin.sources.files import collect
from tavrin.sources.parts import plan
from tavrin.sources.work import FileUnit, TextChunk

from _helpers_cli import run_tavrin, write_image

SPEC = EngineSpec.create(keywords=["حمار"])
MARK = "XKILLX"
DIED = "worker process died (SIGKILL) while judging this item"


def message(index: int, poison: set[int]) -> str:
    text = ("enta 7mar " if index % 3 == 0 else "salam ") + str(index)
    return text + (" " + MARK if index in poison else "")


def text_units(tmp_path, kind: str, count: int, poison: set[int]) -> list:
    messages = [message(i, poison) for i in range(count)]
    if kind == "chunks":
        return [
            TextChunk("c.txt", list(range(start + 1, start + 101)), messages[start: start + 100], [f"id{i}" for i in range(start, start + 100)])
            for start in range(0, count, 100)
        ]
    if kind == "txt":
        (tmp_path / "m.txt").write_text("\n".join(messages[:50]) + "\n\n \n" + "\n".join(messages[50:]) + "\n", encoding="utf-8")
    elif kind == "jsonl":
        rows = [json.dumps({"text": text, "n": i}) for i, text in enumerate(messages)]
        (tmp_path / "m.jsonl").write_text("\n".join(rows) + "\n", encoding="utf-8")
    elif kind == "csv":
        rows = [f'{i},"{text}"' for i, text in enumerate(messages)]
        (tmp_path / "m.csv").write_text("n,text\n" + "\n".join(rows) + "\n", encoding="utf-8")
    else:
        import pyarrow as pa
        import pyarrow.parquet as pq

        pq.write_table(pa.table({"n": [str(i) for i in range(count)], "text": messages}), tmp_path / "m.parquet", row_group_size=200)
    from tavrin.sources.work import CorpusOptions

    id_field = None if kind in ("txt", "jsonl") else "n"
    return list(plan(collect([str(tmp_path / f"m.{kind}")]).targets, CorpusOptions(id_field=id_field)))


def rows(outcomes) -> list[dict]:
    found = []
    for outcome in outcomes:
        columns = outcome.records.columns
        found += [dict(zip(columns, values)) for values in zip(*columns.values())]
    return found


@pytest.fixture
def armed(monkeypatch):
    monkeypatch.setenv(FAULT_ENV, MARK)


@pytest.mark.parametrize("kind", ["chunks", "txt", "jsonl", "csv", "parquet"])
def test_only_the_items_that_kill_a_worker_become_errors(tmp_path, monkeypatch, armed, kind):
    monkeypatch.setattr(lines, "RANGE_BYTES", 2048)  # several parts, some with no poison
    poison = {3, 17, 640}  # two in the first part, one far on
    units = text_units(tmp_path, kind, 900, poison)
    assert len(units) > 3
    renderer = Renderer("none", keep_records=True)
    expected = rows(run(units, SPEC, renderer, jobs=1))  # the hook is armed in workers only
    with WorkerPool(SPEC, renderer, workers=2) as pool:
        outcomes = list(pool.map(units))
    assert [o.items for o in outcomes] == [o.items for o in run(units, SPEC, renderer, jobs=1)]
    got = rows(outcomes)
    assert len(got) == len(expected) == 900
    killed = [index for index, row in enumerate(got) if row["error"] is not None]
    assert killed == sorted(poison)
    for index, (row, want) in enumerate(zip(got, expected)):
        if index in poison:
            assert row["error"] == DIED and row["is_safe"] is None
            assert (row["path"], row["line"], row["id"], row["medium"]) == (want["path"], want["line"], want["id"], "text")
        else:
            assert row == want


def test_narrowing_costs_a_few_deaths_per_poisoned_item(armed):
    units = [TextChunk("c.txt", list(range(1, 1025)), [message(i, {700}) for i in range(1024)])]
    renderer = Renderer("json")
    with WorkerPool(SPEC, renderer, workers=2) as pool:
        (outcome,) = pool.map(units)
        # Three deaths whole, one per halving of the poisoned half down to
        # two items (512 .. 2), and the item itself judged alone twice.
        assert pool.deaths == RETRIES + 1 + 9 + ITEM_DEATHS
    assert [where for where, _ in outcome.errors] == ["c.txt:701"]
    lines = outcome.text.splitlines() if isinstance(outcome.text, str) else outcome.text.decode().splitlines()
    local = list(run(units, SPEC, renderer, jobs=1))[0].text.splitlines()
    assert [line for index, line in enumerate(lines) if index != 700] == [line for index, line in enumerate(local) if index != 700]
    assert json.loads(lines[700])["error"] == DIED


def test_a_unit_whose_items_all_kill_ends_as_errors(armed):
    units = [TextChunk("c.txt", [1, 2, 3, 4], [MARK] * 4), TextChunk("d.txt", [1], ["salam"])]
    with WorkerPool(SPEC, Renderer("none", keep_records=True), workers=2) as pool:
        first, second = pool.map(units)
    assert first.records.columns["error"] == [DIED] * 4
    assert second.records.columns["error"] == [None]


def test_a_narrowing_budget_bounds_the_deaths_of_one_unit(armed, monkeypatch):
    monkeypatch.setattr(pool_module, "NARROWING_DEATHS", 3)
    units = [TextChunk("c.txt", list(range(1, 65)), [MARK] * 64)]
    with WorkerPool(SPEC, Renderer("none", keep_records=True), workers=2) as pool:
        (outcome,) = pool.map(units)
        # Whole, then the budget, then once for each trial still out then
        # (every halving adds one, so at most the budget and the first two).
        assert pool.deaths <= RETRIES + 1 + 3 + (3 + 2)
    assert outcome.records.columns["error"] == [DIED] * 64


def test_a_media_file_that_kills_costs_only_itself(tmp_path, armed):
    for name in ("a.png", f"b{MARK}.png", "c.png"):
        write_image(tmp_path / name, (8, 8), skin_rows=8)
    units = [FileUnit(str(tmp_path / name), name, True) for name in ("a.png", f"b{MARK}.png", "c.png")]
    renderer = Renderer("json")
    with WorkerPool(SPEC, renderer, workers=2) as pool:
        outcomes = list(pool.map(units))
        assert pool.deaths == RETRIES + 1
    local = list(run(units, SPEC, renderer, jobs=1))
    assert [outcomes[0].text, outcomes[2].text] == [local[0].text, local[2].text]
    assert outcomes[1].errors == [(f"b{MARK}.png", DIED)]


def test_scan_writes_everything_but_the_items_that_kill(tmp_path, monkeypatch):
    # Two files, so that -j 2 judges in workers (one unit is judged in-process).
    for name, poison in (("m.txt", {5, 1200}), ("n.txt", {0})):
        (tmp_path / name).write_text("\n".join(message(i, poison) for i in range(1500)) + "\n", encoding="utf-8")
    paths = [str(tmp_path / "m.txt"), str(tmp_path / "n.txt")]
    plain = run_tavrin("scan", "-j", "1", "--json", *paths, cwd=tmp_path)
    monkeypatch.setenv(FAULT_ENV, MARK)
    killed = run_tavrin("scan", "-j", "2", "--json", *paths, cwd=tmp_path)
    assert killed.returncode == 2, killed.stderr
    got, want = killed.stdout.splitlines(), plain.stdout.splitlines()
    assert len(got) == len(want) == 3000
    assert [index for index, line in enumerate(got) if line != want[index]] == [5, 1200, 1500]
    assert {json.loads(got[i])["error"] for i in (5, 1200, 1500)} == {DIED}
    assert killed.stderr.count(DIED) == 3
