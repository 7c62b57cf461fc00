"""Sources: what a scan finds and how text corpora become messages."""

from __future__ import annotations

import io
import json
from pathlib import Path

import pytest

from _helpers_cli import write_image
from tavrin.pipeline import parse_json_rows
from tavrin.sources import (
    ArrowChunk,
    CorpusOptions,
    FileUnit,
    InputError,
    JsonLinesChunk,
    TextChunk,
    collect,
    units,
)


def messages(found_units) -> list[tuple]:
    """(path, line, text, id, error) per item, whatever the unit kind."""
    out = []
    for unit in found_units:
        if isinstance(unit, ArrowChunk):
            unit = unit.to_text_chunk()  # what the judging process does
        if isinstance(unit, TextChunk):
            for i, text in enumerate(unit.texts):
                if isinstance(text, bytes):  # checked UTF-8, handed to the engine as is
                    text = text.decode("utf-8")
                out.append((unit.path, unit.lines[i], text, unit.ids[i] if unit.ids else None, unit.errors[i] if unit.errors else None))
        elif isinstance(unit, JsonLinesChunk):
            texts, ids, errors = parse_json_rows(unit.rows, unit.text_field, unit.id_field)
            for i, text in enumerate(texts):
                out.append((unit.path, unit.lines[i], text, ids[i] if ids else None, errors[i]))
        elif isinstance(unit, InputError):
            out.append((unit.display, None, None, None, unit.reason))
        else:
            out.append((unit.display, None, "<file>", None, None))
    return out


def scan(paths, **options):
    found = collect([str(p) for p in paths])
    return list(units(found.targets, CorpusOptions(**options)))


def test_folders_are_walked_sorted_without_hidden_entries(tmp_path):
    for name in ["b/z.png", "a.txt", "b/a.wav", ".hidden/x.png", "c/.secret.png", "__pycache__/m.png", "B.png"]:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"x")
    found = collect([str(tmp_path)])
    assert [Path(t.display).relative_to(tmp_path).as_posix() for t in found.targets] == ["B.png", "a.txt", "b/a.wav", "b/z.png"]
    assert all(not t.explicit for t in found.targets)


def test_option_files_inside_folders_are_skipped_with_a_note(tmp_path):
    keywords = tmp_path / "words.txt"
    keywords.write_text("x\n", encoding="utf-8")
    (tmp_path / "chat.txt").write_text("salam\n", encoding="utf-8")
    found = collect([str(tmp_path)], exclude=[(str(keywords), "keyword list")])
    assert [t.display for t in found.targets] == [str(tmp_path / "chat.txt")]
    assert found.skipped == [f"{keywords} (keyword list)"]


def test_a_missing_path_becomes_one_error_in_order(tmp_path):
    (tmp_path / "a.txt").write_text("one\n", encoding="utf-8")
    got = messages(scan([tmp_path / "a.txt", tmp_path / "absent.txt"]))
    assert got == [
        (str(tmp_path / "a.txt"), 1, "one", None, None),
        (str(tmp_path / "absent.txt"), None, None, None, "no such file or directory"),
    ]


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (b"one\ntwo\n", [(1, "one", None), (2, "two", None)]),
        (b"one\r\n\r\n  \nfour", [(1, "one", None), (4, "four", None)]),  # blank lines skipped, numbers kept
        (b"\xef\xbb\xbfbom\n", [(1, "bom", None)]),
        (b"ok\ncaf\xe9\nstill\n", [(1, "ok", None), (2, None, "not UTF-8 text (byte 0xe9 at offset 3 of the line)"), (3, "still", None)]),
        (b"a\rb\n", [(1, "a\rb", None)]),  # only LF ends a line
    ],
)
def test_text_files_become_numbered_messages(tmp_path, data, expected):
    path = tmp_path / "m.txt"
    path.write_bytes(data)
    assert [(line, text, error) for _, line, text, _, error in messages(scan([path]))] == expected


def test_binary_data_under_a_text_name_is_one_error(tmp_path):
    path = tmp_path / "blob.txt"
    path.write_bytes(b"abc\x00def\n" * 10)
    assert messages(scan([path])) == [(str(path), None, None, None, "binary file (contains NUL bytes), not text")]


def test_media_bytes_under_a_text_name_are_judged_as_media(tmp_path):
    path = tmp_path / "photo.txt"
    write_image(path, fmt="PNG")
    (unit,) = scan([path])
    assert isinstance(unit, FileUnit) and unit.explicit


def test_long_files_are_cut_into_bounded_chunks_losing_nothing(tmp_path):
    path = tmp_path / "many.txt"
    path.write_text("".join(f"m{i}\n" for i in range(5000)), encoding="utf-8")
    found = scan([path], chunk_items=700)
    assert max(len(u) for u in found) == 700
    assert sum(u.files for u in found) == 1  # the file counts once
    assert [text for _, _, text, _, _ in messages(found)] == [f"m{i}" for i in range(5000)]


