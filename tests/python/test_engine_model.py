"""Semantic models seen through `TavrinEngine.load_model`, `TavrinConfig.model_path`
and the model fallback of `analyze_text`."""

import errno
import os
import pathlib
import struct

import numpy as np
import pytest

from _tavrin import Preset, TavrinConfig, TavrinEngine

SALAM = "\u0633\u0627\u0644\u0627\u0645"  # "salam" after transliteration

# Letters and digits that the transliterator leaves as they are, so tokens
# built from them reach the model unchanged.
PLAIN = "cpvxCPVX01"


class FsPathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def first_wins(tokens):
    vocabulary = {}
    for token, components in tokens:
        key = token.encode("utf-8") if isinstance(token, str) else token
        vocabulary.setdefault(key, components)
    return vocabulary


def expected_outcome(report_score_set, threshold):
    """(is_safe, violation_type, matched_pattern, risk candidates) from the independent score."""
    scores = sorted(report_score_set)
    flagged = [score >= np.float32(0.5) for score in scores]
    assert len(set(flagged)) == 1, "score too close to 0.5 for an unambiguous expectation"
    if not flagged[0]:
        return True, "NONE", "", {0.0}
    labels = {score >= np.float32(threshold) for score in scores}
    assert len(labels) == 1
    label = "PROFANITY_SEMANTIC" if labels.pop() else "NONE"
    return False, label, "SEMANTIC_RISK", {float(score) for score in scores}


def check_report(report, semantic_scores, tokens, dimension, threshold, scored_text):
    is_safe, label, pattern, risks = expected_outcome(
        semantic_scores(first_wins(tokens), dimension, scored_text), threshold
    )
    assert report.is_safe is is_safe
    assert report.violation_type == label
    assert report.text.flagged is (not is_safe)
    assert report.text.matched_pattern == pattern
    assert report.risk_score in risks
    assert report.visual.flagged is False and report.visual.skin_percentage == 0.0
    assert report.audio.flagged is False and report.audio.bpm == 0.0


# (tokens, dimension, threshold, text, text as the model sees it, expected is_safe, expected label)
FALLBACK_CASES = {
    "strong-positive": ([("pvc", [127] * 4)], 4, 0.5, "pvc", None, False, "PROFANITY_SEMANTIC"),
    "between-half-and-threshold": ([("pvc", [25])], 1, 0.6, "pvc", None, False, "NONE"),
    "between-threshold-and-half": ([("pvc", [-25])], 1, 0.4, "pvc", None, True, "NONE"),
    "exactly-half-threshold-half": ([("pvc", [127]), ("xx", [-127])], 1, 0.5, "pvc xx", None, False, "PROFANITY_SEMANTIC"),
    "exactly-half-threshold-above": ([("pvc", [127]), ("xx", [-127])], 1, 0.6, "xx,pvc", None, False, "NONE"),
    "dimension-zero": ([("pvc", [])], 0, 0.5, "pvc", None, False, "PROFANITY_SEMANTIC"),
    "unknown-tokens-low-threshold": ([("pvc", [127])], 1, 0.0005, "cpx vv 01", None, True, "NONE"),
    "separators-only": ([("pvc", [127])], 1, 0.0, " ,;\t!? ", None, True, "NONE"),
    "negative": ([("pvc", [-60, -70, 10])], 3, 0.5, "pvc", None, True, "NONE"),
    "unknown-does-not-dilute": ([("pvc", [40, 2])], 2, 0.5, "cc pvc xx vv PP", None, False, "PROFANITY_SEMANTIC"),
    "repeated-token-counts": ([("pvc", [90]), ("xx", [-100])], 1, 0.5, "pvc pvc pvc xx", None, False, "PROFANITY_SEMANTIC"),
    "tokens-split-at-punctuation": ([("pvc", [30])], 1, 0.5, "pvc,pvc.(pvc)", None, False, "PROFANITY_SEMANTIC"),
    "no-split-inside-a-word": ([("pvc", [127])], 1, 0.5, "pvcpvc xpvc", None, True, "NONE"),
    "case-sensitive-miss": ([("PVC", [127])], 1, 0.5, "pvc", None, True, "NONE"),
    "case-sensitive-hit": ([("PVC", [127])], 1, 0.5, "PVC", None, False, "PROFANITY_SEMANTIC"),
    "arabizi-reaches-arabic-token": ([(SALAM, [100, 27])], 2, 0.5, "ya salam!", f"ya {SALAM}!", False, "PROFANITY_SEMANTIC"),
    "arabizi-upper-case": ([(SALAM, [100, 27])], 2, 0.5, "SALAM", SALAM, False, "PROFANITY_SEMANTIC"),
    "latin-token-never-seen": ([("salam", [127])], 1, 0.5, "salam", SALAM, True, "NONE"),
    "duplicate-token-first-wins": ([("pvc", [127, 127]), ("pvc", [-127, -127])], 2, 0.5, "pvc", None, False, "PROFANITY_SEMANTIC"),
    "duplicate-token-first-wins-negative": ([("pvc", [-127]), ("pvc", [127])], 1, 0.5, "pvc", None, True, "NONE"),
    "full-byte-range": ([("cx", [-128, 127, 127, 1])], 4, 0.9, "cx", None, False, "NONE"),
}


