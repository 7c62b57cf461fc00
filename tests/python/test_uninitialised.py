"""Objects whose `__init__` never ran, and `__init__` run a second time.

`Cls.__new__(Cls)` makes a `_tavrin` object that holds no engine value. Every
method and property of every class must refuse such an object with TypeError,
however it is reached (through the class, a property's accessors, or as an
argument of another call), and a second `__init__` must neither leak nor
construct over a live value.

Calls on objects without a value used to read or write unconstructed memory,
so those cases run in child interpreters: a crash fails its own case instead
of taking the test session down.
"""

from __future__ import annotations

import inspect
import json
import os
import select
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Iterator

import pytest

import _tavrin
from _tavrin import MODERATE, STRICT, ContentReport, Preset, TavrinConfig, TavrinEngine, TextDetails

NOT_INITIALISED = "TypeError: {} object is not initialised: its __init__ was never called"
ALREADY_INITIALISED = "{} object is already initialised: {} cannot initialise it again"

# The whole callable surface of every class, apart from the constructors
# (`__init__`, and `__setstate__` that unpickling calls on a new object):
# methods with plausible arguments, and properties with a value to write when
# they are writable (None: read-only). A member added to a class without an
# entry here fails test_surface_table_lists_every_native_member.
CONDUIT_ARGS = '(b"_gcc_libstdcpp_cxxabi1019", None, b"raw_pointer_ephemeral")'
SURFACE: dict[str, dict[str, dict[str, str | None]]] = {
    "Preset": {
        "methods": {
            "__eq__": "(STRICT,)",
            "__ne__": "(STRICT,)",
            "__getstate__": "()",
            "__hash__": "()",
            "__index__": "()",
            "__int__": "()",
            "__repr__": "()",
            "__str__": "()",
            "_pybind11_conduit_v1_": CONDUIT_ARGS,
        },
        "properties": {"name": None, "value": None},
    },
    "TextDetails": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"flagged": None, "matched_pattern": None},
    },
    "VisualDetails": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"flagged": None, "skin_percentage": None},
    },
    "AudioDetails": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"flagged": None, "corrupted": None, "bpm": None},
    },
    "ContentReport": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {
            "is_safe": None,
            "risk_score": None,
            "violation_type": None,
            "text": None,
            "visual": None,
            "audio": None,
            "known_content": None,
        },
    },
    "TavrinConfig": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"preset": "MODERATE", "model_path": '"model.bin"', "initial_keywords": '["pvc", b"x"]'},
    },
    "TavrinEngine": {
        "methods": {
            "add_keyword": '("pvc",)',
            "add_keywords": '(["pvc", b"x"],)',
            "load_model": '("model.bin",)',
            "analyze_text": '("xxpvcxx",)',
            "analyze_image_buffer": "(bytes(12), 2, 2)",
            "analyze_audio_buffer": '(array.array("f", [0.5] * 64), 8000)',
            "set_preset": "(MODERATE,)",
            "get_preset": "()",
            "set_text_policy": "(_tavrin.TextPolicy.HARDENED,)",
            "get_text_policy": "()",
            "add_keywords_in": '(["pvc"], _tavrin.KeywordLanguage.ENGLISH)',
            "add_allowed_phrase": '("pvc",)',
            "add_allowed_phrases": '(["pvc", b"x"],)',
            "find_matches": '("xxpvcxx",)',
            "find_excused_matches": '("xxpvcxx",)',
            "set_music_detector": "(True,)",
            "get_music_detector": "()",
            "analyze_music": '(array.array("f", [0.5] * 64), 8000)',
            "analyze_audio_with_music": '(array.array("f", [0.5] * 64), 8000)',
            "enable_ocr": "(None,)",
            "get_ocr_languages": "()",
            "analyze_image_with_text": "(bytes(12), 2, 2)",
            "analyze_texts": '(["xxpvcxx", b"x", None],)',
            "semantic_score": '("xxpvcxx",)',
            "semantic_tokens": '("xxpvcxx",)',
            "set_hash_banks": "([],)",
            "get_hash_threshold": "()",
            "get_hash_dihedral": "()",
            "get_hash_bank_names": "()",
            "set_nudity_detector": "(None,)",
            "get_nudity_detector": "()",
            "analyze_image_with_body": "(bytes(12), 2, 2)",
            "analyze_image_with_text_and_body": "(bytes(12), 2, 2)",
            "_pybind11_conduit_v1_": CONDUIT_ARGS,
        },
        "properties": {},
    },
    "TextPolicy": {
        "methods": {
            "__eq__": "(_tavrin.TextPolicy.EXACT,)",
            "__ne__": "(_tavrin.TextPolicy.EXACT,)",
            "__getstate__": "()",
            "__hash__": "()",
            "__index__": "()",
            "__int__": "()",
            "__repr__": "()",
            "__str__": "()",
            "_pybind11_conduit_v1_": CONDUIT_ARGS,
        },
        "properties": {"name": None, "value": None},
    },
    "KeywordLanguage": {
        "methods": {
            "__eq__": "(_tavrin.KeywordLanguage.AUTO,)",
            "__ne__": "(_tavrin.KeywordLanguage.AUTO,)",
            "__getstate__": "()",
            "__hash__": "()",
            "__index__": "()",
            "__int__": "()",
            "__repr__": "()",
            "__str__": "()",
            "_pybind11_conduit_v1_": CONDUIT_ARGS,
        },
        "properties": {"name": None, "value": None},
    },
    "TextMatch": {
        "methods": {"__repr__": "()", "_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"keyword": None, "start": None, "end": None, "byte_start": None, "byte_end": None, "text": None},
    },
    "ExcusedMatch": {
        "methods": {"__repr__": "()", "_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {
            "keyword": None, "start": None, "end": None, "text": None,
            "phrase": None, "phrase_start": None, "phrase_end": None, "phrase_text": None,
        },
    },
    "MusicEstimate": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"probability": None, "music_detected": None, "tempo_bpm": None, "beat_strength": None, "features": None},
    },
    "ImageText": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"text": None, "keyword": None, "box": None},
    },
    "BodyPart": {
        "methods": {"__repr__": "()", "_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"label": None, "class_id": None, "score": None, "box": None, "counts": None},
    },
    "NudityDetector": {
        "methods": {"detect": "(bytes(12), 2, 2)", "_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"runtime": None},
    },
    "KnownContentDetails": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"matched": None, "bank": None, "label": None, "source": None, "distance": None},
    },
    "BankEntry": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"hash": None, "label": None, "source": None, "note": None},
    },
    "BankMatch": {
        "methods": {"_pybind11_conduit_v1_": CONDUIT_ARGS},
        "properties": {"entry": None, "distance": None},
    },
    "HashBank": {
        "methods": {
            "add_text": '(b"",)',
            "add": '("0" * 64, "x")',
            "search": '("0" * 64, 1)',
            "nearest": '("0" * 64, 1)',
            "entries": "()",
            "memory_bytes": "()",
            "__len__": "()",
            "_pybind11_conduit_v1_": CONDUIT_ARGS,
        },
        "properties": {},
    },
}
CONSTRUCTORS = {"__init__", "__setstate__"}


