"""CSV/TSV files cut into parts at record boundaries give the whole-file reader's records."""

from __future__ import annotations

import json

import pytest

from tavrin.records.render import Renderer
from tavrin.running.scan import run
from tavrin.running.unit import failed
from tavrin.settings import EngineSpec
from tavrin.sources import csv as csv_files, lines
from tavrin.sources.csv import CsvRange
from tavrin.sources.files import collect, units
from tavrin.sources.parts import plan
from tavrin.sources.work import CorpusOptions, SkippedInput

SPEC = EngineSpec.create(keywords=["حمار", "pvc"])
HEADER = b"id,text,lang\n"
LONG_QUOTED = b'"' + b"line with, a comma\n" * 12 + b'and ""quotes"" pvc",ar\n'

# Each file, and whether it can be cut (the others are read whole, as before).
FILES = {
    "quoted line feeds": (HEADER + b'1,"a\nb pvc",en\n2,"c\r\nd\n\ne",en\n3,plain,en\n' * 6, True),
    "doubled quotes": (HEADER + b'1,"say ""pvc""",en\n2,"""",en\n3,"""x""\n""",en\n4,"",en\n' * 5, True),
    "crlf": (HEADER.replace(b"\n", b"\r\n") + b'1,"enta 7mar",ar\r\n2,"\xd8\xad\xd9\x85\xd8\xa7\xd8\xb1",ar\r\n' * 8, True),
    "bom": (b"\xef\xbb\xbf" + HEADER + b"1,hello pvc,en\n2,\"x\",en\n" * 8, True),
    "bom then quoted header": (b'\xef\xbb\xbf"id","text"\n1,"a\nb"\n' * 1 + b'2,"q"\n' * 20, True),
    "empty lines": (HEADER + b"\n1,a,en\n\n\r\n2,b pvc,en\n\n" * 6 + b"\n", True),
    "short rows and long rows": (HEADER + b"1\n2,only two\n3,x,en,extra,more\n,\n" * 5, True),
    "bad bytes and NUL": (HEADER + b"1,caf\xe9,fr\n2,a\x00b,en\n3,\xf0\x9f\x91\x8d pvc,en\n" * 6, True),
    "no line feed at the end": (HEADER + b"1,a,en\n" * 9 + b'2,"last pvc",en', True),
    "quote left open at the end": (HEADER + b"1,a,en\n" * 9 + b'2,"open\nto the\nend', True),
    "long quoted field across every cut": (HEADER + b"0,start,en\n" + LONG_QUOTED * 4 + b"9,end pvc,en\n", True),
    "a file smaller than a part": (HEADER + b"1,one pvc,en\n", True),
    "header only": (HEADER, False),
    "header only without a line feed": (HEADER[:-1], False),
    "empty file": (b"", False),
    "no text column": (b"id,body\n1,x\n2,y\n", False),
    "text column in quoted header with a line feed": (b'id,"te\nxt",text\n1,a,b pvc\n' * 1 + b"2,c,d\n" * 9, True),
    "quote inside an unquoted field": (HEADER + b'1,ab"c,en\n2,"d\ne",en\n' * 6, False),
    "text after a closing quote": (HEADER + b'1,"a"b"c\n2,x,en\n' + b"3,y,en\n" * 6, False),
    "lone carriage return": (HEADER + b"1,a,en\r2,b,en\n" * 6, False),
    "carriage return at the end": (HEADER + b"1,a,en\n" * 6 + b"\r", False),
}


def records(work, jobs=1):
    renderer = Renderer("json", ensure_ascii=False)
    return b"".join(o.text if isinstance(o.text, bytes) else o.text.encode() for o in run(work, SPEC, renderer, jobs=jobs))


@pytest.mark.parametrize("range_bytes", [7, 64, 1 << 20])
@pytest.mark.parametrize("name", list(FILES))
@pytest.mark.parametrize("suffix", [".csv", ".tsv"])
def test_csv_parts_give_the_records_of_the_whole_file_reader(tmp_path, monkeypatch, name, range_bytes, suffix):
    monkeypatch.setattr(lines, "RANGE_BYTES", range_bytes)
    content, cuttable = FILES[name]
    if suffix == ".tsv":
        content = content.replace(b",", b"\t")
    path = tmp_path / f"m{suffix}"
    path.write_bytes(content)
    options = CorpusOptions(id_field="id") if b"id" in content[:8] else CorpusOptions()
    targets = collect([str(path)]).targets
    streamed = list(units(targets, options))
    planned = list(plan(targets, options))
    assert records(planned) == records(streamed)
    cut = [unit for unit in planned if isinstance(unit, CsvRange)]
    assert bool(cut) == cuttable
    if cuttable:
        assert cut == planned and sum(unit.files for unit in cut) == 1
        assert [(a.end, b.start) for a, b in zip(cut, cut[1:])] == [(b.start, b.start) for b in cut[1:]]
        assert len(cut) > 1 or range_bytes > len(content) or content.count(b"\n") < 3
        # Every part on its own holds exactly the records of its rows.
        whole = [json.loads(line) for line in records(streamed).splitlines()]
        for unit in cut:
            mine = [json.loads(line) for line in records([unit]).splitlines()]
            assert mine == [r for r in whole if r["line"] in {m["line"] for m in mine}]
            assert not mine or mine[0]["line"] == unit.first_line


