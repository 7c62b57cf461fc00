"""Operating the HTTP service: start-up checks, auth, draining, reloads,
dead workers and overload, each against its own real server."""

from __future__ import annotations

import collections
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import httpx
import pytest
from test_serve_support import DEMO_MODEL, SERVE_COMMAND, ServeProcess, noise_jpeg


@pytest.fixture
def serve(tmp_path):
    """``serve(*args)`` starts a server; all of them are stopped after the test."""
    started: list[ServeProcess] = []

    def start(*args: str, wait_ready: bool = True) -> ServeProcess:
        process = ServeProcess(list(args), tmp_path / f"server-{len(started)}.log")
        started.append(process)
        return process.start(wait_ready=wait_ready)

    yield start
    for process in started:
        process.close()


class Traffic:
    """A thread sending requests back to back on one keep-alive connection,
    counting outcomes (and the answers' violation types) until stopped."""

    def __init__(self, url: str, text: str, headers: dict[str, str] | None = None) -> None:
        self.url, self.text, self.headers = url, text, headers or {}
        self.outcomes: collections.Counter[str] = collections.Counter()
        self.violations: list[str] = []
        self.failures: list[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> Traffic:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join(timeout=30)

    def _run(self) -> None:
        with httpx.Client(base_url=self.url, timeout=20, headers=self.headers) as http:
            while not self._stop.is_set():
                try:
                    response = http.post("/v1/moderate/text", json={"input": self.text})
                except httpx.TransportError as error:
                    self.outcomes["transport error"] += 1
                    self.failures.append(repr(error))
                    continue
                self.outcomes[str(response.status_code)] += 1
                if response.status_code == 200:
                    self.violations.append(response.json()["results"][0]["violation_type"])
                else:
                    self.failures.append(response.text)

    def wait_for(self, count: int, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        start = sum(self.outcomes.values())
        while sum(self.outcomes.values()) < start + count:
            assert time.monotonic() < deadline, f"traffic stalled: {self.outcomes}"
            time.sleep(0.02)


# ---------------------------------------------------------------- start-up


def _run_serve(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*SERVE_COMMAND, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--keywords", "/nonexistent/words.txt"], "tavrin: error: --keywords /nonexistent/words.txt: no such file"),
        (["--model", "/nonexistent/model.tvm"], "tavrin: error: --model /nonexistent/model.tvm: no such file"),
        (["--model", "{bad_model}"], "tavrin: error: --model {bad_model}: not a valid TVM1 model"),
        (["--api-key-file", "/nonexistent/keys"], "tavrin: error: --api-key-file /nonexistent/keys: no such file"),
        (["--api-key-file", "{empty_keys}"], "tavrin: error: --api-key-file {empty_keys}: holds no token"),
        (["--keyword", "\udcff"], "tavrin: error: --keyword \\udcff: not valid text"),
        (["--workers", "0"], "--workers: must be at least 1"),
        (["--max-audio-seconds", "nan"], "--max-audio-seconds: must be a positive finite number"),
    ],
)
def test_unusable_settings_fail_start_up_with_exit_2(tmp_path, args, message):
    bad_model = tmp_path / "bad.tvm"
    bad_model.write_bytes(b"TVM1" + b"\x00" * 8)
    empty_keys = tmp_path / "keys.txt"
    empty_keys.write_text("# no tokens yet\n\n")
    names = {"bad_model": str(bad_model), "empty_keys": str(empty_keys)}
    result = _run_serve("--port", "0", *[arg.format(**names) for arg in args])
    assert result.returncode == 2
    assert message.format(**names) in result.stderr


def test_a_port_in_use_fails_start_up_with_exit_2():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = _run_serve("--port", str(port))
    assert result.returncode == 2
    assert f"tavrin: error: cannot listen on 127.0.0.1:{port}" in result.stderr


# ---------------------------------------------------------------- auth


def test_bearer_tokens_guard_everything_but_health(serve, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("# service tokens\nalpha-token\nbeta-token\n")
    server = serve("--workers", "1", "--api-key-file", str(keys))
    with server.client() as http:
        for path in ("/healthz", "/readyz", "/openapi.json"):
            assert http.get(path).status_code == 200
        cases = [
            ({}, 401, 'Bearer realm="tavrin"'),
            ({"authorization": "Bearer wrong-token"}, 401, 'Bearer realm="tavrin", error="invalid_token"'),
            ({"authorization": "Basic YWxwaGEtdG9rZW46"}, 401, "invalid_token"),
            ({"authorization": "Bearer alpha-tokenX"}, 401, "invalid_token"),
            ({"authorization": "Bearer alpha-token"}, 200, None),
            ({"authorization": "bearer beta-token"}, 200, None),
        ]
        for headers, status, challenge in cases:
            response = http.post("/v1/moderate/text", json={"input": "hi"}, headers=headers)
            assert response.status_code == status, headers
            if status == 401:
                assert response.json()["code"] == "unauthorized"
                assert challenge in response.headers["www-authenticate"]
        assert http.get("/v1/info").status_code == 401
        assert http.get("/v1/info", headers={"authorization": "Bearer beta-token"}).json()["auth"] is True

        # A reload picks up a changed token list.
        keys.write_text("gamma-token\n")
        old = server.worker_pids()
        server.send_signal(signal.SIGHUP)
        server.wait_workers(lambda pids: len(pids) == 1 and not pids & old)
        server.wait_log(r"worker \d+ ready", count=2)
        deadline = time.monotonic() + 20
        while http.get("/v1/info", headers={"authorization": "Bearer gamma-token"}).status_code != 200:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert http.get("/v1/info", headers={"authorization": "Bearer alpha-token"}).status_code == 401


# ---------------------------------------------------------------- SIGTERM


def test_sigterm_finishes_requests_in_flight_refuses_new_ones_and_exits_0(serve):
    server = serve("--workers", "1")
    release = threading.Event()
    outcome: dict[str, httpx.Response] = {}

    def slow_body():
        yield b'{"input": ["enta 7mar", '
        release.wait(30)
        yield b'"hello"]}'

    def send() -> None:
        with server.client() as http:
            outcome["response"] = http.post("/v1/moderate/text", content=slow_body(), headers={"content-type": "application/json"})

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with server.client() as http:
            deadline = time.monotonic() + 20
            while http.get("/v1/info").json()["worker"]["inflight"] < 2:  # the slow upload and this request
                assert time.monotonic() < deadline, "the slow request never reached the server"
                time.sleep(0.02)
        server.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 20
        while True:
            refused = httpx.post(server.url + "/v1/moderate/text", json={"input": "hi"}, timeout=60)
            if refused.status_code == 503:
                break
            assert time.monotonic() < deadline, "new requests were never refused"
            time.sleep(0.02)
        assert refused.json()["code"] == "draining" and refused.headers["retry-after"]
        assert refused.headers["connection"] == "close"
        assert httpx.get(server.url + "/readyz", timeout=60).status_code == 503
        assert httpx.get(server.url + "/healthz", timeout=60).status_code == 200
        assert server.proc.poll() is None, "the server quit with a request in flight"
    finally:
        release.set()
        sender.join(timeout=30)
    response = outcome["response"]
    assert response.status_code == 200
    assert [r["violation_type"] for r in response.json()["results"]] == ["NONE", "NONE"]
    assert server.wait_exit(timeout=30) == 0


# ---------------------------------------------------------------- SIGHUP


def test_sighup_reloads_keywords_without_dropping_requests(serve, tmp_path):
    words = tmp_path / "words.txt"
    words.write_text("حمار\n", encoding="utf-8")
    server = serve("--workers", "2", "--keywords", str(words), "--model", str(DEMO_MODEL))
    old = server.worker_pids()
    with Traffic(server.url, "ya kalb") as traffic:
        traffic.wait_for(20)
        assert set(traffic.violations) == {"NONE"}
        words.write_text("حمار\nكالب\n", encoding="utf-8")
        server.send_signal(signal.SIGHUP)
        new = server.wait_workers(lambda pids: len(pids) == 2 and not pids & old, timeout=60)
        for pid in new:
            server.wait_log(rf"worker {pid} ready")
        seen = len(traffic.violations)
        traffic.wait_for(40)
        # A bad file keeps the current settings and workers.
        words.unlink()
        server.send_signal(signal.SIGHUP)
        server.wait_log(r"reload failed, keeping the current settings: --keywords .*no such file")
        traffic.wait_for(20)
        assert server.worker_pids() == new
    assert traffic.failures == [] and set(traffic.outcomes) == {"200"}, traffic.outcomes
    assert set(traffic.violations[seen:]) == {"PROFANITY_EXACT"}
    with server.client() as http:
        assert http.get("/v1/info").json()["engine"]["keyword_count"] == 2


# ---------------------------------------------------------------- dead workers


def test_a_killed_worker_is_replaced_while_requests_continue(serve):
    server = serve("--workers", "2")
    workers = server.worker_pids()
    victim = min(workers)
    with Traffic(server.url, "enta 7mar") as first, Traffic(server.url, "hello") as second:
        first.wait_for(10)
        second.wait_for(10)
        os.kill(victim, signal.SIGKILL)
        replaced = server.wait_workers(lambda pids: len(pids) == 2 and victim not in pids)
        (newcomer,) = replaced - workers
        server.wait_log(rf"worker {victim} died \(killed by SIGKILL\); starting a replacement")
        server.wait_log(rf"worker {newcomer} ready")
        before = sum(first.outcomes.values()) + sum(second.outcomes.values())
        first.wait_for(30)
        second.wait_for(30)
    # Only a request on the killed worker's connection at that moment may fail.
    assert first.outcomes["transport error"] + second.outcomes["transport error"] <= 2
    assert set(first.outcomes) | set(second.outcomes) <= {"200", "transport error"}
    assert sum(first.outcomes.values()) + sum(second.outcomes.values()) >= before + 60
    with server.client() as http:
        pids = {http.get("/v1/info").json()["worker"]["pid"] for _ in range(40)}
    assert victim not in pids and pids <= replaced


# ---------------------------------------------------------------- overload


def test_a_full_queue_answers_503_with_retry_after(serve):
    server = serve("--workers", "1", "--queue-limit", "1")
    image = noise_jpeg(1600, 1200)
    start = threading.Barrier(16)
    responses: list[httpx.Response] = []

    def send() -> None:
        with server.client() as http:
            start.wait(timeout=30)
            responses.append(http.post("/v1/moderate/image", content=image, headers={"content-type": "image/jpeg"}))

    threads = [threading.Thread(target=send) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    statuses = collections.Counter(response.status_code for response in responses)
    assert sum(statuses.values()) == 16 and set(statuses) <= {200, 503}, statuses
    assert statuses[503] >= 1 and statuses[200] >= 2, statuses
    for response in responses:
        if response.status_code == 503:
            assert response.json()["code"] == "overloaded" and response.headers["retry-after"] == "1"
    with server.client() as http:  # the worker recovers at once
        assert http.post("/v1/moderate/image", content=image, headers={"content-type": "image/jpeg"}).status_code == 200


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def test_workers_stop_when_the_supervisor_is_killed(serve):
    server = serve("--workers", "2")
    workers = server.worker_pids()
    assert len(workers) == 2
    server.proc.kill()
    server.proc.wait(timeout=60)
    deadline = time.monotonic() + 60
    while any(_alive(pid) for pid in workers):
        assert time.monotonic() < deadline, "orphaned workers kept running"
        time.sleep(0.1)
    assert "the supervisor is gone; draining" in server.log()


def test_sigint_also_drains_and_exits_0(serve):
    server = serve("--workers", "2")
    with server.client() as http:
        assert http.post("/v1/moderate/text", json={"input": "x"}).status_code == 200
    server.send_signal(signal.SIGINT)
    assert server.wait_exit(timeout=30) == 0
    assert "stopped" in server.log()


def test_importing_the_package_leaves_the_web_stack_alone():
    code = "import sys, tavrin, tavrin.serve; print([m for m in ('fastapi', 'uvicorn', 'starlette') if m in sys.modules])"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.strip() == "[]", result.stderr


@pytest.mark.parametrize("command", [[*SERVE_COMMAND], [sys.executable, "-m", "tavrin.serve"]])
def test_both_entry_points_print_the_serve_help(command):
    result = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: tavrin serve")
    for option in ("--max-body-bytes", "--api-key-file", "--queue-limit", "--keywords", "--model", "--workers"):
        assert option in result.stdout