def _is_native(function: object) -> bool:
    """Whether `function` (or the function an instancemethod wraps) is bound by pybind11."""
    function = getattr(function, "__func__", function)
    return inspect.isbuiltin(function) and type(function.__self__).__name__.startswith("pybind11_detail_function_record")


def native_surface(cls: type) -> dict[str, set[str]]:
    """The natively bound methods and instance properties that `dir(cls)` shows, constructors aside."""
    methods, properties = set(), set()
    for name in dir(cls):
        member = inspect.getattr_static(cls, name)
        if type(member) is property and any(_is_native(f) for f in (member.fget, member.fset)):
            properties.add(name)
        elif not isinstance(member, property) and _is_native(member) and name not in CONSTRUCTORS:
            methods.add(name)
    return {"methods": methods, "properties": properties}


def module_classes() -> list[str]:
    return [name for name, value in vars(_tavrin).items() if isinstance(value, type)]


def surface_cases() -> dict[str, tuple[str, str]]:
    """case id -> (statement on a fresh object without a value, expected outcome)."""
    cases = {}
    for cls, members in SURFACE.items():
        expected = NOT_INITIALISED.format(f"_tavrin.{cls}")
        for name, args in members["methods"].items():
            cases[f"{cls}.{name}()"] = (f"{cls}.{name}(raw({cls}), *{args})", expected)
        for name, value in members["properties"].items():
            cases[f"{cls}.{name}.__get__"] = (f"vars({cls})[{name!r}].__get__(raw({cls}), {cls})", expected)
            cases[f"{cls}.{name}.fget"] = (f"{cls}.{name}.fget(raw({cls}))", expected)
            cases[f"getattr(type(x)).{name}"] = (f"getattr(type(raw({cls})), {name!r}).fget(raw({cls}))", expected)
            if value is not None:
                cases[f"{cls}.{name}.__set__"] = (f"vars({cls})[{name!r}].__set__(raw({cls}), {value})", expected)
                cases[f"{cls}.{name}.fset"] = (f"{cls}.{name}.fset(raw({cls}), {value})", expected)
    return cases


