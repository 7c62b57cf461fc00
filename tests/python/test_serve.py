"""The HTTP service against a real server: endpoints, results, limits and errors.

One server (two workers, keywords and the demo model, small limits) is
shared by the module; the operations tests (signals, killed workers, auth,
overload) start their own in test_serve_ops.py.
"""

from __future__ import annotations

import base64
import json
import random
import threading

import httpx
import pytest
from test_serve_support import (
    DEMO_MODEL,
    DRUMS_WAV,
    SKIN,
    WALL,
    ServeProcess,
    png_bytes,
    png_header_claiming,
    wav_bytes,
    wav_claiming,
)

import tavrin
from tavrin.judging import Judge
from tavrin.model_file import read_model
from tavrin.records import RecordBatch, json_lines
from tavrin.serve.moderations import HOSTED_CATEGORIES, TAVRIN_CODES
from tavrin.settings import EngineSpec

LIMITS = {
    "max_body_bytes": 3_000_000,
    "max_batch_items": 20,
    "max_text_chars": 300,
    "max_image_pixels": 1_000_000,
    "max_audio_seconds": 5.0,
    "queue_limit": 16,
}
MESSAGES = ["enta 7mar walla", "hello there", "I will kill you tonight", "ya kalb", "مرحبا", "", "7mar " * 20]


