"""TVM1 model files: writer, reader, TSV builder, and agreement with the
engine's loader."""

from __future__ import annotations

import struct

import numpy as np
import pytest

import tavrin
from tavrin.model_file import decode_model, encode_model, read_tsv_model, weight_to_components


def header(count: int, dimension: int, threshold: float = 0.5, reserved: bytes = b"\0\0\0\0", magic: bytes = b"TVM1") -> bytes:
    return magic + reserved + struct.pack("<IIf", count, dimension, threshold)


def record(token: bytes, components: list[int]) -> bytes:
    return struct.pack("<H", len(token)) + token + struct.pack(f"<{len(components)}b", *components)


def engine_score(vectors: list[tuple[int, ...]]) -> np.float32:
    """The engine's score for a text whose known tokens have these vectors, in
    float32: per-component sums in token order, then the components in
    index order, divided by the token count, through the logistic."""
    dimension = len(vectors[0])
    acc = [np.float32(0)] * dimension
    for vector in vectors:
        for k in range(dimension):
            acc[k] = np.float32(acc[k] + np.float32(np.float32(vector[k]) / np.float32(127.0)))
    total = np.float32(0)
    for value in acc:
        total = np.float32(total + value)
    mean = np.float32(total / np.float32(len(vectors)))
    return np.float32(np.float32(1.0) / np.float32(np.exp(-mean, dtype=np.float32) + np.float32(1.0)))


# ---------------------------------------------------------------- writer


def test_writer_produces_the_documented_layout(tmp_path):
    path = tmp_path / "m.tvm"
    tavrin.write_model(path, [("ab", [1, -2, 127]), (b"\xd8\xad", [-128, 0, 5])], threshold=0.25, reserved=b"\x01\x02\x03\x04")
    expected = (
        b"TVM1\x01\x02\x03\x04"
        + (2).to_bytes(4, "little")
        + (3).to_bytes(4, "little")
        + bytes.fromhex("0000803e")  # 0.25 as little-endian binary32
        + b"\x02\x00ab\x01\xfe\x7f"
        + b"\x02\x00\xd8\xad\x80\x00\x05"
    )
    assert path.read_bytes() == expected


def test_round_trip(tmp_path):
    path = tmp_path / "m.tvm"
    entries = {"حمار": [127, 127, -1, 0], "pvc": [-128, 3, 3, 3], b"\xff": [0, 0, 0, 0]}
    tavrin.write_model(path, entries, threshold=0.1, reserved=b"abcd")
    model = tavrin.read_model(path)
    assert model.header == tavrin.ModelHeader(b"abcd", 3, 4, float(np.float32(0.1)))
    assert model.tokens == ["حمار".encode(), b"pvc", b"\xff"]
    assert model.vectors["حمار".encode()] == (127, 127, -1, 0)
    assert (model.dimension, model.threshold, model.duplicates, model.trailing_bytes) == (4, float(np.float32(0.1)), 0, 0)


def test_empty_model_needs_no_dimension():
    data = encode_model({})
    assert data == header(0, 0)
    assert decode_model(data).vectors == {}
    assert encode_model([], dimension=7) == header(0, 7)


@pytest.mark.parametrize(
    ("entries", "kwargs", "message"),
    [
        ([("", [1])], {}, "0 bytes long"),
        ([("x" * 1025, [1])], {}, "1025 bytes long"),
        ([("a", [128])], {}, "outside -128..127"),
        ([("a", [-129])], {}, "outside -128..127"),
        ([("a", [1.5])], {}, "outside -128..127"),
        ([("a", [True])], {}, "outside -128..127"),
        ([("a", [1, 2]), ("b", [1])], {}, "has 1 components, expected 2"),
        ([("a", [1, 2])], {"dimension": 3}, "has 2 components, expected 3"),
        ([("a", [1])], {"reserved": b"abc"}, "reserved field is 4 bytes"),
        ([("a", [1])], {"threshold": 1e40}, "cannot be stored"),
        ([("a", [1])], {"dimension": 2**32}, "does not fit"),
    ],
)
def test_writer_validation(tmp_path, entries, kwargs, message):
    path = tmp_path / "m.tvm"
    with pytest.raises(ValueError, match=message):
        tavrin.write_model(path, entries, **kwargs)
    assert not path.exists()


