"""Known content: PDQ hashes, banks, and images matched against them in the
engine, EngineSpec, the records, the command line and the service."""

from __future__ import annotations

import json
import threading
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _tavrin
from tavrin.known_content import bank_from_bytes, parse_bank_option
from tavrin.records import KNOWN_COLUMN, RecordBatch, arrow_schema, json_lines, json_record
from tavrin.serve.moderations import moderation_result
from tavrin.settings import EngineSpec, SettingsError

from _helpers_cli import SKIN, run_tavrin


def picture(seed: int, size: tuple[int, int] = (160, 120)) -> np.ndarray:
    """A smooth random picture: a few coloured blocks scaled up, so its hash is strong."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 256, (5, 7, 3), dtype=np.uint8)
    return np.array(Image.fromarray(blocks).resize(size, Image.BILINEAR))


def hash_of(array: np.ndarray) -> tuple[str, int]:
    channels = 1 if array.ndim == 2 else array.shape[2]
    found = _tavrin.pdq_hash(array, array.shape[1], array.shape[0], channels)
    assert found is not None
    return found


def test_hashes_agree_with_the_reference_implementation() -> None:
    pdqhash = pytest.importorskip("pdqhash")
    for seed in range(12):
        size = (int(40 + seed * 53), int(30 + seed * 71))
        array = picture(seed, size)
        ours, quality = hash_of(array)
        vector, reference_quality = pdqhash.compute(array)
        reference = np.packbits(np.asarray(vector, dtype=np.uint8)).tobytes().hex()
        assert _tavrin.pdq_distance(ours, reference) <= 4, (seed, size)
        assert abs(quality - reference_quality) <= 1
        variants, _ = _tavrin.pdq_hash_dihedral(array, array.shape[1], array.shape[0], 3)
        reference_variants, _ = pdqhash.compute_dihedral(array)
        for mine, theirs in zip(variants, reference_variants):
            assert _tavrin.pdq_distance(mine, np.packbits(np.asarray(theirs, dtype=np.uint8)).tobytes().hex()) <= 4


@pytest.mark.parametrize(
    ("buffer", "width", "height", "channels", "error"),
    [
        (np.zeros(11, np.uint8), 2, 2, 3, None),  # too short: no hash
        (np.zeros(12, np.uint8), 0, 2, 3, None),
        (np.zeros(12, np.float32), 2, 2, 3, RuntimeError),
    ],
)
def test_unreadable_buffers_have_no_hash(buffer, width, height, channels, error) -> None:
    if error is not None:
        with pytest.raises(error):
            _tavrin.pdq_hash(buffer, width, height, channels)
    else:
        assert _tavrin.pdq_hash(buffer, width, height, channels) is None


def test_pdq_distance_refuses_what_is_not_a_hash() -> None:
    assert _tavrin.pdq_distance("f" * 64, "0" * 64) == 256
    with pytest.raises(ValueError, match="not a PDQ hash"):
        _tavrin.pdq_distance("f" * 63, "0" * 64)


@pytest.mark.parametrize(
    ("text", "line", "says"),
    [
        (b"f" * 64 + b"\n" + b"e" * 63 + b"\n", 2, "63 characters"),
        (b"#c\n" + b"f" * 64 + b"\tx\n" + b"f" * 64 + b"\ty\n", 3, "already given on line 2"),
        (b"f" * 64 + b"\t" + b"x" * 70000 + b"\n", 1, "longer than"),
        (b"f" * 64 + b"\t\"open\n", 1, "not closed"),
        ((b"f" * 64 + b"\n") * 100000, 2, "already given on line 1"),  # a file of duplicates
    ],
)
def test_malformed_bank_files_name_the_line_and_add_nothing(text: bytes, line: int, says: str) -> None:
    bank = _tavrin.HashBank()
    bank.add("a" * 64, "kept")
    with pytest.raises(ValueError, match=f"^line {line}: .*{says}"):
        bank.add_text(text, "\t", "bank")
    assert len(bank) == 1 and bank.nearest("f" * 64, 0) is None


def test_bank_searches_exactly_beside_additions_from_another_thread() -> None:
    rng = np.random.default_rng(7)
    hashes = [bytes(rng.integers(0, 256, 32, dtype=np.uint8)).hex() for _ in range(3000)]
    bank = _tavrin.HashBank()
    bank.add_text("".join(f"{h}\tfirst\n" for h in hashes[:1000]).encode(), "\t", "")
    failures: list[str] = []

    def search() -> None:
        for h in hashes[:1000:7]:
            found = bank.nearest(h, 31)
            if found is None or found.distance != 0 or found.entry.label != "first":
                failures.append(h)

    reader = threading.Thread(target=search)
    reader.start()
    for h in hashes[1000:]:
        bank.add(h, "later", "src")
    reader.join()
    assert not failures and len(bank) == 3000
    query = hashes[2500]
    every = sorted(_tavrin.pdq_distance(query, h) for h in hashes if _tavrin.pdq_distance(query, h) <= 110)
    assert [m.distance for m in bank.search(query, 110)] == every
    assert bank.search(query, 0)[0].entry.source == "src"


@pytest.mark.parametrize(
    ("option", "expected"),
    [("banned.tsv", ("banned", "banned.tsv")), ("csam=dir/partner.csv", ("csam", "dir/partner.csv")),
     ("/x/a=b.tsv", ("a=b", "/x/a=b.tsv"))],
)
def test_bank_option_names(option: str, expected: tuple[str, str]) -> None:
    assert parse_bank_option(option) == expected


@pytest.fixture()
def images(tmp_path: Path) -> dict[str, Path]:
    """A banked picture mostly of skin, a stranger, a flat picture whose hash
    is banked too, and the mirror image of another banked picture."""
    known = picture(1)
    known[:, : known.shape[1] * 3 // 4] = SKIN  # EXPLICIT_BODY without banks
    known[::9] = 40
    turned = picture(5, (300, 200))  # odd box widths: its mirror image hashes like a mirrored hash
    paths = {"known": known, "stranger": picture(2), "flat": np.full((50, 50, 3), 120, np.uint8), "turned": turned,
             "mirror": turned[:, ::-1]}
    out = {}
    for name, array in paths.items():
        out[name] = tmp_path / f"{name}.png"
        Image.fromarray(np.ascontiguousarray(array)).save(out[name])
    banked = (("known", "csam"), ("flat", "spam"), ("turned", "turned"))
    lines = "hash\tlabel\tsource\n" + "".join(
        f"{hash_of(np.asarray(Image.open(out[name])))[0]}\t{label}\tcase-{name}\n" for name, label in banked
    )
    out["bank"] = tmp_path / "banned.tsv"
    out["bank"].write_text(lines, encoding="utf-8")
    return out


def test_engine_spec_matches_banked_images_and_keeps_everything_else(images: dict[str, Path]) -> None:
    from tavrin.media import load_image

    plain = EngineSpec.create().build()
    spec = EngineSpec.create(hash_banks=[str(images["bank"])])
    engine = spec.build()

    def judge(e: _tavrin.TavrinEngine, name: str) -> _tavrin.ContentReport:
        image = load_image(images[name])
        return e.analyze_image_buffer(image.pixels, image.width, image.height, image.channels)

    before, after = judge(plain, "known"), judge(engine, "known")
    assert before.violation_type == "EXPLICIT_BODY" and after.violation_type == "KNOWN_CONTENT"
    assert after.visual.skin_percentage == before.visual.skin_percentage and after.visual.flagged
    known = after.known_content
    assert (known.matched, known.bank, known.label, known.source, known.distance) == (True, "banned", "csam", "case-known", 0)
    for name in ("stranger", "flat", "mirror"):  # flat: banked, but too weak to match
        assert judge(engine, name).violation_type == judge(plain, name).violation_type
        assert not judge(engine, name).known_content.matched
    turned = EngineSpec.create(hash_banks=[("b", images["bank"])], hash_dihedral=True).build()
    assert judge(turned, "mirror").known_content.label == "turned"
    described = spec.describe()
    assert described["hash_banks"][0]["name"] == "banned" and described["hash_banks"][0]["entries"] == 3
    assert described["hash_banks"][0]["digest"].startswith("sha256:") and described["hash_threshold"] == 31
    assert "hash_banks" not in EngineSpec.create().describe()
    assert spec.reload() == spec


@pytest.mark.parametrize(
    ("contents", "banks", "says"),
    [
        ("zz\tx\n", None, "line 1: 'zz' is not a PDQ hash"),
        (None, None, "No such file"),
        ("f" * 64 + "\n", ["a=BANK", "a=BANK"], "a second bank named 'a'"),
    ],
)
def test_unusable_banks_stop_the_spec(tmp_path: Path, contents: str | None, banks: list[str] | None, says: str) -> None:
    path = tmp_path / "bank.tsv"
    if contents is not None:
        path.write_text(contents, encoding="utf-8")
    options = [b.replace("BANK", str(path)) for b in banks] if banks else [str(path)]
    with pytest.raises(SettingsError, match=says) as caught:
        EngineSpec.create(hash_banks=options)
    assert caught.value.option == "--hash-bank"
    result = run_tavrin("scan", *sum((["--hash-bank", o] for o in options), []), str(path))
    assert result.returncode == 2 and says.split("'")[0] in result.stderr


def test_records_carry_the_match_only_when_there_is_one() -> None:
    pa = pytest.importorskip("pyarrow")
    spec = EngineSpec.create()
    engine = spec.build()
    batch = RecordBatch()
    report = engine.analyze_image_buffer(picture(3), 160, 120, 3)
    entry = {"bank": "b", "label": "csam", "source": "s", "distance": 3}
    batch.add_report(report, path="a.png", line=None, medium="image", known=entry)
    batch.add_report(report, path="b.png", line=None, medium="image")
    first, second = (json.loads(line) for line in json_lines(batch).splitlines())
    assert first[KNOWN_COLUMN] == entry and KNOWN_COLUMN not in second
    assert list(first)[-2:] == [KNOWN_COLUMN, "error"]
    assert [json_record(row) for row in batch.rows()] == [first, second]
    table = batch.to_arrow(known=True)
    assert table.schema == arrow_schema(known=True) and table.column(KNOWN_COLUMN).to_pylist() == [entry, None]
    assert RecordBatch.from_arrow(table).known == {0: entry}
    assert batch.to_arrow().schema == arrow_schema() and isinstance(table, pa.Table)


@pytest.mark.parametrize(
    ("label", "hosted"), [("csam", "sexual/minors"), ("Violence/Graphic", "violence/graphic"), ("spam", None)]
)
def test_moderations_name_the_hosted_category_of_the_label(label: str, hosted: str | None) -> None:
    row = {"is_safe": False, "risk_score": 1.0, "violation_type": "KNOWN_CONTENT",
           "known_content": {"bank": "b", "label": label, "source": "", "distance": 0}}
    result = moderation_result([("image", row)], known=True)
    assert result["categories"]["KNOWN_CONTENT"] is True
    switched_on = sorted(name for name, on in result["categories"].items() if on)
    assert switched_on == sorted(["KNOWN_CONTENT"] + ([hosted] if hosted else []))
    if hosted:
        assert result["categories"][hosted] and result["category_scores"][hosted] == 1.0
    assert "KNOWN_CONTENT" not in moderation_result([("image", row)])["categories"]


def test_cli_hash_and_scan(images: dict[str, Path], tmp_path: Path) -> None:
    printed = run_tavrin("hash", str(images["known"]), str(images["flat"]))
    assert printed.returncode == 0, printed.stderr
    lines = [line.split("\t") for line in printed.stdout.splitlines()]
    assert [line[2] for line in lines] == [str(images["known"]), str(images["flat"])]
    assert int(lines[0][1]) >= _tavrin.PDQ_MIN_QUALITY > int(lines[1][1])
    as_json = [json.loads(line) for line in run_tavrin("hash", "--json", "--dihedral", str(images["known"])).stdout.splitlines()]
    assert as_json[0]["hash"] == lines[0][0] and len(as_json[0]["dihedral"]) == 8
    missing = run_tavrin("hash", str(tmp_path / "none.png"))
    assert missing.returncode == 2 and "none.png" in missing.stderr

    paths = [str(images[name]) for name in ("known", "mirror", "stranger")]
    plain = run_tavrin("scan", "--json", "-j", "1", *paths)
    for jobs in ("1", "2"):
        result = run_tavrin("scan", "--json", "-j", jobs, "--hash-bank", str(images["bank"]), *paths)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        assert records[0]["violation_type"] == "KNOWN_CONTENT"
        assert records[0][KNOWN_COLUMN] == {"bank": "banned", "label": "csam", "source": "case-known", "distance": 0}
        assert result.stdout.splitlines()[1:] == plain.stdout.splitlines()[1:]  # the others: byte for byte
    assert KNOWN_COLUMN not in plain.stdout
    table = run_tavrin("scan", "--hash-bank", str(images["bank"]), paths[0])
    assert "KNOWN_CONTENT" in table.stdout and "known: banned 'csam' at distance 0" in table.stdout


def test_bank_from_bytes_is_shared_within_a_process() -> None:
    data = b"f" * 64 + b"\n"
    assert bank_from_bytes(data, name="a", delimiter="\t") is bank_from_bytes(data, name="a", delimiter="\t")
    assert bank_from_bytes(data, name="a", delimiter="\t") is not bank_from_bytes(data, name="b", delimiter="\t")