@pytest.mark.parametrize("case", FALLBACK_CASES.values(), ids=FALLBACK_CASES.keys())
def test_fallback_outcomes(tmp_path, write_model, semantic_scores, case):
    tokens, dimension, threshold, text, scored, is_safe, label = case
    engine = TavrinEngine(TavrinConfig(model_path=str(write_model(tmp_path / "m.bin", tokens, dimension, threshold))))
    report = engine.analyze_text(text)
    assert report.is_safe is is_safe
    assert report.violation_type == label
    check_report(report, semantic_scores, tokens, dimension, threshold, (scored or text).encode("utf-8"))


@pytest.mark.parametrize(
    "tokens, text, risk",
    [
        ([("pvc", [127]), ("xx", [-127])], "pvc xx", 0.5),
        ([("pvc", [])], "pvc", 0.5),
        ([("pvc", [64, -64])], "pvc", 0.5),
    ],
)
def test_a_score_of_exactly_one_half_flags(tmp_path, write_model, tokens, text, risk):
    dimension = len(tokens[0][1])
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "m.bin", tokens, dimension, 0.5)) is True
    report = engine.analyze_text(text)
    assert report.is_safe is False
    assert report.risk_score == risk
    assert report.violation_type == "PROFANITY_SEMANTIC"
    assert report.text.matched_pattern == "SEMANTIC_RISK"


def test_text_of_unknown_tokens_is_safe_with_zero_risk(tmp_path, write_model, semantic_scores):
    # 0.001 is the fixed score of such texts; it is far below the cut of 0.5
    assert semantic_scores({b"pvc": [127]}, 1, b"cc xx") == {np.float32(0.001)}
    engine = TavrinEngine(TavrinConfig(model_path=str(write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.0))))
    report = engine.analyze_text("cc xx")
    assert report.is_safe is True
    assert report.risk_score == 0.0
    assert report.violation_type == "NONE"
    assert report.text.flagged is False


def test_keyword_match_wins_over_the_model(tmp_path, write_model):
    model = write_model(tmp_path / "m.bin", [("pvc", [127] * 3), ("xx", [-127] * 3)], 3, 0.5)
    engine = TavrinEngine(TavrinConfig(model_path=str(model), initial_keywords=["xx"]))
    report = engine.analyze_text("pvc xx")
    assert report.violation_type == "PROFANITY_EXACT"
    assert report.risk_score == 1.0
    assert report.text.matched_pattern == "xx"
    assert engine.analyze_text("pvc").text.matched_pattern == "SEMANTIC_RISK"


def test_fallback_ignores_the_preset(tmp_path, write_model):
    engine = TavrinEngine()
    engine.load_model(write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5))
    risks = set()
    for preset in (Preset.STRICT, Preset.MODERATE, Preset(4)):
        engine.set_preset(preset)
        report = engine.analyze_text("pvc")
        assert report.violation_type == "PROFANITY_SEMANTIC"
        risks.add(report.risk_score)
    assert len(risks) == 1