# Objects without a value passed anywhere else: as an argument, as the other
# operand, as a keyword, or as `self` of a Python subclass.
ARGUMENT_CASES = {
    "TavrinEngine(config)": ("TavrinEngine(raw(TavrinConfig))", "_tavrin.TavrinConfig"),
    "TavrinEngine(config=)": ("TavrinEngine(config=raw(TavrinConfig))", "_tavrin.TavrinConfig"),
    "TavrinEngine(preset)": ("TavrinEngine(raw(Preset))", "_tavrin.Preset"),
    "TavrinEngine(preset=)": ("TavrinEngine(preset=raw(Preset))", "_tavrin.Preset"),
    "TavrinConfig(preset=)": ("TavrinConfig(preset=raw(Preset))", "_tavrin.Preset"),
    "set_preset(raw)": ("TavrinEngine().set_preset(raw(Preset))", "_tavrin.Preset"),
    "config.preset = raw": ("config = TavrinConfig()\nconfig.preset = raw(Preset)", "_tavrin.Preset"),
    "member == raw": ("STRICT == raw(Preset)", "_tavrin.Preset"),
    "member != raw": ("MODERATE != raw(Preset)", "_tavrin.Preset"),
    "Preset(raw)": ("Preset(raw(Preset))", "_tavrin.Preset"),
    "engine method, report as self": ("TavrinEngine.get_preset(raw(ContentReport))", "_tavrin.ContentReport"),
    "subclass self": (
        "class Sub(TavrinEngine):\n    pass\nTavrinEngine.analyze_text(raw(Sub), 'xxpvcxx')",
        "Sub",
    ),
    "subclass property": ("class Sub(TavrinConfig):\n    pass\nSub.model_path.fset(raw(Sub), 'm')", "Sub"),
}

ALL_CASES = {
    **surface_cases(),
    **{case: (code, NOT_INITIALISED.format(tp_name)) for case, (code, tp_name) in ARGUMENT_CASES.items()},
}

