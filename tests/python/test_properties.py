"""Property tests of the engine against small independent oracles.

Each oracle is written here from the documented behaviour (transliteration
tables, keyword ordering, skin rule, model file format and score formula, audio
rules), with numpy float32 wherever the engine computes in single precision,
and hypothesis drives random inputs through the Python module.
"""

import math
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _tavrin
from _tavrin import Preset, TavrinEngine

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
F32 = np.float32

# --------------------------------------------------------------------------- text

SEQUENCES = {
    b"3'": "\u063a", b"7'": "\u062e", b"2'": "\u062e", b"5": "\u062e", b"3": "\u0639", b"7": "\u062d",
    b"2": "\u0623", b"8": "\u0642", b"6": "\u0637", b"9": "\u0635", b"9'": "\u0636", b"4": "\u0634",
}
LETTERS = {
    "a": "\u0627", "b": "\u0628", "t": "\u062a", "g": "\u062c", "j": "\u062c", "h": "\u0647", "d": "\u062f",
    "r": "\u0631", "z": "\u0632", "s": "\u0633", "f": "\u0641", "q": "\u0642", "k": "\u0643", "l": "\u0644",
    "m": "\u0645", "n": "\u0646", "w": "\u0648", "y": "\u064a", "e": "\u0627", "i": "\u064a", "o": "\u0648",
    "u": "\u0648",
}
SEQ_BYTES = {k: v.encode() for k, v in SEQUENCES.items()}
LETTER_BYTES = {ord(k): v.encode() for k, v in LETTERS.items()}


def normalize(text: bytes) -> bytes:
    """Byte-wise transliteration: a two-byte key, then a one-byte key, then an ASCII-folded letter."""
    out = bytearray()
    i = 0
    while i < len(text):
        pair = text[i : i + 2]
        if len(pair) == 2 and pair in SEQ_BYTES:
            out += SEQ_BYTES[pair]
            i += 2
            continue
        single = text[i : i + 1]
        if single in SEQ_BYTES:
            out += SEQ_BYTES[single]
        else:
            b = text[i]
            folded = b + 32 if 65 <= b <= 90 else b
            out += LETTER_BYTES.get(folded, bytes([b]))
        i += 1
    return bytes(out)


def first_match(text: bytes, keywords: list[bytes]) -> bytes | None:
    """The occurrence that ends first; of those ending there, the longest keyword."""
    live = [k for k in keywords if k]
    for end in range(1, len(text) + 1):
        ending = [k for k in live if len(k) <= end and text[end - len(k) : end] == k]
        if ending:
            return max(ending, key=len)
    return None


ARABIZI = "aAbBtTsShHyYeEiIoOuUzqQ3'7259846 01cpvxCPVX,.\u0633\u0627\u0644\u0645\u00e9"
texts = st.one_of(st.binary(max_size=48), st.text(alphabet=ARABIZI, max_size=32))


@st.composite
def text_and_keywords(draw):
    text = draw(texts)
    raw = text.encode() if isinstance(text, str) else text
    norm = normalize(raw)
    keywords = []
    for _ in range(draw(st.integers(0, 5))):
        if norm and draw(st.booleans()):
            start = draw(st.integers(0, len(norm) - 1))
            keywords.append(norm[start : draw(st.integers(start, min(len(norm), start + 8)))])
        else:
            keywords.append(draw(st.binary(max_size=4)))
    return text, keywords, draw(st.booleans())


@SETTINGS
@given(text_and_keywords())
def test_text_report_names_the_first_match_of_the_normalized_text(case):
    text, keywords, one_by_one = case
    engine = TavrinEngine()
    if one_by_one:
        for k in keywords:
            engine.add_keyword(k)
    else:
        engine.add_keywords(keywords)
    report = engine.analyze_text(text)
    raw = text.encode() if isinstance(text, str) else text
    expected = first_match(normalize(raw), keywords) if raw else None
    event("keyword found" if expected is not None else "no keyword found")
    assert report.audio.bpm == 0.0 and not report.visual.flagged and report.visual.skin_percentage == 0.0
    if expected is None:
        assert report.is_safe and not report.text.flagged
        assert report.risk_score == 0.0 and report.violation_type == "NONE"
        assert report.text.matched_pattern == ""
        return
    assert not report.is_safe and report.text.flagged
    assert report.risk_score == 1.0 and report.violation_type == "PROFANITY_EXACT"
    try:
        decoded = expected.decode()
    except UnicodeDecodeError:
        # A keyword that is not UTF-8 cannot be read back as str.
        with pytest.raises(UnicodeDecodeError):
            _ = report.text.matched_pattern
    else:
        assert report.text.matched_pattern == decoded


