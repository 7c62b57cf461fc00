"""analyze_texts: many messages in one call, each verdict exactly analyze_text's."""

import threading

import numpy as np
import pyarrow as pa
import pytest

import tavrin
from _tavrin import TavrinConfig, TavrinEngine

# Keywords of both kinds: plain ASCII (the normalizer leaves these letters
# alone) and Arabic script (what Arabizi such as "7mar" becomes).
KEYWORDS = ["pvc", "zz", "حمار", "كلب"]

MESSAGES: list[str | bytes] = [
    "",
    "hello there",
    "xxpvcxx",
    "enta 7mar",
    "ya kalb",
    "zz top",
    "pvc and zz and 7mar",
    "a\x00b pvc",  # NUL inside a message
    "\x00",
    "مرحبا حمار",
    "ok 👍 emoji",
    "   ",
    "line\nbreak pvc",
    "x" * 5000 + "pvc",
    "kill them all",  # the model's token
    "kill kill kill",
    "nice kill",
    b"\xff\xfe invalid utf-8",
    b"\xc3\x28 pvc",  # invalid continuation, then a keyword
    b"\xed\xa0\x80",  # an encoded surrogate
    b"pvc\xff",
    b"",
]


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    model = tmp_path_factory.mktemp("model") / "m.tvm"
    tavrin.write_model(model, {"كيلل": [100, 100], "نيكي": [30, 30]})  # "kill", "nice"
    built = TavrinEngine(TavrinConfig(model_path=str(model), initial_keywords=KEYWORDS))
    assert built.analyze_text("kill them all").violation_type == "PROFANITY_SEMANTIC"
    return built


def expected(engine, message):
    report = engine.analyze_text(message)
    return (report.is_safe, np.float32(report.risk_score), report.violation_type, report.text.matched_pattern)


def rows(result):
    """The batch's verdicts as (status, is_safe, risk, violation, pattern) rows."""
    return [
        (
            int(result["status"][i]),
            bool(result["is_safe"][i]),
            result["risk_score"][i],
            result["violation_types"][result["violation_code"][i]],
            result["patterns"][result["pattern_code"][i]],
        )
        for i in range(len(result["status"]))
    ]


def assert_matches(engine, messages, result):
    got = rows(result)
    assert len(got) == len(messages)
    for message, (status, safe, risk, violation, pattern) in zip(messages, got):
        if message is None:
            assert status == 1
            assert (safe, risk, violation, pattern) == (True, 0.0, "NONE", "")
            continue
        assert status == 0, message
        want_safe, want_risk, want_violation, want_pattern = expected(engine, message)
        assert (safe, violation, pattern) == (want_safe, want_violation, want_pattern), message
        assert risk.tobytes() == want_risk.tobytes(), message  # bit for bit


def test_the_table_exercises_every_kind_of_verdict(engine):
    kinds = {expected(engine, m)[2] for m in MESSAGES}
    assert kinds == {"NONE", "PROFANITY_EXACT", "PROFANITY_SEMANTIC"}
    assert len({expected(engine, m)[1].tobytes() for m in MESSAGES}) >= 3