def test_workers_give_the_records_of_one_process(tmp_path, monkeypatch):
    monkeypatch.setattr(lines, "RANGE_BYTES", 200)
    path = tmp_path / "m.csv"
    path.write_bytes(HEADER + b''.join(b'%d,"row %d\nwith pvc ""q""",en\n' % (i, i) for i in range(300)))
    targets = collect([str(path)]).targets
    options = CorpusOptions(id_field="id")
    one = records(units(targets, options))
    assert records(plan(targets, options), jobs=2) == one
    assert len(one.splitlines()) == 300 and sum(isinstance(u, CsvRange) for u in plan(targets, options)) > 10


def test_a_record_over_the_field_limit_sends_the_file_to_the_whole_file_reader(tmp_path, monkeypatch):
    monkeypatch.setattr(lines, "RANGE_BYTES", 16)
    monkeypatch.setattr(csv_files, "CSV_FIELD_LIMIT", 40)
    path = tmp_path / "m.csv"
    path.write_bytes(b"text\nshort\n" + b'"' + b"x" * 60 + b'"\nafter\n')
    targets = collect([str(path)]).targets
    planned = list(plan(targets))
    assert not any(isinstance(unit, CsvRange) for unit in planned)
    got = records(planned)
    assert got == records(units(targets))
    assert b"field larger than field limit" in got and b"after" not in got


def test_a_csv_part_whose_worker_died_gives_one_error_per_row(tmp_path, monkeypatch):
    monkeypatch.setattr(lines, "RANGE_BYTES", 10)
    path = tmp_path / "m.csv"
    path.write_bytes(b'text\na\n\n"b\nc"\nd\n')
    cut = list(plan(collect([str(path)]).targets))
    assert all(isinstance(unit, CsvRange) for unit in cut)
    text = "".join(failed(part, "worker process died", Renderer("json")).text for part in cut)
    assert [json.loads(line)["line"] for line in text.splitlines()] == [1, 2, 3, 4]


@pytest.mark.parametrize("tail", [b'"' + b"y" * 60 + b'"\n', b"y" * 60])
def test_a_last_record_over_the_field_limit_is_found_too(tmp_path, monkeypatch, tail):
    monkeypatch.setattr(csv_files, "CSV_FIELD_LIMIT", 40)
    path = tmp_path / "m.csv"
    path.write_bytes(b"text\nshort\n" + tail)
    targets = collect([str(path)]).targets
    planned = list(plan(targets))
    assert not any(isinstance(unit, CsvRange) for unit in planned)
    assert b"field larger than field limit" in records(planned) == records(units(targets))


@pytest.mark.parametrize("suffix", [".csv", ".tsv"])
def test_scan_of_a_csv_larger_than_a_part_writes_the_same_files_with_any_number_of_workers(tmp_path, suffix):
    from _helpers_cli import run_tavrin

    sep = "\t" if suffix == ".tsv" else ","
    rows = [f'r{i}{sep}"line {i}\nsaid ""enta 7mar""{sep} ok"{sep}x\r\n' if i % 3 else f"r{i}{sep}plain pvc {i}\n" for i in range(40_000)]
    path = tmp_path / f"big{suffix}"
    path.write_text(f"id{sep}text{sep}other\n" + "".join(rows) + f"\nshort{sep}\n", encoding="utf-8")
    targets = collect([str(path)]).targets
    options = CorpusOptions(id_field="id")
    assert sum(isinstance(unit, CsvRange) for unit in plan(targets, options)) >= 2
    expected = [json.loads(line) for line in records(units(targets, options)).splitlines()]
    written = {}
    for jobs in ("1", "2"):
        for out in ("jsonl", "parquet"):
            target = tmp_path / f"out{jobs}.{out}"
            result = run_tavrin("scan", "-j", jobs, "--keyword", "pvc", "--keyword", "حمار", "--id-field", "id", "--output", str(target), str(path))
            assert result.returncode in (1, 2), result.stderr
            written[jobs, out] = target.read_bytes()
    assert written["1", "jsonl"] == written["2", "jsonl"] and written["1", "parquet"] == written["2", "parquet"]
    got = [json.loads(line) for line in written["1", "jsonl"].splitlines()]
    assert got == expected
    assert len(got) == 40_002 and got[-2]["error"] == "row has no column 'text'" and got[-1]["id"] == "short"
    assert sum(r["text"]["flagged"] for r in got[:-2]) == 40_000


def test_tables_without_the_column_found_in_folders_are_skipped_as_before(tmp_path):
    (tmp_path / "a.csv").write_bytes(b"word,weight\nx,1\n")
    (tmp_path / "b.tsv").write_bytes(b"text\tid\nhello pvc\t1\n")
    targets = collect([str(tmp_path)]).targets
    planned = list(plan(targets))
    assert [type(unit).__name__ for unit in planned] == ["SkippedInput", "CsvRange"]
    assert records(planned) == records(units(targets))
    assert [r.display for r in planned if isinstance(r, SkippedInput)] == [str(tmp_path / "a.csv")]