@pytest.mark.parametrize(
    "raw, expected",
    [
        (b"7abibi", "\u062d\u0627\u0628\u064a\u0628\u064a".encode()),
        (b"3'ali", "\u063a\u0627\u0644\u064a".encode()),
        (b"5'", b"\xd8\xae'"),
        (b"Cool", b"C\xd9\x88\xd9\x88\xd9\x84"),
        (b"ma3 el salama", "\u0645\u0627\u0639 \u0627\u0644 \u0633\u0627\u0644\u0627\u0645\u0627".encode()),
    ],
)
def test_oracle_normalizer_matches_documented_examples(raw, expected):
    # The oracle itself is checked on the documented examples before it judges the engine.
    assert normalize(raw) == expected


# -------------------------------------------------------------------------- images

def skin_mask(rgb: np.ndarray) -> np.ndarray:
    """The skin rule over an (n, 3) uint8 array, single precision in the documented order."""
    r, g, b = (rgb[:, i].astype(np.int32) for i in range(3))
    ok = (r > 95) & (g > 40) & (b > 20)
    ok &= (np.maximum(np.maximum(r, g), b) - np.minimum(np.minimum(r, g), b)) > 15
    ok &= (np.abs(r - g) > 15) & (r > g) & (r > b)
    R, G, B = (rgb[:, i].astype(F32) for i in range(3))
    cb = ((F32(128) - F32(0.168736) * R) - F32(0.331264) * G) + F32(0.5) * B
    cr = ((F32(0.5) * R + F32(128)) - F32(0.418688) * G) - F32(0.081312) * B
    ok &= (cb >= F32(77)) & (cb <= F32(127)) & (cr >= F32(133)) & (cr <= F32(173))
    return ok


@pytest.mark.parametrize(
    "rgb, skin",
    [((200, 120, 90), True), ((96, 41, 21), True), ((95, 41, 21), False), ((138, 48, 48), False),
     ((178, 88, 88), True), ((200, 150, 40), False), ((150, 50, 25), False)],
)
def test_oracle_skin_rule_matches_documented_colours(rgb, skin):
    assert bool(skin_mask(np.array([rgb], dtype=np.uint8))[0]) is skin


@st.composite
def images(draw):
    h, w = draw(st.integers(0, 9)), draw(st.integers(0, 9))
    c = draw(st.integers(1, 5))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    # Random pixels mixed with pixels close to skin colours, so that both verdicts are common.
    base = rng.integers(0, 256, size=(h, w, c), dtype=np.uint8)
    skin = np.array([[200, 120, 90, 7, 7], [178, 88, 88, 0, 0], [150, 90, 60, 255, 1]], dtype=np.int32)
    near = skin[rng.integers(0, 3, size=(h, w)), :c] + rng.integers(-12, 12, size=(h, w, c))
    pick = rng.random((h, w, 1)) < draw(st.floats(0, 1))
    array = np.where(pick, np.clip(near, 0, 255), base).astype(np.uint8)
    layout = draw(st.sampled_from(["packed", "sliced", "transposed", "reversed", "bytes"]))
    if layout == "sliced":
        array = np.repeat(array, 2, axis=1)[:, ::2]
    elif layout == "transposed":
        array = np.ascontiguousarray(array.transpose(1, 0, 2)).transpose(1, 0, 2)
    elif layout == "reversed":
        array = np.ascontiguousarray(array[::-1])[::-1]
    # What the stated size says, sometimes differing from the buffer's own.
    dw, dh, dc = w, h, c
    shape_change = draw(st.sampled_from(["same", "same", "short", "long", "channels"]))
    if shape_change == "short":
        dh += 1
    elif shape_change == "long":
        dh = max(0, dh - 1)
    elif shape_change == "channels":
        dc = draw(st.integers(0, 6))
    buffer = array.tobytes() if layout == "bytes" else array
    return buffer, array, dw, dh, dc


