"""Corpus parts: read where judged, giving the records streamed units give."""

from __future__ import annotations

import io
import json

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from tavrin.records.batch import arrow_schema
from tavrin.records.parquet_shards import ShardStitcher, shard
from tavrin.records.render import Renderer
from tavrin.running.scan import run
from tavrin.settings import EngineSpec
from tavrin.sources import lines, parquet, text
from tavrin.sources.files import collect, units
from tavrin.sources.jsonl import JsonLinesRange
from tavrin.sources.parquet import ParquetPart
from tavrin.sources.parts import plan
from tavrin.sources.text import TextRange
from tavrin.sources.work import CorpusOptions

SPEC = EngineSpec.create(keywords=["حمار", "pvc"])

# Lines that exercise every rule of the line reader: CR LF and lone CRs,
# blank and whitespace-only lines (ASCII, Unicode and the separators that
# str.isspace() counts), bad UTF-8, NUL bytes, long lines and a last line
# without a line feed.
TEXT = (
    b"hello\n"
    b"enta 7mar\r\n"
    b"\n"
    b"   \t \n"
    b"\x1c\x1f\n"
    b"\xe3\x80\x80\xc2\x85\n"  # ideographic space and NEL: blank to str.strip()
    b"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7\n"  # Arabic letters only
    b"xxpvcxx\r\r\n"
    b"\xff bad byte\n"
    b"\r\n"
    + b"long " * 400 + b"pvc\n"
    + b"\xf0\x9f\x91\x8d ok\n" * 50
    + b"padding line\n" * 700  # NUL bytes this early would make it a binary file
    + b"a\x00b\n"
    b"\xc3\x28 and \x00\n"
    b"last line 7mar"
)


def records(units_, renderer=Renderer("json", ensure_ascii=False)):
    return b"".join(o.text if isinstance(o.text, bytes) else o.text.encode() for o in run(units_, SPEC, renderer))


def both_ways(paths, options=CorpusOptions()):
    found = collect([str(p) for p in paths])
    return records(units(found.targets, options)), records(plan(found.targets, options))


@pytest.mark.parametrize("range_bytes", [7, 64, 1000, 1 << 20])
@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"])
def test_text_ranges_give_the_records_of_the_line_reader(tmp_path, monkeypatch, range_bytes, bom):
    monkeypatch.setattr(lines, "RANGE_BYTES", range_bytes)
    path = tmp_path / "m.txt"
    path.write_bytes(bom + TEXT)
    streamed, planned = both_ways([path])
    assert planned == streamed
    got = [json.loads(line) for line in planned.splitlines()]
    assert len(got) == 759 and got[-1]["line"] == TEXT.count(b"\n") + 1
    assert {r["error"] for r in got} >= {"binary data (NUL bytes), not text", None}
    cut = list(plan(collect([str(path)]).targets))
    assert all(isinstance(unit, TextRange) for unit in cut) and sum(unit.files for unit in cut) == 1
    assert len(cut) > 1 or range_bytes > len(TEXT)


@pytest.mark.parametrize("content", [b"", b"\n\n", b"one", b"\xef\xbb\xbf", b"a\r", b"\x00binary"])
def test_small_and_odd_text_files(tmp_path, content):
    path = tmp_path / "s.txt"
    path.write_bytes(content)
    streamed, planned = both_ways([path])
    assert planned == streamed


def test_json_lines_ranges_give_the_records_of_the_line_reader(tmp_path, monkeypatch):
    monkeypatch.setattr(lines, "RANGE_BYTES", 50)
    rows = [b'{"text": "enta 7mar", "id": 7}', b"", b'{"text": 5}', b"{bad", b'{"text": "caf\xe9"}', b"  ", b'{"text": "\\ud800 x"}']
    path = tmp_path / "m.jsonl"
    path.write_bytes(b"\r\n".join(rows * 5))
    options = CorpusOptions(id_field="id")
    streamed, planned = both_ways([path], options)
    assert planned == streamed
    assert any(isinstance(unit, JsonLinesRange) for unit in plan(collect([str(path)]).targets, options))
    assert "not valid Unicode text" in planned.decode()


