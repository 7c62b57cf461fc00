"""The worker pool: same outcomes as one process, in order, and nothing lost when a worker dies."""

from __future__ import annotations

import os
import signal

import pytest

from tavrin.records.batch import COLUMNS
from tavrin.records.render import Renderer
from tavrin.running.pool import WorkerError, WorkerPool
from tavrin.running.scan import run
from tavrin.settings import EngineSpec
from tavrin.sources.work import FileUnit, InputError, TextChunk

from _helpers_cli import write_image

SPEC = EngineSpec.create(keywords=["حمار"])


def chunk(start: int, count: int, path: str = "c.txt", size: int = 1) -> TextChunk:
    texts = [("enta 7mar " if i % 3 == 0 else "salam ") * size + str(i) for i in range(start, start + count)]
    return TextChunk(path, list(range(start + 1, start + count + 1)), texts, None, [None] * count, files=int(start == 0))


def work(tmp_path) -> list:
    write_image(tmp_path / "skin.png", (8, 8), skin_rows=8)
    (tmp_path / "junk.bin").write_bytes(b"\x01\x02")
    return [
        chunk(0, 500),
        FileUnit(str(tmp_path / "skin.png"), "skin.png", False),
        InputError("gone.txt", "no such file or directory"),
        chunk(500, 300),
        FileUnit(str(tmp_path / "junk.bin"), "junk.bin", False),
        FileUnit(str(tmp_path / "missing.png"), "missing.png", True),
        chunk(800, 1),
    ]


@pytest.mark.parametrize("renderer", [Renderer("json"), Renderer("table", path_width=12), Renderer("none", keep_records=True)])
def test_pool_outcomes_equal_one_process(tmp_path, renderer):
    units = work(tmp_path)
    local = list(run(units, SPEC, renderer, jobs=1))
    pooled = list(run(units, SPEC, renderer, jobs=2))
    assert [o.text for o in pooled] == [o.text for o in local]
    assert [(o.counts, o.flagged, o.errors, o.files, o.skipped, o.items) for o in pooled] == [
        (o.counts, o.flagged, o.errors, o.files, o.skipped, o.items) for o in local
    ]
    if renderer.keep_records:
        assert [o.records.columns for o in pooled] == [o.records.columns for o in local]
    assert sum(o.items for o in local) == 500 + 1 + 1 + 300 + 0 + 1 + 1  # junk.bin is skipped, not judged
    assert local[4].skipped == ["junk.bin (not a .txt message file, image or audio)"]


def test_a_worker_killed_from_outside_costs_nothing():
    # Heavy chunks keep both workers busy long enough to kill one mid-judgement;
    # what it held is judged again, so the output is the one of one process.
    units = [chunk(0, 10)] + [chunk(10 + i * 150000, 150000) for i in range(4)] + [chunk(600010, 10)]
    renderer = Renderer("json")
    with WorkerPool(SPEC, renderer, workers=2) as pool:
        outcomes = pool.map(units)
        first = next(outcomes)
        victim = next(w for w in pool.workers if w.in_flight)
        os.kill(victim.process.pid, signal.SIGKILL)
        rest = list(outcomes)
        assert len(pool.pids) == 2  # a replacement took the dead worker's place
        assert pool.deaths == 1
    local = list(run(units, SPEC, renderer, jobs=1))
    assert [o.text for o in [first, *rest]] == [o.text for o in local]
    assert all(not o.errors for o in rest)


def test_workers_that_cannot_build_an_engine_stop_the_run():
    broken = EngineSpec(model_path="m.tvm", model_data=b"not a model")
    with pytest.raises(WorkerError, match="could not build its engine"):
        with WorkerPool(broken, Renderer("json"), workers=2) as pool:
            list(pool.map([chunk(0, 5)]))


def test_leaving_the_pool_early_stops_every_worker():
    pool = WorkerPool(SPEC, Renderer("json"), workers=2)
    with pool:
        outcomes = pool.map(chunk(i * 10, 10) for i in range(1000))
        next(outcomes)
        pids = pool.pids
    for pid in pids:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