@pytest.mark.parametrize("container", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_a_sequence_gives_what_analyze_text_gives(engine, container):
    messages = [*MESSAGES, None, bytearray(b"xxpvcxx")]
    result = engine.analyze_texts(container(messages))
    assert_matches(engine, [bytes(m) if isinstance(m, bytearray) else m for m in messages], result)


def _arrow_cases():
    raw = [m.encode() if isinstance(m, str) else m for m in MESSAGES] + [None]
    valid = [m for m in MESSAGES if isinstance(m, str)] + [None]
    cases = {}
    for kind in (pa.binary(), pa.large_binary()):
        cases[str(kind)] = (pa.array(raw, kind), raw)
    for kind in (pa.string(), pa.large_string()):
        cases[str(kind)] = (pa.array(valid, kind), valid)
    # A string array whose bytes are not all UTF-8, as a Parquet file may hold.
    cases["string holding bad bytes"] = (pa.array(raw, pa.binary()).view(pa.string()), raw)
    # A slice starts at an offset into its buffers and its validity bitmap.
    sliced = pa.array([None, "pvc", *valid, "zz"], pa.string()).slice(3, len(valid) - 1)
    cases["slice"] = (sliced, sliced.to_pylist())
    chunked = pa.chunked_array([pa.array(raw[:5], pa.binary()), pa.array([], pa.binary()), pa.array(raw[5:], pa.binary())])
    cases["chunked"] = (chunked, raw)
    cases["empty"] = (pa.array([], pa.string()), [])
    return cases


ARROW = _arrow_cases()


@pytest.mark.parametrize("name", list(ARROW))
def test_an_arrow_column_gives_what_analyze_text_gives(engine, name):
    array, messages = ARROW[name]
    assert_matches(engine, messages, engine.analyze_texts(array))


class ArrowOnly:
    """Exports an array through the Arrow C data interface and nothing else:
    no sequence protocol, no pyarrow methods."""

    def __init__(self, array, stream=False):
        self.array = array
        if stream:
            self.__arrow_c_stream__ = lambda requested_schema=None: pa.chunked_array([array]).__arrow_c_stream__(requested_schema)
        else:
            self.__arrow_c_array__ = lambda requested_schema=None: array.__arrow_c_array__(requested_schema)


@pytest.mark.parametrize("stream", [False, True], ids=["array", "stream"])
def test_an_arrow_column_is_read_through_the_c_data_interface(engine, stream):
    result = engine.analyze_texts(ArrowOnly(pa.array(["xxpvcxx", None, "hi"]), stream))
    assert [row[0] for row in rows(result)] == [0, 1, 0]
    assert rows(result)[0][3] == "PROFANITY_EXACT"


def test_columns_have_fixed_types_and_codes_start_at_the_safe_values(engine):
    result = engine.analyze_texts(["hello", "xxpvcxx", None, "\ud800"])
    assert result["is_safe"].dtype == np.bool_
    assert result["risk_score"].dtype == np.float32
    assert result["violation_code"].dtype == result["pattern_code"].dtype == np.int32
    assert result["status"].tolist() == [0, 0, 1, 2]
    assert result["violation_types"][0] == "NONE" and result["patterns"][0] == ""
    assert result["violation_code"].tolist() == [0, 1, 0, 0]


def test_a_str_without_utf8_form_is_a_status_not_an_exception(engine):
    with pytest.raises(TypeError):
        engine.analyze_text("\ud800")  # the single-message API refuses it
    result = engine.analyze_texts(["ok", "bad \ud800 pvc", "xxpvcxx"])
    assert result["status"].tolist() == [0, 2, 0]
    assert rows(result)[2][3] == "PROFANITY_EXACT"


@pytest.mark.parametrize(
    "texts, message",
    [
        ("pvc", "not a single message"),
        (b"pvc", "not a single message"),
        (["ok", 5], r"texts\[1\] must be str, bytes, bytearray or None, not int"),
        (pa.array([1, 2]), "string or binary"),
        (pa.array([["a"]]), "string or binary"),
    ],
)
def test_what_is_not_a_column_of_messages_raises_type_error(engine, texts, message):
    with pytest.raises(TypeError, match=message):
        engine.analyze_texts(texts)


def test_keywords_added_later_are_seen_and_reports_are_independent():
    engine = TavrinEngine()
    before = engine.analyze_texts(["xxpvcxx"])
    engine.add_keyword("pvc")
    after = engine.analyze_texts(["xxpvcxx"])
    assert before["is_safe"].tolist() == [True] and after["is_safe"].tolist() == [False]


def test_other_threads_run_while_a_batch_is_judged(engine):
    # The GIL is released while the engine works: a thread that only needs
    # the interpreter makes progress during one long call.
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)

    messages = pa.array(["enta 7mar walla habibi " * 4] * 200_000)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        before = len(ticks)
        engine.analyze_texts(messages)
        during = len(ticks) - before
    finally:
        stop.set()
        thread.join()
    assert during > 1000


def test_models_loaded_alongside_batches_in_other_threads_take_turns(engine, tmp_path):
    # Replacing the model waits for a batch that reads it; both finish and
    # the batch's verdicts are the old model's or the new one's, whole.
    model = tmp_path / "other.tvm"
    tavrin.write_model(model, {"كيلل": [-100, -100]})
    messages = pa.array(["kill them all"] * 100_000)
    local = TavrinEngine(TavrinConfig(initial_keywords=KEYWORDS))
    assert local.load_model(str(tmp_path.parent / "missing.tvm")) is False
    results = []
    worker = threading.Thread(target=lambda: results.append(local.analyze_texts(messages)))
    worker.start()
    assert local.load_model(str(model)) is True
    worker.join()
    verdicts = set(results[0]["violation_code"].tolist())
    assert len(verdicts) == 1
    assert local.analyze_text("kill them all").is_safe