# Runs the statements it reads as JSON on stdin, one fresh namespace each, and
# reports each outcome as it goes, so a crash can be pinned on its statement.
CHILD = textwrap.dedent(
    """
    import array, json, sys
    import _tavrin
    from _tavrin import *

    def raw(cls):
        return cls.__new__(cls)

    for case, code in json.load(sys.stdin):
        print(json.dumps({"start": case}), flush=True)
        try:
            exec(code, {**globals()})
            outcome = "returned normally"
        except BaseException as error:
            outcome = f"{type(error).__name__}: {error}"
        print(json.dumps({"case": case, "outcome": outcome}), flush=True)
    """
)


def _records(child: subprocess.Popen[bytes], patience: float) -> Iterator[dict[str, str] | None]:
    """The child's JSON records as they arrive; None when it stays silent for `patience` seconds."""
    assert child.stdout is not None
    pending = b""
    while True:
        ready, _, _ = select.select([child.stdout], [], [], patience)
        if not ready:
            yield None
            return
        chunk = os.read(child.stdout.fileno(), 1 << 16)
        if not chunk:
            return
        *lines, pending = (pending + chunk).split(b"\n")
        yield from (json.loads(line) for line in lines)


def run_isolated(cases: dict[str, str], patience: float = 30.0) -> dict[str, str]:
    """Runs each statement in a child interpreter and returns its outcome by case.

    A statement that kills its interpreter gets "crashed ..." as its outcome,
    one that runs for more than `patience` seconds gets "hung ..." (and its
    interpreter is killed); the statements after it run in a new child.
    """
    outcomes: dict[str, str] = {}
    while pending := [(case, code) for case, code in cases.items() if case not in outcomes]:
        with tempfile.TemporaryFile() as stderr:
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr
            )
            assert child.stdin is not None
            child.stdin.write(json.dumps(pending).encode())
            child.stdin.close()
            started, silent = None, False
            for record in _records(child, patience):
                if record is None:
                    silent = True
                elif "start" in record:
                    started = record["start"]
                else:
                    outcomes[record["case"]] = record["outcome"]
            if silent:
                child.kill()
            status = child.wait()
            stderr.seek(0)
            errors = stderr.read().decode(errors="replace")[-2000:]
        if status == 0 and len(outcomes) < len(cases):
            raise AssertionError(f"child stopped early: {errors}")
        if status != 0:
            if started is None or started in outcomes:
                raise AssertionError(f"child failed outside any case (status {status}): {errors}")
            what = f"hung for {patience} s" if silent else f"crashed with status {status}"
            outcomes[started] = f"{what}: {errors}"
    return outcomes


@pytest.fixture(scope="module")
def outcomes() -> dict[str, str]:
    return run_isolated({case: code for case, (code, _) in ALL_CASES.items()})


# ---------------------------------------------------------------- the surface table


def test_surface_table_lists_every_class_of_the_module():
    assert sorted(SURFACE) == sorted(module_classes())


@pytest.mark.parametrize("cls", module_classes())
def test_surface_table_lists_every_native_member(cls):
    listed = {kind: set(members) for kind, members in SURFACE[cls].items()}
    assert native_surface(getattr(_tavrin, cls)) == listed


@pytest.mark.parametrize("cls", module_classes())
def test_surface_table_marks_exactly_the_writable_properties(cls):
    for name, value in SURFACE[cls]["properties"].items():
        assert (vars(getattr(_tavrin, cls))[name].fset is not None) == (value is not None), name


@pytest.mark.parametrize("case", list(ALL_CASES))
def test_object_without_value_is_refused(outcomes, case):
    assert outcomes[case] == ALL_CASES[case][1]


def test_runner_pins_a_crash_or_a_hang_on_its_own_case():
    result = run_isolated(
        {
            "before": "x = 1",
            "crash": "import os\nos.abort()",
            "between": "raise KeyError('k')",
            "hang": "import time\ntime.sleep(60)",
            "after": "x = 2",
        },
        patience=2.0,
    )
    assert result["before"] == "returned normally"
    assert result["crash"].startswith("crashed with status")
    assert result["between"] == "KeyError: 'k'"
    assert result["hang"].startswith("hung for 2.0 s")
    assert result["after"] == "returned normally"


