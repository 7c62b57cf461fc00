"""Result records: the JSON Lines form and the Arrow schema agree with the reports."""

from __future__ import annotations

import json

import numpy as np
import pytest

import tavrin
from tavrin.records import COLUMNS, RecordBatch, arrow_schema, json_lines, json_record


@pytest.fixture
def batch() -> RecordBatch:
    engine = tavrin.TavrinEngine(tavrin.STRICT)
    engine.add_keywords(["حمار", "\"pvc\\"])
    out = RecordBatch()
    out.add_report(engine.analyze_text("salam"), path="chat.txt", line=1, medium="text", detail="d")
    out.add_report(engine.analyze_text("enta 7mar"), path="chat.txt", line=2, medium="text", item_id="id \u00e9")
    out.add_report(engine.analyze_text('say "pvc\\ now'), path='we"ird\npath', line=3, medium="text")
    pixels = np.full((4, 4, 3), (200, 120, 90), np.uint8)
    out.add_report(engine.analyze_image_buffer(pixels, 4, 4, 3), path="a.png", line=None, medium="image")
    out.add_report(engine.analyze_audio_buffer(np.full(100, np.nan, np.float32), 8000), path="a.wav", line=None, medium="audio")
    out.add_error("truncated FLAC stream", path="b.flac", medium="audio")
    out.add_error("no field 'text'", path="c.jsonl", line=9, medium="text", item_id="r9")
    return out


@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_json_lines_equal_json_dumps_of_each_record(batch, ensure_ascii):
    expected = "".join(json.dumps(json_record(row), ensure_ascii=ensure_ascii) + "\n" for row in batch.rows())
    assert json_lines(batch, ensure_ascii=ensure_ascii) == expected


def test_json_records_nest_the_report_and_carry_errors(batch):
    records = [json.loads(line) for line in json_lines(batch).splitlines()]
    assert [r["violation_type"] for r in records] == [
        "NONE", "PROFANITY_EXACT", "PROFANITY_EXACT", "EXPLICIT_BODY", "CORRUPTED_AUDIO", None, None,
    ]
    assert records[1]["text"] == {"flagged": True, "matched_pattern": "حمار"} and records[1]["id"] == "id \u00e9"
    assert records[2]["text"]["matched_pattern"] == '"pvc\\'
    assert records[4]["audio"] == {"flagged": False, "corrupted": True, "bpm": 0.0} and records[4]["is_safe"] is False
    assert records[5] == {
        "path": "b.flac", "line": None, "id": None, "medium": "audio", "is_safe": None, "risk_score": None,
        "violation_type": None, "text": None, "visual": None, "audio": None, "error": "truncated FLAC stream",
    }
    assert (batch.flagged, batch.errors, len(batch)) == (4, 2, 7)


def test_arrow_round_trip_keeps_every_value(batch):
    pa = pytest.importorskip("pyarrow")
    table = batch.to_arrow()
    assert table.schema == arrow_schema() and table.column_names == list(COLUMNS)
    assert table.schema.field("risk_score").type == pa.float32()
    back = RecordBatch.from_arrow(table)
    # float32 columns hold the engine's single-precision values exactly.
    assert back.columns == batch.columns


def test_select_keeps_rows_in_the_given_order(batch):
    picked = batch.select([6, 1])
    assert picked.columns["line"] == [9, 2] and picked.detail == [batch.detail[6], batch.detail[1]]


def test_text_reports_read_cheaply_hold_every_field(tmp_path):
    # The shortcut for text reports must agree with reading every property:
    # safe texts, keyword hits, model hits above and below the file's threshold.
    from tavrin.records import report_fields, text_report_fields

    model = tmp_path / "m.tvm"
    tavrin.write_model(model, {"كيل": [127] * 4, "باد": [20] * 4}, threshold=0.9)
    engine = tavrin.TavrinEngine(tavrin.STRICT)
    engine.add_keyword("حمار")
    assert engine.load_model(str(model))
    texts = ["", "salam", "enta 7mar", "kil", "bad", "bad salam salam", "كلب", "\u0000x"]
    reports = [engine.analyze_text(text) for text in texts]
    assert {r.violation_type for r in reports} >= {"NONE", "PROFANITY_EXACT", "PROFANITY_SEMANTIC"}
    for report in reports:
        assert text_report_fields(report) == report_fields(report)
