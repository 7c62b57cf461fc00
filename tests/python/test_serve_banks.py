"""Banks of known content changed over HTTP, and bank files re-read on
SIGHUP, against real servers: every worker sees a change on its next
request, changes survive a restart, bad entries change nothing."""

from __future__ import annotations

import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest
from test_serve_support import ServeProcess, noise_jpeg

from tavrin.known_content import bank_from_bytes, hash_image_file

TOKEN = "bank-admin-token"
AUTH = {"authorization": f"Bearer {TOKEN}"}


@pytest.fixture(scope="module")
def pictures(tmp_path_factory) -> dict[str, tuple[bytes, str]]:
    """Three noise photographs: each one's bytes and PDQ hash."""
    folder = tmp_path_factory.mktemp("pictures")
    found = {}
    for seed, name in enumerate(("filed", "added", "other"), start=11):
        data = noise_jpeg(96, 80, seed=seed)
        path = folder / f"{name}.jpg"
        path.write_bytes(data)
        found[name] = (data, hash_image_file(str(path))["hash"])
    return found


@pytest.fixture
def serve(tmp_path):
    started: list[ServeProcess] = []

    def start(*args: str) -> ServeProcess:
        process = ServeProcess(list(args), tmp_path / f"server-{len(started)}.log")
        started.append(process)
        return process.start()

    yield start
    for process in started:
        process.close()


def _keys(tmp_path: Path) -> Path:
    keys = tmp_path / "keys.txt"
    keys.write_text(TOKEN + "\n")
    return keys


def verdicts(server: ServeProcess, image: bytes, *, workers: int) -> dict[int, dict]:
    """The record of ``image`` from every worker (new connections until each worker answered; bounded)."""
    seen: dict[int, dict] = {}
    deadline = time.monotonic() + 30
    while len(seen) < workers:
        assert time.monotonic() < deadline, f"only workers {sorted(seen)} answered"
        with server.client(headers=AUTH) as http:
            record = http.post("/v1/moderate/image", content=image, headers={"content-type": "image/jpeg"}).json()["results"][0]
            pid = http.get("/v1/info").json()["worker"]["pid"]
        seen.setdefault(pid, record)
        assert seen[pid] == record, "one worker judged the same image two ways"
    return seen


def kinds(found: dict[int, dict]) -> set[tuple[str, str | None]]:
    return {(r["violation_type"], (r.get("known_content") or {}).get("label")) for r in found.values()}


def test_bank_endpoints_are_refused_without_api_keys(serve, tmp_path):
    server = serve("--workers", "1", "--bank-db", str(tmp_path / "banks.sqlite3"))
    with server.client() as http:
        for method, path in (("GET", "/v1/banks"), ("PUT", "/v1/banks/x"), ("POST", "/v1/banks/x/entries")):
            response = http.request(method, path, json={"entries": [{"hash": "0" * 64}]})
            assert response.status_code == 403, path
            assert response.json()["code"] == "bank_management_off"
            assert response.headers["content-type"] == "application/problem+json"
    assert not (tmp_path / "banks.sqlite3").exists()