# ---------------------------------------------------------------- objects that do hold a value


def test_views_and_values_pass_the_class_level_accessors():
    report = TavrinEngine(TavrinConfig(initial_keywords=["pvc"])).analyze_text("xxpvcxx")
    assert TextDetails.matched_pattern.fget(report.text) == "pvc"
    assert vars(ContentReport)["is_safe"].__get__(report, ContentReport) is False
    assert TavrinEngine.get_preset(TavrinEngine(MODERATE)) == MODERATE
    assert Preset.__int__(MODERATE) == 1


def test_object_without_value_can_still_be_initialised():
    engine = TavrinEngine.__new__(TavrinEngine)
    with pytest.raises(TypeError, match="not initialised"):
        TavrinEngine.add_keyword(engine, "pvc")
    TavrinEngine.__init__(engine, TavrinConfig(initial_keywords=["pvc"]))
    assert engine.analyze_text("xxpvcxx").text.matched_pattern == "pvc"


def test_unpickling_initialises_a_new_preset_through_setstate():
    preset = Preset.__new__(Preset)
    preset.__setstate__(1)
    assert preset == MODERATE and preset.name == "MODERATE"


def test_each_bound_base_of_a_python_subclass_is_checked_on_its_own():
    class Both(TavrinConfig, TavrinEngine):
        pass

    both = Both.__new__(Both)
    TavrinConfig.__init__(both, MODERATE, "", ["pvc"])
    assert TavrinConfig.initial_keywords.fget(both) == ["pvc"]
    with pytest.raises(TypeError) as excinfo:
        TavrinEngine.analyze_text(both, "xxpvcxx")
    assert f"TypeError: {excinfo.value}" == NOT_INITIALISED.format("Both")
    TavrinEngine.__init__(both, STRICT)
    assert TavrinEngine.get_preset(both) == STRICT
    assert TavrinConfig.preset.fget(both) == MODERATE


# ---------------------------------------------------------------- a second __init__


@pytest.mark.parametrize(
    "reinitialise",
    [
        lambda engine: engine.__init__(STRICT),
        lambda engine: engine.__init__(),
        lambda engine: engine.__init__(config=TavrinConfig(initial_keywords=["other"])),
        lambda engine: TavrinEngine.__init__(engine, preset=STRICT),
        lambda engine: engine.__init__(0),
    ],
    ids=["preset", "no arguments", "config", "through the class", "bad argument"],
)
def test_engine_refuses_a_second_init_and_stays_as_it_was(reinitialise):
    engine = TavrinEngine(MODERATE)
    engine.add_keyword("pvc")
    with pytest.raises(TypeError) as excinfo:
        reinitialise(engine)
    assert str(excinfo.value) == ALREADY_INITIALISED.format("_tavrin.TavrinEngine", "__init__")
    assert engine.get_preset() == MODERATE
    assert engine.analyze_text("xxpvcxx").text.matched_pattern == "pvc"
    assert engine.analyze_text("other").is_safe


def test_engine_subclass_calling_the_base_init_twice_is_refused():
    class Twice(TavrinEngine):
        def __init__(self) -> None:
            super().__init__(MODERATE)
            super().__init__(STRICT)

    with pytest.raises(TypeError, match="already initialised"):
        Twice()


@pytest.mark.parametrize(
    "preset, function, argument",
    [(Preset(1), "__init__", 0), (STRICT, "__init__", 1), (STRICT, "__setstate__", 1), (MODERATE, "__setstate__", 0)],
)
def test_live_preset_refuses_a_second_initialisation(preset, function, argument):
    value, name = int(preset), preset.name
    with pytest.raises(TypeError) as excinfo:
        getattr(preset, function)(argument)
    assert str(excinfo.value) == ALREADY_INITIALISED.format("_tavrin.Preset", function)
    assert (int(preset), preset.name, hash(preset)) == (value, name, value)
    assert int(STRICT) == 0 and int(MODERATE) == 1