def random_model(rng, dimension, bias):
    count = int(rng.integers(3, 12))
    tokens = []
    seen = set()
    while len(tokens) < count:
        length = int(rng.integers(1, 6))
        token = "".join(rng.choice(list(PLAIN), size=length))
        if token in seen:
            continue
        seen.add(token)
        components = np.clip(rng.normal(bias, 70, size=dimension), -128, 127).astype(np.int8).tolist()
        tokens.append((token, components))
    return tokens


@pytest.mark.parametrize("seed", range(8))
def test_scores_match_an_independent_float32_computation(tmp_path, write_model, semantic_scores, seed):
    rng = np.random.default_rng(1000 + seed)
    dimension = int(rng.choice([1, 2, 3, 7, 16, 33, 100]))
    threshold = float(rng.uniform(0.4, 0.95))
    tokens = random_model(rng, dimension, bias=float(rng.uniform(-10, 40)))
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "m.bin", tokens, dimension, threshold)) is True
    known = [token for token, _ in tokens]
    separators = [" ", ",", ". ", "\n", "--", "!", " ;"]
    flagged = 0
    for _ in range(25):
        words = [
            str(rng.choice(known)) if rng.random() < 0.7 else "".join(rng.choice(list(PLAIN), size=7))
            for _ in range(int(rng.integers(1, 9)))
        ]
        text = "".join(word + str(rng.choice(separators)) for word in words)
        try:
            expected_outcome(semantic_scores(first_wins(tokens), dimension, text.encode()), threshold)
        except AssertionError:
            continue  # the two exp roundings straddle a cut: no unambiguous expectation
        report = engine.analyze_text(text)
        check_report(report, semantic_scores, tokens, dimension, threshold, text.encode())
        flagged += not report.is_safe
    assert flagged > 0


def test_dimension_larger_than_one_read_slice(tmp_path, write_model, semantic_scores):
    dimension = 70_000
    rng = np.random.default_rng(7)
    first = rng.integers(-128, 128, size=dimension).astype(np.int8)
    first[-1] = 127
    second = rng.integers(-20, 60, size=dimension).astype(np.int8)
    tokens = [("pvc", first.tolist()), ("xx", second.tolist())]
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "m.bin", tokens, dimension, 0.5)) is True
    for text in ("pvc xx", "xx", "xx pvc pvc"):
        check_report(engine.analyze_text(text), semantic_scores, tokens, dimension, 0.5, text.encode())


# ---------------------------------------------------------------- load_model arguments


@pytest.mark.parametrize(
    "convert",
    [str, os.fsencode, lambda p: bytearray(os.fsencode(p)), pathlib.Path, lambda p: FsPathLike(str(p)),
     lambda p: FsPathLike(os.fsencode(p))],
    ids=["str", "bytes", "bytearray", "pathlib", "pathlike-str", "pathlike-bytes"],
)
def test_load_model_accepts_str_bytes_bytearray_and_pathlike(tmp_path, write_model, convert):
    model = write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5)
    engine = TavrinEngine()
    assert engine.load_model(convert(model)) is True
    assert engine.analyze_text("pvc").text.matched_pattern == "SEMANTIC_RISK"
    assert engine.load_model(model_path=convert(model)) is True


@pytest.mark.parametrize("bad", [3, None, 1.5, ["m.bin"], FsPathLike(3)], ids=repr)
def test_load_model_rejects_other_types(tmp_path, write_model, bad):
    engine = TavrinEngine()
    engine.load_model(write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.load_model(bad)
    # the engine was not called: the model stays loaded
    assert engine.analyze_text("pvc").is_safe is False


def test_non_utf8_file_names_load_through_bytes_and_surrogate_str(tmp_path, write_model):
    raw = os.fsencode(tmp_path) + b"/m\xff.bin"
    write_model(raw, [("pvc", [127])], 1, 0.5)
    for path in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
        engine = TavrinEngine()
        assert engine.load_model(path) is True
        assert engine.analyze_text("pvc").is_safe is False
    config = TavrinConfig(model_path=raw)
    assert TavrinEngine(config).analyze_text("pvc").is_safe is False


@pytest.mark.parametrize("empty", ["", b"", bytearray()], ids=repr)
def test_empty_path_returns_false_and_keeps_the_loaded_model(tmp_path, write_model, empty):
    engine = TavrinEngine()
    assert engine.load_model(empty) is False
    assert engine.load_model(write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5)) is True
    assert engine.load_model(empty) is False
    assert engine.analyze_text("pvc").text.matched_pattern == "SEMANTIC_RISK"