@pytest.fixture(scope="module")
def keyword_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("serve") / "keywords.txt"
    path.write_text("# test words\nحمار\nكالب\n", encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def spec(keyword_file):
    return EngineSpec.create("strict", keyword_files=[keyword_file], keywords=["يديوت"], model=DEMO_MODEL)


@pytest.fixture(scope="module")
def judge(spec):
    return Judge(spec)


@pytest.fixture(scope="module")
def server(keyword_file, tmp_path_factory):
    args = ["--workers", "2", "--keywords", str(keyword_file), "--keyword", "يديوت", "--model", str(DEMO_MODEL)]
    for name, value in LIMITS.items():
        args += [f"--{name.replace('_', '-')}", str(value)]
    process = ServeProcess(args, tmp_path_factory.mktemp("serve-log") / "server.log")
    try:
        yield process.start()
    finally:
        process.close()


@pytest.fixture(scope="module")
def client(server):
    with server.client() as http:
        yield http


def expected_records(fill) -> list[dict]:
    """What ``tavrin scan --json`` prints for the items ``fill(batch)`` judges in process."""
    batch = RecordBatch()
    fill(batch)
    return [json.loads(line) for line in json_lines(batch).splitlines()]


# ---------------------------------------------------------------- health and info


def test_health_ready_and_info(client, spec):
    assert client.get("/healthz").json() == {"status": "ok"}
    assert client.get("/readyz").json() == {"status": "ready"}
    info = client.get("/v1/info").json()
    assert info["version"] == tavrin.__version__
    assert info["engine"] == spec.describe()
    assert info["engine"]["keyword_count"] == 3
    header = read_model(DEMO_MODEL).header
    assert info["model"]["entry_count"] == header.entry_count
    assert info["model"]["dimension"] == header.dimension
    assert info["model"]["threshold"] == header.threshold
    assert info["limits"] == LIMITS
    assert info["workers"] == 2 and info["auth"] is False


def test_openapi_page_lists_every_endpoint(client):
    paths = client.get("/openapi.json").json()["paths"]
    for path in ("/v1/moderate/text", "/v1/moderate/image", "/v1/moderate/audio", "/v1/moderate", "/v1/moderations", "/v1/info"):
        assert path in paths
    assert "image/*" in paths["/v1/moderate/image"]["post"]["requestBody"]["content"]
    assert client.get("/docs").status_code == 200


# ---------------------------------------------------------------- results


def test_text_batch_matches_the_pipeline_in_order(client, judge):
    response = client.post("/v1/moderate/text", json={"input": MESSAGES})
    assert response.status_code == 200
    body = response.json()
    expected = expected_records(lambda out: judge.texts(out, MESSAGES, path=None, lines=[None] * len(MESSAGES)))
    assert body["results"] == expected
    assert [r["violation_type"] for r in body["results"]][:4] == ["PROFANITY_EXACT", "NONE", "PROFANITY_SEMANTIC", "PROFANITY_EXACT"]
    assert body["count"] == len(MESSAGES) and body["flagged"] == sum(not r["is_safe"] for r in expected) and body["errors"] == 0


def test_single_text_gives_one_result(client, judge):
    body = client.post("/v1/moderate/text", json={"input": "ya يديوت"}).json()
    assert body["results"] == expected_records(lambda out: judge.text(out, "ya يديوت", path=None))
    assert body["results"][0]["text"]["matched_pattern"] == "يديوت"


@pytest.mark.parametrize(
    ("endpoint", "content_type", "data", "violation"),
    [
        ("image", "image/png", png_bytes(32, 16, SKIN), "EXPLICIT_BODY"),
        ("image", "application/octet-stream", png_bytes(16, 16, WALL), "NONE"),
        ("audio", "audio/wav", DRUMS_WAV.read_bytes(), "MUSIC_DETECTED"),
        ("audio", "audio/x-wav", wav_bytes(1.0), "NONE"),
    ],
)
def test_media_endpoints_match_the_pipeline(client, judge, endpoint, content_type, data, violation):
    response = client.post(f"/v1/moderate/{endpoint}", content=data, headers={"content-type": content_type})
    assert response.status_code == 200, response.text
    results = response.json()["results"]
    assert results == expected_records(lambda out: judge.data(out, data, path=None, medium=endpoint))
    assert results[0]["medium"] == endpoint and results[0]["violation_type"] == violation


def test_mixed_batch_keeps_order_and_reports_bad_items_in_place(client, judge):
    skin = png_bytes(20, 20, SKIN)
    items = [
        {"type": "text", "text": "enta 7mar", "id": "t1"},
        {"type": "image", "data": base64.b64encode(skin).decode(), "id": "i1"},
        {"type": "audio", "data": base64.b64encode(b"not audio at all").decode(), "id": "a1"},
        {"type": "image", "data": base64.b64encode(png_header_claiming(5000, 5000)).decode(), "id": "i2"},
        {"type": "audio", "data": base64.encodebytes(DRUMS_WAV.read_bytes()).decode(), "id": "a2"},  # line-wrapped base64
    ]
    response = client.post("/v1/moderate", json={"inputs": items})
    assert response.status_code == 200, response.text
    results = response.json()["results"]
    assert [r["id"] for r in results] == ["t1", "i1", "a1", "i2", "a2"]
    assert results[0] == expected_records(lambda out: judge.text(out, "enta 7mar", path=None, item_id="t1"))[0]
    assert results[1] == expected_records(lambda out: judge.data(out, skin, path=None, medium="image", item_id="i1"))[0]
    assert results[2]["error"] and results[2]["medium"] == "audio" and results[2]["is_safe"] is None
    assert "5000x5000" in results[3]["error"] and results[3]["medium"] == "image"
    assert results[4]["violation_type"] == "MUSIC_DETECTED" and results[4]["error"] is None
    assert response.json()["errors"] == 2


# ---------------------------------------------------------------- hosted-moderation shape


def test_moderations_shape_and_mapping(client):
    body = client.post("/v1/moderations", json={"input": ["enta 7mar", "hello", "I will kill you tonight"], "model": "omni-moderation-latest"}).json()
    assert body["id"].startswith("modr-") and body["model"]
    insult, clean, threat = body["results"]
    for result in body["results"]:
        assert set(result) == {"flagged", "categories", "category_scores", "category_applied_input_types"}
        assert set(HOSTED_CATEGORIES) | set(TAVRIN_CODES) == set(result["categories"]) == set(result["category_scores"])
        assert set(result["category_applied_input_types"]) == set(result["categories"])
    assert insult["flagged"] and insult["categories"]["harassment"] and insult["categories"]["PROFANITY_EXACT"]
    assert insult["category_scores"]["harassment"] == 1.0 and insult["category_applied_input_types"]["harassment"] == ["text"]
    assert not clean["flagged"] and not any(clean["categories"].values()) and not any(clean["category_scores"].values())
    assert threat["categories"]["PROFANITY_SEMANTIC"] and threat["categories"]["harassment"]
    assert 0.5 < threat["category_scores"]["harassment"] < 1.0
    assert not any(insult["categories"][name] for name in HOSTED_CATEGORIES if name != "harassment")


def test_moderations_multimodal_input_is_one_result(client):
    skin = base64.b64encode(png_bytes(8, 8, SKIN)).decode()
    parts = [{"type": "text", "text": "hello"}, {"type": "image_url", "image_url": {"url": f"data:image/png;base64,{skin}"}}]
    body = client.post("/v1/moderations", json={"input": parts}).json()
    (result,) = body["results"]
    assert result["flagged"] and result["categories"]["sexual"] and result["categories"]["EXPLICIT_BODY"]
    assert not result["categories"]["harassment"]
    assert result["category_applied_input_types"]["sexual"] == ["image"]
    assert result["category_applied_input_types"]["harassment"] == ["text", "image"]
    assert result["category_applied_input_types"]["violence"] == []


def test_single_string_moderation(client):
    body = client.post("/v1/moderations", json={"input": "ya kalb"}).json()
    assert len(body["results"]) == 1 and body["results"][0]["categories"]["harassment"]


# ---------------------------------------------------------------- errors


def _json(payload) -> tuple[bytes, str]:
    return json.dumps(payload).encode(), "application/json"


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


ERROR_CASES = [
    # (id, method, path, body, content type, status, code)
    ("truncated json", "POST", "/v1/moderate/text", b'{"input": ', "application/json", 400, "bad_json"),
    ("not utf-8 json", "POST", "/v1/moderate/text", b'{"input": "\xff"}', "application/json", 400, "bad_json"),
    ("deep json", "POST", "/v1/moderate", b"[" * 50_000, "application/json", 400, "bad_json"),
    ("bad base64", "POST", "/v1/moderate", *_json({"inputs": [{"type": "image", "data": "@@@"}]}), 400, "bad_base64"),
    ("bad base64 padding", "POST", "/v1/moderations",
     *_json({"input": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}}]}), 400, "bad_base64"),
    ("form post to json", "POST", "/v1/moderate/text", b"input=x", "application/x-www-form-urlencoded", 415, "unsupported_media_type"),
    ("json to image", "POST", "/v1/moderate/image", b"{}", "application/json", 415, "unsupported_media_type"),
    ("audio to image", "POST", "/v1/moderate/image", b"RIFF", "audio/wav", 415, "unsupported_media_type"),
    ("no content type", "POST", "/v1/moderate/audio", b"RIFF", None, 415, "unsupported_media_type"),
    ("wrong field", "POST", "/v1/moderate/text", *_json({"text": "x"}), 422, "invalid_request"),
    ("wrong type", "POST", "/v1/moderate/text", *_json({"input": 5}), 422, "invalid_request"),
    ("unknown item type", "POST", "/v1/moderate", *_json({"inputs": [{"type": "video", "data": ""}]}), 422, "invalid_request"),
    ("lone surrogate", "POST", "/v1/moderate/text", b'{"input": ["ok", "\\ud800"]}', "application/json", 400, "bad_json"),
    ("empty json body", "POST", "/v1/moderate/text", b"", "application/json", 400, "bad_json"),
    ("empty image", "POST", "/v1/moderate/image", b"", "image/png", 422, "invalid_request"),
    ("undecodable image", "POST", "/v1/moderate/image", b"\x89PNG\r\n\x1a\n broken", "image/png", 422, "undecodable_media"),
    ("audio as image", "POST", "/v1/moderate/image", DRUMS_WAV.read_bytes(), "image/png", 422, "undecodable_media"),
    ("undecodable audio", "POST", "/v1/moderate/audio", b"RIFF\x00\x00\x00\x00WAVEjunk", "audio/wav", 422, "undecodable_media"),
    ("remote url", "POST", "/v1/moderations",
     *_json({"input": [{"type": "image_url", "image_url": {"url": "https://example.com/a.png"}}]}), 422, "unsupported_url"),
    ("undecodable data url", "POST", "/v1/moderations",
     *_json({"input": [{"type": "image_url", "image_url": {"url": "data:image/png;base64," + _b64(b"nope")}}]}), 422, "undecodable_media"),
    ("too many texts", "POST", "/v1/moderate/text", *_json({"input": ["x"] * 21}), 413, "too_many_items"),
    ("too many items", "POST", "/v1/moderate", *_json({"inputs": [{"type": "text", "text": "x"}] * 21}), 413, "too_many_items"),
    ("too many strings", "POST", "/v1/moderations", *_json({"input": ["x"] * 21}), 413, "too_many_items"),
    ("long text", "POST", "/v1/moderate/text", *_json({"input": ["ok", "y" * 301]}), 413, "text_too_long"),
    ("long mixed text", "POST", "/v1/moderate", *_json({"inputs": [{"type": "text", "text": "y" * 301}]}), 413, "text_too_long"),
    ("long moderation text", "POST", "/v1/moderations", *_json({"input": "y" * 301}), 413, "text_too_long"),
    ("big image", "POST", "/v1/moderate/image", png_bytes(1001, 1000, WALL), "image/png", 413, "image_too_large"),
    ("bomb header", "POST", "/v1/moderate/image", png_header_claiming(60_000, 60_000), "image/png", 413, "image_too_large"),
    ("big data-url image", "POST", "/v1/moderations",
     *_json({"input": [{"type": "image_url", "image_url": {"url": "data:image/png;base64," + _b64(png_bytes(1001, 1000, WALL))}}]}),
     413, "image_too_large"),
    ("long audio", "POST", "/v1/moderate/audio", wav_bytes(5.5), "audio/wav", 413, "audio_too_long"),
    ("declared body too large", "POST", "/v1/moderate/image", b"\x00" * 3_000_001, "image/png", 413, "body_too_large"),
    ("no such path", "GET", "/v1/nothing", b"", None, 404, "not_found"),
    ("get on post", "GET", "/v1/moderate/text", b"", None, 405, "method_not_allowed"),
    ("post on get", "POST", "/v1/info", b"{}", "application/json", 405, "method_not_allowed"),
]