@pytest.mark.parametrize("token", ["x" * 1024, "\u062d" * 512, "a"])
def test_writer_accepts_tokens_of_1_to_1024_bytes(token):
    model = decode_model(encode_model([(token, [-128, 127])]))
    assert model.vectors == {token.encode(): (-128, 127)}


def test_writer_keeps_repeated_tokens_and_reader_keeps_the_first():
    data = encode_model([("a", [1]), ("b", [2]), ("a", [3])])
    assert data.count(b"\x01\x00a") == 2
    model = decode_model(data)
    assert model.vectors == {b"a": (1,), b"b": (2,)}
    assert (model.header.entry_count, model.duplicates) == (3, 1)


# ---------------------------------------------------------------- reader


GOOD = header(2, 2) + record(b"ab", [1, 2]) + record(b"c", [3, 4])

# (name, file bytes, reason fragment or None when the engine loads the file)
CASES = [
    ("good", GOOD, None),
    ("empty-model", header(0, 3), None),
    ("trailing-bytes", GOOD + b"\x00junk", None),
    ("dimension-0", header(2, 0) + record(b"a", []) + record(b"b", []), None),
    ("duplicates", header(2, 1) + record(b"a", [5]) + record(b"a", [-5]), None),
    ("token-1024", header(1, 1) + record(b"t" * 1024, [9]), None),
    ("19-bytes", header(0, 0)[:19], "shorter than the 20-byte header"),
    ("empty-file", b"", "shorter than the 20-byte header"),
    ("bad-magic", header(0, 0, magic=b"TVM2"), "magic bytes TVM1"),
    ("zero-length-token", header(1, 1) + struct.pack("<H", 0) + b"\x00", "token length 0"),
    ("token-1025", header(1, 1) + record(b"t" * 1025, [9]), "token length 1025"),
    ("missing-length", header(1, 1), "ends before its token length"),
    ("cut-components", header(1, 4) + record(b"ab", [1, 2, 3, 4])[:-1], "cut short"),
    ("fewer-records", header(3, 2) + record(b"ab", [1, 2]) + record(b"c", [3, 4]), "record 2 of 3"),
]


@pytest.mark.parametrize(("name", "data", "reason"), CASES, ids=[case[0] for case in CASES])
def test_reader_agrees_with_the_engine_loader(tmp_path, name, data, reason):
    path = tmp_path / f"{name}.tvm"
    path.write_bytes(data)
    engine = tavrin.TavrinEngine()
    loaded = engine.load_model(str(path))
    if reason is None:
        assert loaded
        model = tavrin.read_model(path)
        assert model.header.entry_count == struct.unpack_from("<I", data, 8)[0]
    else:
        assert not loaded
        with pytest.raises(tavrin.MediaError) as caught:
            tavrin.read_model(path)
        assert caught.value.path == str(path)
        assert reason in caught.value.reason


def test_reader_reports_header_fields_and_trailing_bytes():
    model = decode_model(header(1, 2, threshold=0.75, reserved=b"\xde\xad\xbe\xef") + record(b"t", [1, -1]) + b"xyz")
    assert model.header == tavrin.ModelHeader(b"\xde\xad\xbe\xef", 1, 2, 0.75)
    assert model.trailing_bytes == 3