@pytest.mark.parametrize("kind", ["missing-file", "missing-directory", "directory"])
def test_unloadable_path_returns_false_and_drops_the_model(tmp_path, write_model, kind):
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5)) is True
    target = {
        "missing-file": tmp_path / "absent.bin",
        "missing-directory": tmp_path / "absent" / "m.bin",
        "directory": tmp_path,
    }[kind]
    assert engine.load_model(target) is False
    report = engine.analyze_text("pvc")
    assert report.is_safe is True
    assert report.violation_type == "NONE"


def test_successful_load_replaces_the_previous_model(tmp_path, write_model):
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "a.bin", [("pvc", [127])], 1, 0.5)) is True
    assert engine.load_model(write_model(tmp_path / "b.bin", [("xx", [127])], 1, 0.5)) is True
    assert engine.analyze_text("pvc").is_safe is True
    assert engine.analyze_text("xx").is_safe is False


def test_constructor_with_a_missing_model_path_succeeds_without_a_model(tmp_path):
    engine = TavrinEngine(TavrinConfig(model_path=str(tmp_path / "absent.bin"), initial_keywords=["cx"]))
    assert engine.analyze_text("pvc").is_safe is True
    assert engine.analyze_text("cx").violation_type == "PROFANITY_EXACT"


@pytest.mark.parametrize("convert", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))], ids=["str", "bytes", "bytearray"])
def test_constructor_loads_the_configured_model(tmp_path, write_model, convert):
    model = write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5)
    engine = TavrinEngine(TavrinConfig(model_path=convert(model)))
    assert engine.analyze_text("pvc").text.matched_pattern == "SEMANTIC_RISK"


def test_model_path_property_set_from_pathlib_reaches_the_engine(tmp_path, write_model):
    config = TavrinConfig()
    config.model_path = write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5)
    assert TavrinEngine(config).analyze_text("pvc").is_safe is False


def name_too_long_path():
    path = "x" * 5000
    try:
        os.stat(path)
    except OSError as error:
        if error.errno == errno.ENAMETOOLONG:
            return path
    pytest.skip("this system does not reject a 5000-byte file name with ENAMETOOLONG")


def test_filesystem_error_other_than_absence_raises_runtime_error(tmp_path, write_model):
    path = name_too_long_path()
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "m.bin", [("pvc", [127])], 1, 0.5)) is True
    with pytest.raises(RuntimeError):
        engine.load_model(path)
    # the previous model was discarded before the status query; the engine stays usable
    assert engine.analyze_text("pvc").is_safe is True
    assert engine.load_model(tmp_path / "m.bin") is True
    assert engine.analyze_text("pvc").is_safe is False


def test_filesystem_error_in_the_constructor_raises_runtime_error():
    path = name_too_long_path()
    with pytest.raises(RuntimeError):
        TavrinEngine(TavrinConfig(model_path=path))


# ---------------------------------------------------------------- file contents


def header(entry_count, dimension, threshold=0.5, magic=b"TVM1", reserved=b"\0\0\0\0"):
    return magic + reserved + struct.pack("<IIf", entry_count, dimension, threshold)


def record(token, components):
    return struct.pack("<H", len(token)) + token + struct.pack(f"<{len(components)}b", *components)