@pytest.mark.parametrize(
    ("method", "path", "body", "content_type", "status", "code"),
    [case[1:] for case in ERROR_CASES],
    ids=[case[0] for case in ERROR_CASES],
)
def test_errors_are_problem_details_with_a_stable_code(client, method, path, body, content_type, status, code):
    headers = {"content-type": content_type} if content_type else {}
    response = client.request(method, path, content=body or None, headers=headers)
    assert response.status_code == status, response.text
    assert response.headers["content-type"] == "application/problem+json"
    problem = response.json()
    assert problem["status"] == status and problem["code"] == code
    assert problem["type"].endswith(code) and problem["title"] and problem["detail"]
    assert problem["request_id"] == response.headers["x-request-id"]
    if status == 405:
        assert response.headers["allow"]


def test_validation_errors_name_the_place_but_not_the_content(client):
    secret = "do-not-echo-this-message"
    problem = client.post("/v1/moderate", json={"inputs": [{"type": "text", "text": secret, "extra": 1}]}).json()
    assert problem["code"] == "invalid_request"
    assert problem["errors"][0]["loc"] == ["body", "inputs", 0, "text", "extra"]
    assert secret not in json.dumps(problem)


# ---------------------------------------------------------------- headers and body limits


@pytest.mark.parametrize(
    ("sent", "echoed"),
    [("client-id-42", True), ("abc:def/ghi.1", True), ("has space", False), ("x" * 129, False), ("", False)],
)
def test_request_id_is_echoed_when_sane(client, sent, echoed):
    response = client.post("/v1/moderate/text", json={"input": "hi"}, headers={"x-request-id": sent})
    request_id = response.headers["x-request-id"]
    assert (request_id == sent) is echoed
    if not echoed:
        assert len(request_id) == 32 and int(request_id, 16) >= 0
    assert float(response.headers["x-processing-time-ms"]) >= 0
    assert response.headers["server-timing"].startswith("app;dur=")


