"""Records held as Arrow render to the same JSON Lines as records held as lists."""

import pytest

from tavrin.records import render
from tavrin.records.batch import RecordBatch, json_lines, json_lines_bytes
from tavrin.records.render import Renderer

pytest.importorskip("pyarrow")


def varied_batch() -> RecordBatch:
    batch = RecordBatch()
    safe = (True, 0.0, "NONE", False, "", False, 0.0, False, False, 0.0)
    flagged = (False, 1.0, "PROFANITY_EXACT", True, "حمار", False, 0.0, False, False, 0.0)
    image = (False, 1.0, "EXPLICIT_BODY", False, "", True, 0.46875, False, False, 0.0)
    audio = (True, 0.0, "NONE", False, "", False, 0.0, False, False, float("nan"))
    batch.append_fields("a.txt", 1, None, "text", safe, None, "m")
    batch.append_fields("a.txt", 2, 'id "quoted" \\ back', "text", flagged, None, "m")
    batch.append_fields("dir/é.png", None, "caf\u00e9\x7f\x01", "image", image, None, "d")
    batch.append_fields(None, 3, "\u2028 line sep", "audio", audio, None, "d")
    batch.add_error('bad "row"\n\t', path="a.txt", line=4, medium="text", item_id="x")
    batch.add_error("no medium", path=None)
    batch.append_fields("a.txt", 7, "😀", "text", safe, None, "m")
    return batch


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("rows", [slice(None), slice(0, 1), slice(1, 2), slice(4, 6), slice(6, 7)], ids=str)
def test_arrow_json_lines_are_the_list_json_lines_byte_for_byte(ensure_ascii, rows):
    whole = varied_batch()
    batch = whole.select(list(range(len(whole)))[rows])
    expected = json_lines(batch, ensure_ascii=ensure_ascii).encode("utf-8")
    assert json_lines_bytes(batch.to_arrow(), ensure_ascii=ensure_ascii) == expected


@pytest.mark.parametrize("only_flagged", [False, True])
def test_the_renderer_takes_either_path_to_the_same_text(monkeypatch, only_flagged):
    table = varied_batch().to_arrow()
    renderer = Renderer("json", only_flagged=only_flagged)
    fast = renderer.render_output(RecordBatch.of_arrow(table))
    assert isinstance(fast, bytes)
    # A renderer option that needs each record's Python values turns the
    # Arrow path off, and the text stays the same.
    monkeypatch.setattr(render, "PER_RECORD_RENDERING", ("only_flagged", "format"))
    slow = renderer.render_output(RecordBatch.of_arrow(table))
    assert isinstance(slow, str) and slow.encode("utf-8") == fast
    assert renderer.render(RecordBatch.of_arrow(table)) == slow