@pytest.mark.parametrize(
    ("records", "text"),
    [
        # Tokens use letters that Arabizi transliteration leaves alone (c, p, v, x).
        ([(b"p", (127, 127, 127, 127))], "p"),
        ([(b"p", (127, 0, 0, 0)), (b"v", (-127, 0, 0, 0))], "p v"),
        ([(b"p", (5, -3, 100, 1)), (b"v", (-128, 7, 7, 7)), (b"x", (1, 1, 1, 1))], "x p v p zzz"),
        ([(b"p", (60, 60, 60, 60)), (b"p", (-127, -127, -127, -127))], "p"),
    ],
    ids=["one-token", "cancelling", "mixed", "duplicate-first-wins"],
)
def test_reader_vectors_reproduce_the_engine_score(tmp_path, records, text):
    path = tmp_path / "m.tvm"
    path.write_bytes(header(len(records), 4, threshold=0.5) + b"".join(record(t, list(v)) for t, v in records))
    model = tavrin.read_model(path)
    engine = tavrin.TavrinEngine()
    assert engine.load_model(path)
    report = engine.analyze_text(text)
    known = [model.vectors[token.encode()] for token in text.split() if token.encode() in model.vectors]
    expected = engine_score(known)
    assert expected >= 0.5  # every case is chosen to be flagged
    assert report.risk_score == float(expected)
    assert report.text.matched_pattern == "SEMANTIC_RISK"


def test_missing_model_file():
    with pytest.raises(tavrin.MediaError, match="no such file"):
        tavrin.read_model("/nonexistent/model.tvm")


# ---------------------------------------------------------------- TSV builder


@pytest.mark.parametrize(
    ("weight", "component"),
    [(1.0, 127), (-1.0, -127), (0.0, 0), (0.5, 64), (-0.5, -64), (0.1, 13), (0.3, 38), (1 / 254, 0), (3 / 254, 2)],
)
def test_weight_to_components(weight, component):
    # round(w * 127) with ties to even: 0.5 * 127 = 63.5 -> 64, 127/254 = 0.5 -> 0, 381/254 = 1.5 -> 2.
    assert weight_to_components(weight, 3) == [component] * 3


@pytest.mark.parametrize("weight", [1.01, -1.5, float("nan"), float("inf")])
def test_weight_out_of_range(weight):
    with pytest.raises(ValueError, match="outside -1..1"):
        weight_to_components(weight, 2)


def test_read_tsv_model(tmp_path):
    path = tmp_path / "m.tsv"
    path.write_text("# comment\n\nكيلل\t0.9\r\n  سهوكران \t -0.5 \npvc\t1\n", encoding="utf-8")
    model = read_tsv_model(path, 2)
    assert model.entries == [("كيلل", [114, 114]), ("سهوكران", [-64, -64]), ("pvc", [127, 127])]
    assert model.warnings == []


def test_read_tsv_model_warns_about_tokens_that_never_match(tmp_path):
    path = tmp_path / "m.tsv"
    path.write_text("kill\t0.9\nno way\t0.1\nok\u062d\t0.1\n", encoding="utf-8")
    model = read_tsv_model(path, 1)
    assert len(model.entries) == 3
    assert len(model.warnings) == 3
    assert "line 1" in model.warnings[0] and "كيلل" in model.warnings[0]
    assert "line 2" in model.warnings[1] and "separator" in model.warnings[1]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("a\t0.1\nb\t0.2\na\t0.3\n", "line 3: token 'a' already defined on line 1"),
        ("a 0.1\n", "line 1: expected token<TAB>weight"),
        ("a\t0.1\tx\n", "line 1: expected token<TAB>weight"),
        ("\t0.1\n", "line 1: empty token"),
        ("a\tlots\n", "line 1: weight 'lots' is not a number"),
        ("# c\na\t2\n", "line 2: weight 2.0 is outside -1..1"),
        ("x" * 1025 + "\t0.1\n", "line 1: token is longer than 1024 bytes"),
    ],
)
def test_read_tsv_model_errors(tmp_path, content, message):
    path = tmp_path / "m.tsv"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(tavrin.MediaError) as caught:
        read_tsv_model(path, 4)
    assert caught.value.path == str(path)
    assert message in caught.value.reason