def test_parquet_row_groups_give_the_records_of_streamed_batches(tmp_path):
    path = tmp_path / "c.parquet"
    texts = [f"m{i} pvc" if i % 7 == 0 else f"m{i}" for i in range(2500)]
    texts[10] = None
    raw = pa.array([t.encode() if t else None for t in texts], pa.binary())
    raw = pa.array([b"\xff\xfe" if i == 20 else v for i, v in enumerate(raw.to_pylist())], pa.binary())
    pq.write_table(pa.table({"msg": raw, "key": list(range(2500))}), path, row_group_size=600)
    options = CorpusOptions(column="msg", id_field="key")
    streamed, planned = both_ways([path], options)
    assert planned == streamed
    cut = list(plan(collect([str(path)]).targets, options))
    assert [unit.first_line for unit in cut] == [1, 601, 1201, 1801, 2401]
    assert all(isinstance(unit, ParquetPart) for unit in cut)


def test_large_row_groups_are_cut_into_slices_with_the_same_records(tmp_path, monkeypatch):
    # One row group holding a whole corpus (what writers do by default) is
    # shared out in slices; every slice reads the records of its own rows.
    monkeypatch.setattr(parquet, "PARQUET_SLICE_ROWS", 400)
    path = tmp_path / "one.parquet"
    texts = [None if i == 401 else (f"m{i} pvc" if i % 7 == 0 else f"m{i}") for i in range(1000)]
    pq.write_table(pa.table({"text": texts, "key": [f"k{i}" for i in range(1000)]}), path, row_group_size=700)
    options = CorpusOptions(id_field="key")
    streamed, planned = both_ways([path], options)
    assert planned == streamed
    cut = list(plan(collect([str(path)]).targets, options))
    assert [(u.row_group, u.offset, u.rows, u.first_line, u.files) for u in cut] == [
        (0, 0, 400, 1, 1), (0, 400, 300, 401, 0), (1, 0, 300, 701, 0)
    ]


def test_a_slice_after_the_file_changed_reads_the_new_file(tmp_path, monkeypatch):
    from tavrin.sources.parquet import parquet_part_columns

    monkeypatch.setattr(parquet, "PARQUET_SLICE_ROWS", 2)
    path = tmp_path / "c.parquet"
    pq.write_table(pa.table({"text": ["a", "b", "c", "d"]}), path)
    first, second = list(plan(collect([str(path)]).targets, CorpusOptions()))
    assert parquet_part_columns(first)[0].to_pylist() == ["a", "b"]
    pq.write_table(pa.table({"text": ["w", "x", "yy", "zz"]}), path)
    assert parquet_part_columns(second)[0].to_pylist() == ["yy", "zz"]


@pytest.mark.parametrize("table", [pa.table({"text": [1, 2]}), pa.table({"other": ["x"]}), pa.table({"text": pa.array([], pa.string())})])
def test_parquet_files_that_are_not_plain_corpora_are_reported_the_same(tmp_path, table):
    path = tmp_path / "odd.parquet"
    pq.write_table(table, path)
    streamed, planned = both_ways([path])
    assert planned == streamed


def test_a_part_whose_worker_died_gives_one_error_per_item(tmp_path):
    from tavrin.running.unit import failed

    path = tmp_path / "m.txt"
    path.write_bytes(b"a\n\nb\n  \nc")
    cut = list(plan(collect([str(path)]).targets))
    text = "".join(failed(part, "worker process died", Renderer("json")).text for part in cut)
    assert [json.loads(line)["line"] for line in text.splitlines()] == [1, 3, 5]


def _table(rows: int, start: int = 0) -> pa.Table:
    return pa.table(
        {field.name: pa.nulls(rows, field.type) for field in arrow_schema()}
    ).set_column(1, "line", pa.array(range(start, start + rows), pa.int64()))


def test_stitched_shards_are_one_parquet_file_with_every_row_in_order():
    out = io.BytesIO()
    stitcher = ShardStitcher(out, arrow_schema())
    pieces = [_table(5), _table(0, 5), _table(3000, 5), _table(1, 3005)]
    for piece in pieces:
        stitcher.add(shard(piece))
    stitcher.finish()
    parquet = pq.ParquetFile(io.BytesIO(out.getvalue()))
    assert parquet.metadata.num_rows == 3006
    assert [parquet.metadata.row_group(i).num_rows for i in range(parquet.metadata.num_row_groups)] == [5, 0, 3000, 1]
    assert parquet.read().column("line").to_pylist() == list(range(3006))
    assert parquet.schema_arrow == arrow_schema()


