"""Engine settings: one EngineSpec builds the same engine in every process."""

from __future__ import annotations

import pickle

import pytest

from tavrin import write_model
from tavrin.settings import EngineSpec, SettingsError


@pytest.fixture
def files(tmp_path):
    words = tmp_path / "words.txt"
    words.write_text("# comment\nحمار\n\n  كالب  \n", encoding="utf-8")
    model = tmp_path / "m.tvm"
    write_model(model, {"كيل": [127] * 4}, threshold=0.5)
    return words, model


def test_create_reads_files_and_keeps_provenance(files):
    words, model = files
    spec = EngineSpec.create("moderate", keyword_files=[words], keywords=["يديوت"], model=model)
    assert spec.keywords == ("حمار", "كالب", "يديوت")
    assert spec.keyword_files == (str(words),) and spec.words == ("يديوت",)
    assert spec.model_data == model.read_bytes()
    engine = spec.build()
    assert engine.get_preset().name == "MODERATE"
    assert engine.analyze_text("kalb").violation_type == "PROFANITY_EXACT"
    assert engine.analyze_text("kil").violation_type == "PROFANITY_SEMANTIC"


def test_specs_pickle_compare_and_digest(files):
    words, model = files
    spec = EngineSpec.create(keyword_files=[words], model=model)
    copy = pickle.loads(pickle.dumps(spec))
    assert copy == spec and hash(copy) == hash(spec)
    assert copy.keyword_digest == spec.keyword_digest and spec.keyword_digest.startswith("sha256:")
    other = EngineSpec.create(keywords=["كالب", "حمار"])  # same words, other order
    assert other.keyword_digest != spec.keyword_digest
    assert EngineSpec.create(keywords=["حمار", "كالب"]).keyword_digest == spec.keyword_digest
    info = spec.describe()
    assert info["keyword_count"] == 2 and info["model_digest"].startswith("sha256:") and "keywords" not in info


def test_reload_reads_changed_files(files):
    words, model = files
    spec = EngineSpec.create(keyword_files=[words])
    words.write_text("جديد\n", encoding="utf-8")
    assert spec.reload().keywords == ("جديد",)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"keyword_files": ["/nonexistent/words.txt"]}, "--keywords /nonexistent/words.txt: no such file"),
        ({"keywords": [""]}, "--keyword a keyword must be a non-empty string"),
        ({"model": "/nonexistent.tvm"}, "--model /nonexistent.tvm: no such file"),
        ({"preset": "lenient"}, "--preset 'lenient'"),
    ],
)
def test_unusable_settings_say_which_option(kwargs, message):
    with pytest.raises(SettingsError) as caught:
        EngineSpec.create(**kwargs)
    assert str(caught.value).startswith(message)


def test_a_file_that_is_not_a_model_is_refused(tmp_path):
    bogus = tmp_path / "bogus.tvm"
    bogus.write_bytes(b"TVM2" + bytes(16))
    with pytest.raises(SettingsError, match="--model"):
        EngineSpec.create(model=bogus)