def config_fields(config: TavrinConfig) -> tuple[Preset, str, list[str]]:
    return config.preset, config.model_path, config.initial_keywords


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((MODERATE,), {}),
        ((), {"initial_keywords": ("b", b"c")}),
        ((STRICT, b"other.bin", ["k"]), {}),
        ((), {"model_path": bytearray(b"m.bin"), "preset": MODERATE}),
    ],
)
def test_config_init_again_fills_the_same_object_like_a_new_one(args, kwargs):
    config = TavrinConfig(MODERATE, "model.bin", ["a"])
    same = config
    assert config.__init__(*args, **kwargs) is None
    assert config is same
    assert config_fields(config) == config_fields(TavrinConfig(*args, **kwargs))


def test_config_init_again_with_bad_arguments_raises_like_the_constructor_and_changes_nothing():
    config = TavrinConfig(MODERATE, "model.bin", ["a"])
    with pytest.raises(TypeError) as constructor_error:
        TavrinConfig(preset=0)
    with pytest.raises(TypeError) as reinit_error:
        TavrinConfig.__init__(config, preset=0)
    assert str(reinit_error.value) == str(constructor_error.value)
    assert config_fields(config) == (MODERATE, "model.bin", ["a"])


def test_config_init_again_leaves_engines_built_from_it_alone():
    config = TavrinConfig(MODERATE, "", ["pvc"])
    engine = TavrinEngine(config)
    config.__init__(STRICT, "", ["other"])
    assert engine.get_preset() == MODERATE
    assert not engine.analyze_text("xxpvcxx").is_safe
    assert engine.analyze_text("other").is_safe


def test_config_reinitialised_while_its_own_init_or_setter_converts_arguments():
    config = TavrinConfig()

    def keywords():
        config.__init__(MODERATE, "inner.bin", ["inner"])
        yield "outer"

    config.__init__(STRICT, "outer.bin", keywords())
    assert config_fields(config) == (STRICT, "outer.bin", ["outer"])
    config.initial_keywords = keywords()
    assert config_fields(config) == (MODERATE, "inner.bin", ["outer"])


def test_config_subclass_may_call_the_base_init_twice():
    class Twice(TavrinConfig):
        def __init__(self) -> None:
            super().__init__(MODERATE, "", ["first"])
            super().__init__(initial_keywords=["second"])

    assert config_fields(Twice()) == (STRICT, "", ["second"])


# Run in a child so that its resident set is not shared with the tests above.
LEAK_CHECK = textwrap.dedent(
    """
    import array, os
    from _tavrin import *

    def resident_bytes():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    config = TavrinConfig()
    engine = TavrinEngine()
    member = STRICT
    samples = array.array("f", [0.25] * 256)
    keywords = ["k" * 512] * 16

    def round():
        config.__init__(MODERATE, "missing/" * 256, keywords)
        for call in (lambda: engine.__init__(config), lambda: member.__setstate__(1),
                     lambda: TavrinEngine.analyze_audio_buffer(TavrinEngine.__new__(TavrinEngine), samples),
                     lambda: TavrinConfig.initial_keywords.fset(TavrinConfig.__new__(TavrinConfig), keywords)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise SystemExit("the call was not refused")
        fresh = TavrinEngine.__new__(TavrinEngine)
        fresh.__init__(MODERATE)

    for _ in range(2000):
        round()
    before = resident_bytes()
    for _ in range(40000):
        round()
    print(resident_bytes() - before)
    """
)


def test_repeated_reinitialisation_and_refused_calls_do_not_grow_memory():
    child = subprocess.run([sys.executable, "-c", LEAK_CHECK], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    # One leaked configuration per round would be about 12 KiB x 40000 rounds.
    assert int(child.stdout) < 16 * 2**20