@pytest.mark.parametrize("path", ["/v1/moderate/image", "/v1/moderate/text"])
def test_oversized_streamed_body_is_cut_off_early(server, path):
    total = 64 * 1024 * 1024
    chunk = b"\x00" * 65536
    consumed = 0

    def body():
        nonlocal consumed
        while consumed < total:
            consumed += len(chunk)
            yield chunk

    content_type = "image/png" if path.endswith("image") else "application/json"
    with server.client() as http:  # no Content-Length: sent chunked
        response = http.post(path, content=body(), headers={"content-type": content_type})
    assert response.status_code == 413
    assert response.json()["code"] == "body_too_large"
    assert response.headers.get("connection") == "close"
    assert consumed < total // 2, f"the client sent {consumed} of {total} bytes before the 413"


def test_small_body_under_limit_streams_fine(client, judge):
    data = png_bytes(64, 64, SKIN)
    response = client.post("/v1/moderate/image", content=iter([data[:100], data[100:]]), headers={"content-type": "image/png"})
    assert response.status_code == 200
    assert response.json()["results"][0]["visual"]["skin_percentage"] == 1.0


# ---------------------------------------------------------------- hostile inputs


def _hostile_requests() -> list[tuple[str, bytes, str]]:
    rng = random.Random(20240611)
    cases: list[tuple[str, bytes, str]] = []
    for _ in range(40):
        blob = rng.randbytes(rng.randrange(0, 4000))
        path, content_type = rng.choice(
            [("/v1/moderate/text", "application/json"), ("/v1/moderate", "application/json"),
             ("/v1/moderations", "application/json"), ("/v1/moderate/image", "image/png"),
             ("/v1/moderate/audio", "audio/wav")]
        )
        cases.append((path, blob, content_type))
    png = png_bytes(64, 64, SKIN)
    for cut in (8, 16, 33, 60, len(png) // 2, len(png) - 5):
        cases.append(("/v1/moderate/image", png[:cut], "image/png"))
    for rate, channels, block, size in [(0, 1, 2, 64), (8000, 0, 2, 64), (8000, 1, 0, 64), (1, 1, 1, 0xFFFFFFF0),
                                        (4_000_000_000, 65535, 65535, 64), (8000, 2, 3, 64)]:
        cases.append(("/v1/moderate/audio", wav_claiming(rate, channels, block, size), "audio/wav"))
    for payload in ['{"input": null}', '{"input": [null]}', '{"input": {"a": 1}}', '{"input": ["\\u0000", "a\\u0000b"]}',
                    '{"input": 1' + "0" * 5000 + "}", '{"inputs": [{"type": "image"}]}', '{"inputs": null}',
                    '{"input": [{"type": "image_url", "image_url": {}}]}', '{"input": [{"type": "image_url"}]}',
                    '{"input": [{"type": "image_url", "image_url": "data:,"}]}', '{"input": "\\udfff\\ud800"}',
                    '{"inputs": [{"type": "audio", "data": "' + _b64(wav_claiming(1, 1, 1, 0xFFFFFFF0)) + '"}]}',
                    '{"input": "' + "\\\\" * 100 + '"}', "NaN", "[1e309]", '{"input": ["a"], "input": 5}']:
        path = "/v1/moderations" if "image_url" in payload else ("/v1/moderate" if "inputs" in payload else "/v1/moderate/text")
        cases.append((path, payload.encode(), "application/json"))
    return cases


def test_hostile_inputs_never_get_a_500_nor_kill_a_worker(server, client):
    workers = server.worker_pids()
    assert len(workers) == 2
    statuses = set()
    for path, body, content_type in _hostile_requests():
        response = client.post(path, content=body, headers={"content-type": content_type})
        statuses.add(response.status_code)
        assert response.status_code < 500, (path, body[:80], response.text)
        if response.status_code >= 400:
            assert response.headers["content-type"] == "application/problem+json"
    assert statuses <= {200, 400, 413, 422}
    assert server.worker_pids() == workers
    log = server.log()
    assert "died" not in log and "unexpected" not in log and "Traceback" not in log


def test_concurrent_clients_get_their_own_results_in_order(server, judge):
    batches = [[f"message {n} {word}" for word in ("7mar", "hello", "kalb", "kill you")] for n in range(12)]
    expected = {
        n: expected_records(lambda out, texts=texts: judge.texts(out, texts, path=None, lines=[None] * 4))
        for n, texts in enumerate(batches)
    }
    failures: list[str] = []

    def run(n: int) -> None:
        with server.client() as http:
            for _ in range(5):
                body = http.post("/v1/moderate/text", json={"input": batches[n]}).json()
                if body.get("results") != expected[n]:
                    failures.append(f"batch {n}: {body}")

    threads = [threading.Thread(target=run, args=(n,)) for n in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not failures


def test_access_log_has_no_content_or_token(server, client):
    secret = "zzsecretmessagezz"
    client.post("/v1/moderate/text", json={"input": secret}, headers={"x-request-id": "log-check-1", "authorization": "Bearer tok-xyz"})
    line = server.wait_log(r'.*rid=log-check-1.*').group(0)
    assert '"POST /v1/moderate/text" 200' in line and "ms" in line
    assert secret not in server.log() and "tok-xyz" not in server.log()



def test_framework_routes_answer_like_the_direct_dispatch(client, spec):
    """The FastAPI routes (which make the OpenAPI page) give the same answers as
    the middleware's direct dispatch that the server uses."""
    import asyncio

    from tavrin.serve.app import create_app
    from tavrin.serve.options import Limits
    from tavrin.serve.state import WorkerState

    state = WorkerState(spec, Limits(**LIMITS))
    state.judge = Judge(spec)
    framework = create_app(state).app  # the FastAPI application without the service middleware
    skin = base64.b64encode(png_bytes(8, 8, SKIN)).decode()
    requests = [
        ("/v1/moderate/text", {"input": MESSAGES}),
        ("/v1/moderate", {"inputs": [{"type": "text", "text": "ya kalb", "id": "x"}, {"type": "image", "data": skin}]}),
        ("/v1/moderations", {"input": ["enta 7mar", "hello"]}),
        ("/v1/moderate/text", {"input": 5}),
        ("/v1/moderate/text", {"input": ["x"] * 21}),
    ]

    async def ask() -> list[httpx.Response]:
        transport = httpx.ASGITransport(app=framework)
        async with httpx.AsyncClient(transport=transport, base_url="http://in-process") as http:
            return [await http.post(path, json=payload) for path, payload in requests]

    for (path, payload), direct in zip(requests, asyncio.run(ask())):
        served = client.post(path, json=payload)
        assert direct.status_code == served.status_code, (path, direct.text)
        mine, theirs = direct.json(), served.json()
        for body in (mine, theirs):
            for varying in ("id", "request_id", "detail"):  # a fresh id; wording may differ (JSON vs Python input)
                body.pop(varying, None)
            if body.get("code") == "invalid_request":
                for error in body["errors"]:
                    error.pop("msg")
        assert mine == theirs, path
