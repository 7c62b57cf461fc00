"""Shared fixtures for the tests of the `_tavrin` extension module."""

import math
import re
import struct

import numpy as np
import pytest

import _tavrin


def _encode_model(tokens, dimension, threshold, reserved, entry_count, trailing):
    """Serialises a TVM1 model: 20-byte little-endian header, then the records."""
    assert len(reserved) == 4
    records = bytearray()
    for token, components in tokens:
        if isinstance(token, str):
            token = token.encode("utf-8")
        records += struct.pack("<H", len(token)) + token
        records += struct.pack(f"<{len(components)}b", *components)
    count = len(tokens) if entry_count is None else entry_count
    header = b"TVM1" + bytes(reserved) + struct.pack("<IIf", count, dimension, threshold)
    return header + bytes(records) + bytes(trailing)


def pytest_configure(config):
    """Registers the markers of this suite."""
    config.addinivalue_line(
        "markers", "cluster: starts a local Ray or Dask cluster (deselect with -m 'not cluster')"
    )


@pytest.fixture
def write_model():
    """Returns `write_model(path, tokens, dimension, threshold, reserved=b"\\0\\0\\0\\0",
    entry_count=None, trailing=b"")`.

    `tokens` is a sequence of (token, components) pairs; a str token is written
    as its UTF-8 bytes and each component as one signed byte. `entry_count`
    overrides the header's record count (defaults to the number of records
    written) so truncated or hostile files can be built. The path is returned.
    """

    def write(path, tokens, dimension, threshold, reserved=b"\0\0\0\0", entry_count=None, trailing=b""):
        data = _encode_model(tokens, dimension, threshold, reserved, entry_count, trailing)
        with open(path, "wb") as out:
            out.write(data)
        return path

    return write


@pytest.fixture
def engine():
    """A fresh engine: preset STRICT, no keywords, no model."""
    return _tavrin.TavrinEngine()


@pytest.fixture
def rng(request):
    """A numpy generator seeded from the test's node id, so failures reproduce."""
    seed = sum(request.node.nodeid.encode("utf-8")) * 7919
    return np.random.default_rng(seed)


def assert_initial_report(report):
    """Shared check that a report holds exactly the values of a new report."""
    assert report.is_safe is True
    assert report.risk_score == 0.0
    assert report.violation_type == "NONE"
    assert report.text.flagged is False
    assert report.text.matched_pattern == ""
    assert report.visual.flagged is False
    assert report.visual.skin_percentage == 0.0
    assert report.audio.flagged is False
    assert report.audio.corrupted is False
    assert report.audio.bpm == 0.0


@pytest.fixture(name="assert_initial_report")
def _assert_initial_report_fixture():
    """The initial-report check, for tests that compare against a fresh report."""
    return assert_initial_report


# Separator bytes of the semantic tokenizer: ASCII whitespace and punctuation.
_SEPARATORS = re.compile(rb"[\x09-\x0d\x20\x21-\x2f\x3a-\x40\x5b-\x60\x7b-\x7e]+")


def _tokens(text):
    return [token for token in _SEPARATORS.split(text) if token]


def _f32(value):
    return np.float32(value)


def semantic_scores(vocabulary, dimension, text):
    """Independent single-precision score of `text` (bytes, already in the form
    the engine scores) against `vocabulary` (token bytes -> components).

    Returns the set of acceptable float32 scores: the single-precision exp of
    the C library may round either way, so the logistic is evaluated with the
    correctly rounded exp and with numpy's float32 exp. None means "no token
    was found": the fixed score 0.001."""
    accumulator = np.zeros(dimension, dtype=np.float32)
    known = 0
    for token in _tokens(text):
        if token not in vocabulary:
            continue
        components = np.asarray(vocabulary[token], dtype=np.int8).astype(np.float32)
        # each component divided by 127 (not multiplied by a reciprocal), then
        # accumulated per component in token order
        accumulator = (accumulator + components / np.float32(127.0)).astype(np.float32)
        known += 1
    if known == 0:
        return {_f32(0.001)}
    # components added up in index order (add.accumulate is strictly sequential)
    total = np.add.accumulate(accumulator, dtype=np.float32)[-1] if dimension else _f32(0.0)
    mean = _f32(total / _f32(known))
    exps = {_f32(math.exp(float(-mean))), np.exp(-mean).astype(np.float32)}
    return {_f32(_f32(1.0) / _f32(e + _f32(1.0))) for e in exps}


@pytest.fixture(name="semantic_scores")
def _semantic_scores_fixture():
    """The independent float32 re-computation of the semantic score."""
    return semantic_scores


class _Exporter:
    """A Python-level buffer exporter that records each request's flags and
    counts the releases of the views it handed out."""

    def __init__(self, data, fail=None):
        self.data = data
        self.fail = fail
        self.flags = []
        self.released = 0

    def __buffer__(self, flags):
        self.flags.append(flags)
        if self.fail is not None:
            raise self.fail
        return memoryview(self.data)

    def __release_buffer__(self, view):
        self.released += 1
        view.release()


@pytest.fixture
def make_exporter():
    """`make_exporter(data, fail=None)`: an object exporting `data` through the
    buffer protocol (or raising `fail` when a view is requested)."""
    return _Exporter
