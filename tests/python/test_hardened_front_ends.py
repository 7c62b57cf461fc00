"""The hardened text policy through EngineSpec, the command line and the service."""

from __future__ import annotations

import json
import pickle
import signal
import time

import pytest
from _helpers_cli import run_tavrin
from test_serve_support import ServeProcess

from tavrin.settings import EngineSpec, SettingsError


@pytest.fixture
def allow(tmp_path):
    path = tmp_path / "allow.txt"
    path.write_text("# desserts\nkalb el loz\n\n", encoding="utf-8")
    return path


def test_spec_carries_policy_and_allow_list(allow):
    spec = EngineSpec.create(keywords=["kalb"], policy="hardened", allow_files=[allow])
    assert spec.allowed_phrases == ("kalb el loz",) and spec.allow_files == (str(allow),)
    copy = pickle.loads(pickle.dumps(spec))
    assert copy == spec
    engine = copy.build()
    assert engine.analyze_text("ya k a l b").text.matched_pattern == "kalb"
    assert engine.analyze_text("akalt kalb el loz").is_safe
    info = spec.describe()
    assert (info["policy"], info["allowed_phrase_count"], info["allow_files"]) == ("hardened", 1, [str(allow)])
    assert spec.unmatchable_keywords() == []
    # The default stays exact: a Latin keyword can never match there.
    exact = EngineSpec.create(keywords=["kalb"], allow_files=[allow])
    assert exact.policy == "exact" and exact.unmatchable_keywords() == ["kalb"]
    assert exact.build().analyze_text("ya kalb").is_safe


def test_reload_reads_the_allow_list_again(allow):
    spec = EngineSpec.create(keywords=["kalb"], policy="hardened", allow_files=[allow])
    allow.write_text("ya kalb\n", encoding="utf-8")
    reloaded = spec.reload()
    assert reloaded.allowed_phrases == ("ya kalb",) and reloaded.policy == "hardened"
    assert reloaded.build().analyze_text("ya kalb").is_safe


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [({"policy": "loose"}, "--policy 'loose'"), ({"allow_files": ["/nonexistent/allow.txt"]}, "--allow-list /nonexistent/allow.txt: no such file")],
)
def test_unusable_policy_settings_say_which_option(kwargs, message):
    with pytest.raises(SettingsError) as caught:
        EngineSpec.create(**kwargs)
    assert str(caught.value).startswith(message)


def test_the_cluster_judging_step_uses_the_policy(allow):
    pa = pytest.importorskip("pyarrow")
    from tavrin.judging import judge_table

    spec = EngineSpec.create(keywords=["kalb"], policy="hardened", allow_files=[allow])
    table = pa.table({"text": ["ya K.A.L.B", "akalt kalb el loz", "salam"]})
    records = judge_table(spec, table, text_column="text")
    assert records.column("is_safe").to_pylist() == [False, True, True]
    assert records.column("matched_pattern").to_pylist() == ["kalb", "", ""]


def test_text_command_explains_matches_under_hardened():
    result = run_tavrin("text", "--policy", "hardened", "--keyword", "kalb", "--json", "--explain", "ya k.a.l.b!")
    assert result.returncode == 1, result.stderr
    record = json.loads(result.stdout)
    assert record["text"]["matched_pattern"] == "kalb"
    assert record["matches"] == [{"keyword": "kalb", "start": 3, "end": 10, "text": "k.a.l.b"}]
    table = run_tavrin("text", "--policy", "hardened", "--keyword", "kalb", "--explain", "ya kaaalb")
    assert "match 'kalb' at 3:9: 'kaaalb'" in table.stdout


def test_text_command_keeps_the_exact_warning_and_default(allow):
    result = run_tavrin("text", "--keyword", "kalb", "--allow-list", str(allow), "--json", "ya kalb")
    assert result.returncode == 0
    assert "keyword 'kalb' can never match" in result.stderr
    assert "--allow-list is only used with --policy hardened" in result.stderr
    assert "matches" not in json.loads(result.stdout)
    hardened = run_tavrin("text", "--policy", "hardened", "--keyword", "kalb", "ya kalb")
    assert "can never match" not in hardened.stderr


def test_scan_explains_alike_with_one_and_many_workers(tmp_path, allow):
    corpus = tmp_path / "chat.txt"
    corpus.write_text("salam\nya K A L B\nakalt kalb el loz\nenta ７ｍａｒ w kalb\n", encoding="utf-8")
    base = ["scan", "--policy", "hardened", "--keyword", "kalb", "--keyword", "حمار", "--allow-list", str(allow), "--json", "--explain"]
    one = run_tavrin(*base, "-j", "1", str(corpus))
    many = run_tavrin(*base, "-j", "2", str(corpus))
    assert one.stdout == many.stdout
    records = [json.loads(line) for line in one.stdout.splitlines()]
    assert [r["is_safe"] for r in records] == [True, False, True, False]
    assert records[0]["matches"] == [] and records[2]["matches"] == []
    lines = corpus.read_text(encoding="utf-8").splitlines()
    for record in records:
        for match in record["matches"]:
            assert lines[record["line"] - 1][match["start"] : match["end"]] == match["text"]
    assert [m["keyword"] for m in records[3]["matches"]] == ["حمار", "kalb"]
    plain = run_tavrin("scan", "--policy", "hardened", "--keyword", "kalb", "--json", str(corpus))
    assert all("matches" not in json.loads(line) for line in plain.stdout.splitlines())


def test_service_names_the_policy_explains_on_request_and_reloads_the_allow_list(tmp_path, allow):
    server = ServeProcess(
        ["--workers", "1", "--policy", "hardened", "--keyword", "kalb", "--allow-list", str(allow)], tmp_path / "server.log"
    ).start()
    try:
        with server.client() as http:
            assert http.get("/v1/info").json()["engine"]["policy"] == "hardened"
            body = http.post("/v1/moderate/text", json={"input": ["ya kaaalb", "kalb el loz"], "explain": True}).json()
            assert [r["is_safe"] for r in body["results"]] == [False, True]
            assert body["results"][0]["matches"] == [{"keyword": "kalb", "start": 3, "end": 9, "text": "kaaalb"}]
            plain = http.post("/v1/moderate/text", json={"input": "ya kalb"}).json()
            assert "matches" not in plain["results"][0]
            mixed = http.post("/v1/moderate", json={"inputs": [{"type": "text", "text": "K.A.L.B"}], "explain": True}).json()
            assert mixed["results"][0]["matches"][0]["text"] == "K.A.L.B"

            allow.write_text("ya kaaalb\n", encoding="utf-8")
            old = server.worker_pids()
            server.send_signal(signal.SIGHUP)
            server.wait_workers(lambda pids: len(pids) == 1 and not pids & old, timeout=60)
            deadline = time.monotonic() + 30
            while True:
                response = http.post("/v1/moderate/text", json={"input": ["ya kaaalb", "kalb el loz"]})
                if response.status_code == 200 and [r["is_safe"] for r in response.json()["results"]] == [True, False]:
                    break
                assert time.monotonic() < deadline, response.text
                time.sleep(0.1)
    finally:
        server.close()