def test_changes_reach_every_worker_survive_a_restart_and_export(serve, tmp_path, pictures):
    filed_image, filed_hash = pictures["filed"]
    added_image, added_hash = pictures["added"]
    other_image, other_hash = pictures["other"]
    bank_file = tmp_path / "known.tsv"
    bank_file.write_text(f"{filed_hash}\tcsam\n")
    db = tmp_path / "banks.sqlite3"
    args = ("--workers", "2", "--api-key-file", str(_keys(tmp_path)), "--bank-db", str(db), "--hash-bank", str(bank_file))
    server = serve(*args)
    assert kinds(verdicts(server, added_image, workers=2)) == {("NONE", None)}
    with server.client(headers=AUTH) as http:
        # Additions to the file's bank need no creation; a new bank does.
        response = http.post("/v1/banks/known/entries", json={"entries": [{"hash": added_hash.upper(), "label": "violence"}]})
        assert response.status_code == 201 and response.json()["database_entries"] == 1
        assert http.put("/v1/banks/fresh").status_code == 201
        assert http.put("/v1/banks/fresh").status_code == 200
        entry = {"hash": other_hash, "label": 'say "hi"', "source": " case 7 ", "note": "tab-free, comma, ok"}
        assert http.post("/v1/banks/fresh/entries", json={"entries": [entry]}).status_code == 201
    assert kinds(verdicts(server, added_image, workers=2)) == {("KNOWN_CONTENT", "violence")}
    assert kinds(verdicts(server, other_image, workers=2)) == {("KNOWN_CONTENT", 'say "hi"')}
    assert kinds(verdicts(server, filed_image, workers=2)) == {("KNOWN_CONTENT", "csam")}
    with server.client(headers=AUTH) as http:
        listed = {b["name"]: b for b in http.get("/v1/banks").json()["banks"]}
        assert (listed["known"]["file_entries"], listed["known"]["database_entries"]) == (1, 1)
        assert (listed["fresh"]["file"], listed["fresh"]["database_entries"]) == (None, 1)
        assert http.get("/v1/banks/fresh/entries").json()["entries"] == [entry]
        exported = http.get("/v1/banks/fresh/export")
        assert exported.headers["content-type"].startswith("text/tab-separated-values")
        # The export is a bank file: read back, it holds the same entry.
        back = bank_from_bytes(exported.content, name="fresh", delimiter="\t").entries()
        assert [(e.hash, e.label, e.source, e.note) for e in back] == [tuple(entry.values())]
        info = http.get("/v1/info").json()
        assert {b["name"]: b["entries"] for b in info["bank_database"]["banks"]} == {"known": 1, "fresh": 1}
        removed = http.delete(f"/v1/banks/known/entries/{added_hash}")
        assert removed.status_code == 200 and removed.json()["database_entries"] == 0
    assert kinds(verdicts(server, added_image, workers=2)) == {("NONE", None)}

    # Stopped and started again on the same database: the entries are still there.
    server.send_signal(signal.SIGTERM)
    assert server.wait_exit(timeout=30) == 0
    again = serve(*args)
    assert kinds(verdicts(again, other_image, workers=2)) == {("KNOWN_CONTENT", 'say "hi"')}
    assert kinds(verdicts(again, added_image, workers=2)) == {("NONE", None)}

    # The command line reads the same database.
    listing = subprocess.run([sys.executable, "-m", "tavrin", "bank", "list", "--db", str(db)], capture_output=True, text=True, timeout=60)
    assert listing.returncode == 0 and listing.stdout == "fresh\t1\nknown\t0\n"
    out = tmp_path / "fresh.tsv"
    exported_cli = subprocess.run([sys.executable, "-m", "tavrin", "bank", "export", "--db", str(db), "fresh", "-o", str(out)],
                                  capture_output=True, text=True, timeout=60)
    assert exported_cli.returncode == 0 and out.read_bytes() == exported.content


BAD_ENTRIES = [
    # (bank, entries, status, code, where the first error is)
    ("known", [{"hash": "f" * 63}], 422, "invalid_request", ["entries", 0, "hash"]),
    ("known", [{"hash": "f" * 65}], 422, "invalid_request", ["entries", 0, "hash"]),
    ("known", [{"hash": "g" * 64}], 422, "invalid_request", ["entries", 0, "hash"]),
    ("known", [{"hash": "e" * 64}, {"hash": 7}], 422, "invalid_request", ["entries", 1, "hash"]),
    ("known", [{"hash": "e" * 64, "label": "two\nlines"}], 422, "invalid_request", ["entries", 0, "label"]),
    ("known", [{"hash": "e" * 64}, {"hash": "E" * 64}], 409, "duplicate_entry", ["entries", 1, "hash"]),
    ("known", [{"hash": "e" * 64}, {"hash": "BANKED"}], 409, "duplicate_entry", ["entries", 1, "hash"]),
    ("known", [{"hash": "e" * 64}, {"hash": "FILED"}], 409, "duplicate_entry", ["entries", 1, "hash"]),
    ("nobody", [{"hash": "e" * 64}], 404, "unknown_bank", None),
    ("bad name!", [{"hash": "e" * 64}], 422, "invalid_request", None),
]