def test_a_killed_worker_loses_no_line_of_the_corpus_parts_it_was_reading(tmp_path, monkeypatch):
    from tavrin.sources import lines
    from tavrin.sources.files import collect
    from tavrin.sources.parts import plan

    # Many heavy parts keep both workers busy long enough to kill one mid-part.
    monkeypatch.setattr(lines, "RANGE_BYTES", 1 << 20)
    path = tmp_path / "big.txt"
    lines = [("enta 7mar " if i % 3 == 0 else "salam ") * 100 + str(i) for i in range(30000)]
    path.write_text("\n".join(lines[:15000]) + "\n\n  \n" + "\n".join(lines[15000:]) + "\n", encoding="utf-8")
    cut = list(plan(collect([str(path)]).targets))
    assert len(cut) > 10
    renderer = Renderer("json")
    with WorkerPool(SPEC, renderer, workers=2) as pool:
        outcomes = pool.map(cut)
        first = next(outcomes)
        victim = next(w for w in pool.workers if w.in_flight)
        os.kill(victim.process.pid, signal.SIGKILL)
        results = [first, *outcomes]
        assert pool.deaths == 1
    assert b"".join(o.text for o in results) == b"".join(o.text for o in run(cut, SPEC, renderer, jobs=1))


def test_outcomes_held_back_for_ordering_are_bounded_in_items(monkeypatch):
    # Large units (corpus parts) must not pile up ahead of a slow one: past
    # the item bound each worker gets one unit at a time, and at most two
    # per worker are outstanding.
    from tavrin.running import pool as pool_module

    monkeypatch.setattr(pool_module, "MAX_AHEAD_ITEMS_PER_WORKER", 1)
    units = [chunk(i * 200, 200) for i in range(24)]
    pulled = 0

    def source():
        nonlocal pulled
        for unit in units:
            pulled += 1
            yield unit

    ahead = []
    with WorkerPool(SPEC, Renderer("none", keep_records=True), workers=2) as pool:
        for count, outcome in enumerate(pool.map(source()), start=1):
            ahead.append(pulled - count)
            assert outcome.items == 200
    assert len(ahead) == 24 and max(ahead) <= 4


def test_a_worker_that_starts_late_still_gets_large_parts(monkeypatch):
    # The hand-out rule alone, with scripted workers: A is ready at once, B
    # one round later; every unit is nearly the in-flight item bound. B must
    # get a unit as soon as it is ready, not wait while A holds two.
    from tavrin.running import pool as pool_module
    from tavrin.records.render import Outcome

    monkeypatch.setattr(pool_module, "MAX_AHEAD_ITEMS_PER_WORKER", 200)

    class Pipe:
        def __init__(self, name: str, log: list) -> None:
            self.name, self.log = name, log

        def send(self, message: tuple) -> None:
            self.log.append((self.name, message[0]))

    log: list = []
    pool = WorkerPool.__new__(WorkerPool)
    pool.size, pool.renderer, pool.restarts_left = 2, Renderer("none"), 0
    a = pool_module._Worker(None, Pipe("A", log), None, ready=True)
    b = pool_module._Worker(None, Pipe("B", log), None)
    pool.workers = [a, b]

    def collect(done: dict) -> None:
        if not b.ready:
            b.ready = True  # B comes up; nothing has finished yet
            return
        for worker in pool.workers:  # each worker finishes its oldest unit
            if worker.in_flight:
                sequence = min(worker.in_flight)
                unit = worker.in_flight.pop(sequence)
                done[sequence] = Outcome(items=len(unit))
                log.append(("done", sequence))

    pool._collect = collect
    outcomes = list(pool.map([chunk(i * 300, 300) for i in range(8)]))
    assert [outcome.items for outcome in outcomes] == [300] * 8
    first_for_b = log.index(next(event for event in log if event[0] == "B"))
    first_done = log.index(next(event for event in log if event[0] == "done"))
    assert first_for_b < first_done, log  # B worked from the moment it was up
    assert sum(1 for name, _ in log if name == "B") >= 3, log