@SETTINGS
@given(images(), st.sampled_from([Preset.STRICT, Preset.MODERATE]))
def test_skin_share_equals_a_numpy_count(image, preset):
    buffer, array, w, h, c = image
    flat = np.ascontiguousarray(array).reshape(-1)
    engine = TavrinEngine(preset)
    if flat.size and w and h and flat.size < w * h * c:
        # The module refuses a non-empty buffer shorter than its stated size.
        with pytest.raises(ValueError, match="image buffer holds"):
            engine.analyze_image_buffer(buffer, w, h, c)
        return
    report = engine.analyze_image_buffer(buffer, w, h, c)
    if flat.size == 0 or w == 0 or h == 0:
        assert report.is_safe and report.visual.skin_percentage == 0.0 and report.violation_type == "NONE"
        return
    if c < 3:
        expected = F32(0)  # too few channels to classify: an image without skin
    else:
        pixels = flat[: w * h * c].reshape(w * h, c)[:, :3]
        expected = F32(int(skin_mask(pixels).sum())) / F32(w * h)
    assert report.visual.skin_percentage == float(expected)
    threshold = F32(0.25) if preset == Preset.STRICT else F32(0.45)
    flagged = bool(expected >= threshold)
    event("skin flagged" if flagged else "skin not flagged")
    assert report.visual.flagged is flagged and report.is_safe is (not flagged)
    assert report.violation_type == ("EXPLICIT_BODY" if flagged else "NONE")
    assert report.risk_score == (1.0 if flagged else 0.0)
    assert not report.text.flagged and report.text.matched_pattern == ""


# -------------------------------------------------------------------------- models

SEPARATORS = b" \t\n,.;:!?'\"()[]{}-_/\\@#~`"
TOKEN_ALPHABET = "cpvxCPVX01\u0633\u0627\u0644\u0645\u00e9"


def parse_model(data: bytes):
    """Independent reader: None when the header is unusable, else (loaded, threshold, dimension, vocabulary)."""
    if len(data) < 20 or data[:4] != b"TVM1":
        return None
    count, dimension, threshold = struct.unpack_from("<IIf", data, 8)
    vocabulary: dict[bytes, np.ndarray] = {}
    pos = 20
    for _ in range(count):
        if len(data) - pos < 2:
            return False, threshold, dimension, {}
        (length,) = struct.unpack_from("<H", data, pos)
        pos += 2
        if length == 0 or length > 1024 or len(data) - pos < length + dimension:
            return False, threshold, dimension, {}
        token = data[pos : pos + length]
        comps = np.frombuffer(data, dtype=np.int8, count=dimension, offset=pos + length)
        pos += length + dimension
        vocabulary.setdefault(token, comps)
    return True, F32(threshold), dimension, vocabulary


def tokenize(text: bytes) -> list[bytes]:
    tokens, start = [], 0
    for i, b in enumerate(text + b" "):
        if b in b"\t\n\x0b\x0c\r " or 0x21 <= b <= 0x2F or 0x3A <= b <= 0x40 or 0x5B <= b <= 0x60 or 0x7B <= b <= 0x7E:
            if i > start:
                tokens.append(text[start:i])
            start = i + 1
    return tokens


def score(vocabulary, dimension, text: bytes):
    """(evaluated, score) of a non-empty text, in float32 in the documented order."""
    tokens = tokenize(text)
    if not tokens:
        return True, F32(0)
    acc = np.zeros(dimension, dtype=F32)
    known = 0
    for token in tokens:
        if token in vocabulary:
            acc = acc + vocabulary[token].astype(F32) / F32(127)
            known += 1
    if known == 0:
        return True, F32(0.001)
    total = F32(0)
    for value in acc:
        total = F32(total + value)
    mean = F32(total / F32(known))
    # exp in double rounded once to single: the correctly rounded single-precision exp.
    e = F32(math.exp(-float(mean)))
    return True, F32(F32(1) / F32(e + F32(1)))