BAD_FILES = {
    "empty": b"",
    "19-bytes": header(0, 1)[:19],
    "magic-byte-0": header(0, 1, magic=b"XVM1"),
    "magic-byte-1": header(0, 1, magic=b"TXM1"),
    "magic-byte-2": header(0, 1, magic=b"TVX1"),
    "magic-byte-3": header(0, 1, magic=b"TVM2"),
    "lower-case-magic": header(0, 1, magic=b"tvm1"),
    "token-length-0": header(1, 1) + struct.pack("<H", 0) + b"\x01",
    "token-length-1025": header(1, 1) + record(b"p" * 1025, [1]),
    "missing-length": header(1, 1),
    "half-length": header(1, 1) + b"\x03",
    "truncated-token": header(1, 1) + struct.pack("<H", 3) + b"pv",
    "truncated-components": header(1, 4) + record(b"pvc", [1, 2, 3]),
    "fewer-records-than-counted": header(3, 1) + record(b"pvc", [127]) + record(b"xx", [127]),
    "hostile-dimension": header(1, 0xFFFFFFFF) + record(b"pvc", [1, 2, 3]),
    "hostile-entry-count": header(0xFFFFFFFF, 1) + record(b"pvc", [127]),
    "hostile-both": header(0xFFFFFFFF, 0xFFFFFFFF) + record(b"pvc", []),
}


@pytest.mark.parametrize("data", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_invalid_files_are_refused_and_drop_the_previous_model(tmp_path, write_model, data):
    engine = TavrinEngine()
    assert engine.load_model(write_model(tmp_path / "good.bin", [("pvc", [127])], 1, 0.5)) is True
    bad = tmp_path / "bad.bin"
    bad.write_bytes(data)
    assert engine.load_model(bad) is False
    assert engine.analyze_text("pvc").is_safe is True
    assert engine.analyze_text("pvc").violation_type == "NONE"


@pytest.mark.parametrize("data", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_constructor_survives_invalid_files(tmp_path, data):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(data)
    engine = TavrinEngine(TavrinConfig(model_path=str(bad), initial_keywords=["xx"]))
    assert engine.analyze_text("pvc").is_safe is True
    assert engine.analyze_text("xx").text.matched_pattern == "xx"


GOOD_FILES = {
    "no-entries": (header(0, 3, 0.0), "pvc", True),
    "no-entries-no-dimension": (header(0, 0), "pvc", True),
    "token-length-1024": (header(1, 1) + record(b"p" * 1024, [127]), "p" * 1024, False),
    "token-length-1024-other-text": (header(1, 1) + record(b"p" * 1024, [127]), "p" * 1023, True),
    "trailing-garbage": (header(1, 1) + record(b"pvc", [127]) + b"\x00\xffjunk", "pvc", False),
    "uncounted-record": (header(1, 1) + record(b"pvc", [127]) + record(b"xx", [127]), "xx", True),
    "reserved-bytes": (header(1, 1, reserved=b"\xff\x00TV") + record(b"pvc", [127]), "pvc", False),
    "nan-threshold": (header(1, 1, threshold=float("nan")) + record(b"pvc", [127]), "pvc", False),
    "arabic-token": (header(1, 1) + record(SALAM.encode(), [127]), "salam", False),
}


@pytest.mark.parametrize("data, text, safe", GOOD_FILES.values(), ids=GOOD_FILES.keys())
def test_valid_files_load(tmp_path, data, text, safe):
    path = tmp_path / "m.bin"
    path.write_bytes(data)
    engine = TavrinEngine()
    assert engine.load_model(path) is True
    assert engine.analyze_text(text).is_safe is safe


def test_nan_threshold_never_gives_the_label(tmp_path):
    path = tmp_path / "m.bin"
    path.write_bytes(header(1, 1, threshold=float("nan")) + record(b"pvc", [127]))
    engine = TavrinEngine()
    engine.load_model(path)
    report = engine.analyze_text("pvc")
    assert report.is_safe is False
    assert report.violation_type == "NONE"
    assert report.text.matched_pattern == "SEMANTIC_RISK"


def test_empty_vocabulary_model_keeps_every_text_safe(tmp_path, assert_initial_report):
    path = tmp_path / "m.bin"
    path.write_bytes(header(0, 4, 0.0))
    engine = TavrinEngine()
    assert engine.load_model(path) is True
    for text in ("pvc", "salam", "  "):
        assert_initial_report(engine.analyze_text(text))