JSONL_ROWS = [
    b'{"text": "enta 7mar", "id": 7}',
    b"",
    b'{"text": 5, "id": "b"}',
    b'{"body": "x", "id": "c"}',
    b"[1, 2]",
    b"{not json",
    b'{"text": "caf\xe9"}',
    b'{"text": "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "id": {"k": 1}}',
]


def test_json_lines_rows_and_their_errors(tmp_path):
    path = tmp_path / "c.jsonl"
    path.write_bytes(b"\n".join(JSONL_ROWS) + b"\n")
    got = [(line, text, item_id, error) for _, line, text, item_id, error in messages(scan([path], id_field="id"))]
    assert got[0] == (1, "enta 7mar", "7", None)
    assert got[1] == (3, None, "b", "field 'text' is not a string (number)")
    assert got[2] == (4, None, "c", "no field 'text'")
    assert got[3] == (5, None, None, "not a JSON object (array)")
    assert got[4][:3] == (6, None, None) and got[4][3].startswith("not valid JSON")
    assert got[5][:3] == (7, None, None) and got[5][3].startswith("not UTF-8 text")
    assert got[6] == (8, "سلام", '{"k": 1}', None)


def test_json_lines_from_standard_input_use_the_text_field():
    stdin = io.BytesIO(b'{"body": "a"}\n{"body": "b"}\n')
    found = list(units(collect(["-"]).targets, CorpusOptions(text_field="body", stdin_format="jsonl"), stdin=stdin))
    assert [(line, text) for _, line, text, _, _ in messages(found)] == [(1, "a"), (2, "b")]


@pytest.mark.parametrize("suffix", [".csv", ".tsv"])
def test_csv_rows_with_quotes_ids_and_bad_bytes(tmp_path, suffix):
    sep = b"\t" if suffix == ".tsv" else b","
    path = tmp_path / f"c{suffix}"
    path.write_bytes(
        sep.join([b"id", b"text", b"lang"]) + b"\r\n"
        + sep.join([b"a1", b'"two\nlines, quoted"', b"en"]) + b"\r\n"
        + sep.join([b"a2", b"caf\xe9", b"fr"]) + b"\r\n"
        + b"a3\r\n"
        + sep.join([b"a4", b"enta 7mar", b"ar"]) + b"\r\n"
    )
    got = [(line, text, item_id, error) for _, line, text, item_id, error in messages(scan([path], id_field="id"))]
    assert got == [
        (1, "two\nlines, quoted", "a1", None),
        (2, None, "a2", "not UTF-8 text"),
        (3, None, "a3", "row has no column 'text'"),
        (4, "enta 7mar", "a4", None),
    ]


def test_csv_without_the_column_is_one_error(tmp_path):
    path = tmp_path / "c.csv"
    path.write_text("id,body\n1,x\n", encoding="utf-8")
    assert messages(scan([path])) == [(str(path), None, None, None, "no column 'text' (columns: id, body)")]


def test_parquet_rows_in_row_groups(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "c.parquet"
    texts = [f"m{i}" for i in range(2500)]
    texts[10] = None
    table = pa.table({"msg": texts, "key": list(range(2500))})
    pq.write_table(table, path, row_group_size=600)
    found = scan([path], column="msg", id_field="key", chunk_items=1000)
    got = messages(found)
    assert len(got) == 2500 and sum(u.files for u in found) == 1
    assert got[0] == (str(path), 1, "m0", "0", None)
    assert got[10] == (str(path), 11, None, "10", "column 'msg' is null")
    assert [g[2] for g in got if g[2] is not None] == [t for t in texts if t is not None]


def test_parquet_with_a_non_text_column_gives_an_error_per_row(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "n.parquet"
    pq.write_table(pa.table({"text": [1, 2]}), path)
    assert [error for *_, error in messages(scan([path]))] == ["column 'text' is not text (int)"] * 2


def test_parquet_binary_column_rows_must_be_utf8(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "b.parquet"
    pq.write_table(pa.table({"text": pa.array([b"enta 7mar", b"caf\xe9", None], pa.binary())}), path)
    got = [(text, error) for _, _, text, _, error in messages(scan([path]))]
    assert got == [("enta 7mar", None), (None, "not UTF-8 text (byte 0xe9 at offset 3)"), (None, "column 'text' is null")]


def test_a_broken_parquet_file_is_one_error(tmp_path):
    path = tmp_path / "x.parquet"
    path.write_bytes(b"PAR1 not really")
    ((shown, _, _, _, error),) = messages(scan([path]))
    assert shown == str(path) and error.startswith("not a readable Parquet file")


def test_ids_and_texts_survive_a_json_round_trip(tmp_path):
    path = tmp_path / "r.jsonl"
    rows = [{"text": f"t{i} \u00e9\u062d", "id": f"id-{i}"} for i in range(50)]
    path.write_text("".join(json.dumps(r, ensure_ascii=i % 2 == 0) + "\n" for i, r in enumerate(rows)), encoding="utf-8")
    got = messages(scan([path], id_field="id"))
    assert [(text, item_id) for _, _, text, item_id, _ in got] == [(r["text"], r["id"]) for r in rows]