def test_an_output_without_rows_is_still_a_parquet_file():
    out = io.BytesIO()
    stitcher = ShardStitcher(out, arrow_schema())
    stitcher.finish()
    table = pq.read_table(io.BytesIO(out.getvalue()))
    assert table.num_rows == 0 and table.schema == arrow_schema()


def test_without_pyarrow_text_files_are_read_as_before(tmp_path, monkeypatch):
    path = tmp_path / "m.txt"
    path.write_bytes(b"hello\nenta 7mar\n")
    with_arrow = records(plan(collect([str(path)]).targets))
    monkeypatch.setitem(__import__("sys").modules, "pyarrow", None)
    cut = list(plan(collect([str(path)]).targets))
    assert not any(isinstance(unit, TextRange) for unit in cut)
    assert records(cut) == with_arrow


def test_blank_lines_are_those_str_strip_empties_for_every_unicode_space():
    spaces = [chr(c) for c in range(0x110000) if chr(c).isspace() and chr(c) not in "\n\r"]
    lines = [*spaces, *(s + "\u0645" for s in spaces), "\u0645\u0631", "\u00a0\u3000", "x\u2028"]
    data = "\n".join(lines).encode("utf-8", "surrogatepass") + b"\n"
    _, kept, problems = text.text_lines(data)
    assert kept.tolist() == [i for i, line in enumerate(lines) if line.strip()]
    assert problems == {}


def test_a_damaged_row_group_costs_only_its_own_rows(tmp_path):
    path = tmp_path / "bad.parquet"
    pq.write_table(pa.table({"text": [f"msg {i} pvc" for i in range(3000)]}), path, row_group_size=1000, compression="none")
    offset = pq.ParquetFile(path).metadata.row_group(1).column(0).data_page_offset
    data = bytearray(path.read_bytes())
    data[offset: offset + 200] = b"\xff" * 200
    path.write_bytes(bytes(data))
    got = [json.loads(line) for line in records(plan(collect([str(path)]).targets)).splitlines()]
    assert [r["line"] for r in got if r["error"] is None] == [*range(1, 1001), *range(2001, 3001)]
    (damaged,) = [r for r in got if r["error"] is not None]
    assert damaged["error"].startswith("Parquet file could not be read after row 1000: ")


@pytest.mark.parametrize("suffix", [".txt", ".jsonl"])
@pytest.mark.parametrize("output", ["out.jsonl", "out.parquet", None])
def test_small_files_read_whole_in_one_process_write_the_bytes_of_their_part(tmp_path, capsys, suffix, output):
    # -j 1 reads a file of one chunk's lines as that chunk (no Arrow) unless
    # it writes Parquet; workers read it as a part. Every output must be the
    # same, byte for byte.
    from tavrin.cli import main
    from tavrin.sources.jsonl import JsonLinesChunk
    from tavrin.sources.work import TextChunk

    rows = [b'{"text": "enta 7mar", "id": 7}', b"", b'{"text": 5}', b"{bad", b'{"text": "caf\xe9"}', b'{"text": "\\ud800 x"}']
    path = tmp_path / f"m{suffix}"
    path.write_bytes(TEXT if suffix == ".txt" else b"\r\n".join(rows * 5))
    found = collect([str(path)]).targets
    assert [type(unit) for unit in plan(found, one_process=True)] in ([TextChunk], [JsonLinesChunk])
    assert all(isinstance(unit, (TextRange, JsonLinesRange)) for unit in plan(found))
    written = []
    for jobs in ("1", "2"):
        target = [] if output is None else ["--output", str(tmp_path / f"{jobs}-{output}")]
        ids = ["--id-field", "id"] if suffix == ".jsonl" else []
        main(["scan", "-j", jobs, "--keyword", "pvc", *target, *ids, str(path)])
        shown = capsys.readouterr().out
        written.append(shown if output is None else (tmp_path / f"{jobs}-{output}").read_bytes())
    assert written[0] == written[1]