@st.composite
def models(draw):
    dimension = draw(st.integers(0, 6))
    tokens = draw(st.lists(st.text(alphabet=TOKEN_ALPHABET, min_size=1, max_size=4), max_size=6))
    records = []
    for token in tokens:
        comps = draw(st.lists(st.integers(-128, 127), min_size=dimension, max_size=dimension))
        records.append((token.encode(), bytes(v & 0xFF for v in comps)))
    threshold = draw(st.one_of(st.sampled_from([0.5, 0.3, 0.7, 0.0, 1.0]), st.floats(width=32)))
    count = len(records)
    fault = draw(st.sampled_from(["none"] * 6 + ["truncate", "count+1", "magic", "zero", "long", "tail"]))
    body = b"".join(struct.pack("<H", len(t)) + t + c for t, c in records)
    magic = b"TVM1"
    if fault == "count+1":
        count += 1
    elif fault == "magic":
        magic = b"TVM" + bytes([draw(st.integers(0, 255).filter(lambda b: b != ord("1")))])
    elif fault == "zero":
        body += struct.pack("<H", 0)
        count += 1
    elif fault == "long":
        body += struct.pack("<H", 1025) + b"x" * (1025 + dimension)
        count += 1
    data = magic + draw(st.binary(min_size=4, max_size=4)) + struct.pack("<IIf", count, dimension, threshold) + body
    if fault == "truncate":
        data = data[: draw(st.integers(0, len(data)))]
    elif fault == "tail":
        data += draw(st.binary(max_size=8))
    words = [t for t, _ in records] + [b"cvx", b"\xd8\xb3"]
    text = draw(st.lists(st.sampled_from(words), min_size=1, max_size=6))
    seps = draw(st.lists(st.sampled_from([bytes([b]) for b in SEPARATORS]), min_size=len(text), max_size=len(text)))
    return data, b"".join(w + s for w, s in zip(text, seps))


@SETTINGS
@given(models())
def test_model_loading_and_score_follow_an_independent_reader(tmp_path_factory, case):
    data, text = case
    path = tmp_path_factory.mktemp("model") / "model.tvm"
    path.write_bytes(data)
    parsed = parse_model(data)
    loaded = bool(parsed and parsed[0])
    engine = TavrinEngine()
    assert engine.load_model(str(path)) is loaded
    report = engine.analyze_text(text)
    if not loaded or not text:
        assert report.is_safe and report.violation_type == "NONE" and report.risk_score == 0.0
        return
    _, threshold, dimension, vocabulary = parsed
    evaluated, expected = score(vocabulary, dimension, normalize(text))
    event("semantic flag" if expected >= F32(0.5) else "semantic safe")
    assert 0.0 <= expected <= 1.0
    if evaluated and expected >= F32(0.5):
        assert not report.is_safe and report.text.flagged and report.text.matched_pattern == "SEMANTIC_RISK"
        assert report.risk_score == float(expected)
        assert report.violation_type == ("PROFANITY_SEMANTIC" if expected >= threshold else "NONE")
    else:
        assert report.is_safe and not report.text.flagged and report.risk_score == 0.0
        assert report.violation_type == "NONE" and report.text.matched_pattern == ""


# --------------------------------------------------------------------------- audio

SPECIAL = np.array([np.nan, np.inf, -np.inf, 1e-45, -1e-40, 3.4e38, -3.4e38, 0.0, -0.0, 1e20], dtype=F32)