def test_bad_entries_get_a_clear_error_and_change_nothing(serve, tmp_path, pictures):
    filed_hash = pictures["filed"][1]
    bank_file = tmp_path / "known.tsv"
    bank_file.write_text(f"{filed_hash}\n")
    db = tmp_path / "banks.sqlite3"
    server = serve("--workers", "1", "--api-key-file", str(_keys(tmp_path)), "--bank-db", str(db), "--hash-bank", str(bank_file))
    banked = "d" * 64
    with server.client(headers=AUTH) as http:
        assert http.post("/v1/banks/known/entries", json={"entries": [{"hash": banked}]}).status_code == 201
        before = sqlite3.connect(db).execute("SELECT value FROM counters").fetchone()
        for bank, entries, status, code, loc in BAD_ENTRIES:
            entries = [{**e, "hash": {"BANKED": banked, "FILED": filed_hash}.get(e["hash"], e["hash"])} for e in entries]
            response = http.post(f"/v1/banks/{bank}/entries", json={"entries": entries})
            assert (response.status_code, response.json()["code"]) == (status, code), (bank, entries, response.text)
            assert response.headers["content-type"] == "application/problem+json"
            if loc is not None:
                assert response.json()["errors"][0]["loc"] == loc
        for path, status, code in (
            (f"/v1/banks/known/entries/{'c' * 64}", 404, "unknown_entry"),
            (f"/v1/banks/known/entries/{filed_hash}", 404, "unknown_entry"),
            ("/v1/banks/known/entries/xyz", 422, "invalid_request"),
            (f"/v1/banks/nobody/entries/{banked}", 404, "unknown_bank"),
        ):
            response = http.delete(path)
            assert (response.status_code, response.json()["code"]) == (status, code), path
        assert "file" in http.delete(f"/v1/banks/known/entries/{filed_hash}").json()["detail"]
        assert sqlite3.connect(db).execute("SELECT value FROM counters").fetchone() == before
        assert [e["hash"] for e in http.get("/v1/banks/known/entries").json()["entries"]] == [banked]
        assert http.post("/v1/banks/known/entries", json={"entries": []}).status_code == 422


def test_sighup_rereads_bank_files_and_keeps_the_old_bank_when_the_new_one_is_bad(serve, tmp_path, pictures):
    filed_image, filed_hash = pictures["filed"]
    added_image, added_hash = pictures["added"]
    bank_file = tmp_path / "known.csv"
    bank_file.write_text(f"hash,label\n{filed_hash},csam\n")
    server = serve("--workers", "1", "--hash-bank", str(bank_file), "--bank-db", str(tmp_path / "banks.sqlite3"))
    assert kinds(verdicts(server, filed_image, workers=1)) == {("KNOWN_CONTENT", "csam")}
    old = server.worker_pids()
    bank_file.write_text(f"hash,label\n{added_hash},terrorism\n")
    server.send_signal(signal.SIGHUP)
    new = server.wait_workers(lambda pids: len(pids) == 1 and not pids & old, timeout=60)
    server.wait_log(rf"worker {min(new)} ready")
    assert kinds(verdicts(server, filed_image, workers=1)) == {("NONE", None)}
    assert kinds(verdicts(server, added_image, workers=1)) == {("KNOWN_CONTENT", "terrorism")}
    # A malformed file on reload: said in the log, the bank stays as it was.
    bank_file.write_text(f"hash,label\n{added_hash},terrorism\n{'0' * 63},short\n")
    server.send_signal(signal.SIGHUP)
    server.wait_log(r"reload failed, keeping the current settings: --hash-bank .*known\.csv: line 3: .* is not a PDQ hash")
    assert server.worker_pids() == new
    assert kinds(verdicts(server, added_image, workers=1)) == {("KNOWN_CONTENT", "terrorism")}
    with httpx.Client(base_url=server.url, timeout=20) as http:
        described = http.get("/v1/info").json()["engine"]["hash_banks"]
    assert [(b["name"], b["entries"]) for b in described] == [("known", 1)]


@pytest.mark.parametrize(
    ("make", "says"),
    [
        (lambda d: (d / "not-a-db").write_text("hello, not SQLite\n" * 100) and d / "not-a-db", "file is not a database"),
        (lambda d: d / "missing" / "banks.sqlite3", "its directory does not exist"),
    ],
)
def test_an_unusable_bank_database_stops_the_start(tmp_path, make, says):
    path = make(tmp_path)
    result = subprocess.run([sys.executable, "-m", "tavrin", "serve", "--port", "0", "--bank-db", str(path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert f"tavrin: error: --bank-db {path}: {says}" in result.stderr