@st.composite
def audio_buffers(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    common = st.sampled_from([512, 2000, 4000, 8000, 8000, 16000])
    rate = draw(st.one_of(common, common, common, st.sampled_from([0, 1, 44100]), st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["noise", "pulses", "pulses", "specials", "empty"]))
    n = draw(st.one_of(st.integers(0, 2000), st.integers(5120, 24000), st.integers(16000, 24000)))
    if kind == "empty":
        samples = np.zeros(0, dtype=F32)
    elif kind == "noise":
        samples = (rng.standard_normal(n) * draw(st.floats(0, 4))).astype(F32)
    else:
        period = draw(st.integers(2, 12))
        amplitude = F32(draw(st.floats(0.01, 3)))
        frames = (np.arange(n) // 512) % period == 0
        samples = np.where(frames, amplitude * np.sign(rng.standard_normal(n)), F32(0)).astype(F32)
    if kind == "specials" and n:
        where = rng.integers(0, n, size=draw(st.integers(0, max(1, n // 50))))
        samples[where] = rng.choice(SPECIAL, size=where.size)
    return samples, rate


def tempo(samples: np.ndarray, rate: int):
    """(bpm, music, confidence): onset envelope, autocorrelation and peak search, in float32."""
    n = samples.size
    if rate == 0 or n < rate or n // 512 < 10:
        return F32(0), False, F32(0)
    frames = samples[: (n // 512) * 512].reshape(-1, 512)
    energy = np.add.accumulate(frames * frames, axis=1, dtype=F32)[:, -1]  # in sample order
    level = np.sqrt(energy / F32(512))
    env, prev = [], F32(0)
    for value in level:
        rise = F32(value - prev)
        env.append(rise if rise > 0 else F32(0))
        prev = value
    env = np.array(env, dtype=F32)
    m = env.size
    ac = [np.add.accumulate(env[lag:] * env[: m - lag], dtype=F32)[-1] for lag in range(m)]
    fr = F32(F32(rate) * F32(0.001953125))
    fpm = F32(fr * F32(60))
    min_lag = max(int(F32(fpm / F32(200))), 1)
    max_lag = min(int(F32(fpm / F32(60))), m - 1)
    if max_lag < min_lag:
        return F32(0), False, F32(0)
    best, best_lag = F32(-1), min_lag
    for lag in range(min_lag, max_lag + 1):
        if ac[lag] > best:
            best, best_lag = ac[lag], lag
    if not best > 0 or not ac[0] > 0:
        return F32(0), False, F32(0)
    bpm = F32(F32(60) / F32(F32(best_lag) / fr))
    ratio = F32(best / ac[0])
    confidence = ratio if not ratio >= F32(1) else F32(1)
    return bpm, bool(bpm > F32(110) and confidence > F32(0.15)), confidence


@SETTINGS
@given(audio_buffers(), st.sampled_from([Preset.STRICT, Preset.MODERATE, Preset(3)]))
def test_audio_reports_follow_a_numpy_tempo_oracle(buffer, preset):
    samples, rate = buffer
    report = TavrinEngine(preset).analyze_audio_buffer(samples, rate)
    assert not report.text.flagged and not report.visual.flagged and report.visual.skin_percentage == 0.0
    if samples.size == 0 or rate == 0:
        event("audio: no samples or no rate")
        assert report.is_safe and report.violation_type == "NONE" and not report.audio.corrupted
        assert report.risk_score == 0.0 and report.audio.bpm == 0.0
        return
    finite = np.isfinite(samples)
    corrupted = int(np.count_nonzero(~finite)) > samples.size // 100
    assert report.audio.corrupted is corrupted
    if corrupted:
        event("audio: corrupted")
        assert not report.is_safe and report.violation_type == "CORRUPTED_AUDIO"
        assert report.risk_score == 0.0 and report.audio.bpm == 0.0 and not report.audio.flagged
        return
    with np.errstate(all="ignore"):
        good = samples[finite]
        rms = np.sqrt(np.add.accumulate(good * good, dtype=F32)[-1] / F32(good.size))
        bpm, music, confidence = tempo(samples, rate)
    assert report.audio.bpm == float(bpm)
    if music and preset == Preset.STRICT:
        expected = "MUSIC_DETECTED"
    elif music and preset == Preset.MODERATE and rms > F32(0.8):
        expected = "HIGH_ENERGY_AUDIO"
    else:
        expected = "NONE"
    event(f"audio {expected}, tempo {'found' if bpm else 'none'}")
    assert report.violation_type == expected
    assert report.audio.flagged is (expected != "NONE") and report.is_safe is (expected == "NONE")
    if expected == "NONE":
        assert report.risk_score == 0.0
    else:
        assert report.risk_score == float(confidence) and 0.15 < report.risk_score <= 1.0
        assert report.audio.bpm > 110.0
