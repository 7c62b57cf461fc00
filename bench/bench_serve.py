"""HTTP service: `tavrin serve` under load from a bounded async httpx client.

For 1 and 2 workers and four workloads (single short texts, batches of 100
chat messages, a 1080p JPEG, a 10 s WAV), on loopback:

* closed loop: a fixed number of concurrent clients, each sending its next
  request when the previous one is answered; gives the throughput;
* open loop: requests sent at a fixed rate (half that throughput, the
  "sustainable rate"), latency measured from each request's scheduled send
  time so that a server falling behind shows in the figures.

Every run is bounded in time and in request count. Reported: requests/s,
items/s, p50/p90/p99/max latency, the server's own processing time, items
per CPU second of the workers, the client's CPU time per request, and
errors by status. One answer per workload is checked against the
in-process pipeline (MISMATCH otherwise).

Goals (PASS/MISS): no errors and no 5xx at the sustainable rate; batched
text throughput per worker at least half of the in-process pipeline's
(messages per CPU second of the workers, read from /proc, against
`Judge.texts` over the same messages per CPU second of this process: the
client shares the cores, so wall-clock rates would measure it too); p99 of
a single short text under light load (one synchronous httpx client, one
request at a time) below 5 ms, as the client sees it. A run of the async
client paced at 50 requests/s is printed too.
"""
from __future__ import annotations

import asyncio
import io
import json
import os
import re
import signal
import subprocess
import shutil
import sys
import tempfile
import time
import wave
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import benchlib as B

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))  # measure the working tree's package

DURATION = 6.0 if B.FULL else 2.5  # seconds per run
MAX_REQUESTS = 50_000  # per run, whatever the duration
# The async httpx client spends several times more CPU per request than a
# worker (see the "client ms/req" column) and shares the cores with the
# server, so the rate the whole loop sustains is well below the closed-loop
# peak.
SUSTAINABLE_SHARE = 0.5
LIGHT_RATE = 50.0  # requests/s of the paced light-load run
MODEL = ROOT / "examples" / "demo_model.tvm"


@dataclass
class Stats:
    latencies: list[float] = field(default_factory=list)
    server_ms: list[float] = field(default_factory=list)  # X-Processing-Time-Ms of the answers
    errors: Counter[str] = field(default_factory=Counter)
    items: int = 0
    elapsed: float = 0.0
    server_cpu: float = 0.0  # CPU seconds the workers spent during the run
    client_cpu: float = 0.0  # CPU seconds this process (the client) spent during the run

    @property
    def requests(self) -> int:
        return len(self.latencies) + sum(self.errors.values())

    def percentile(self, p: float, values: list[float] | None = None, scale: float = 1000.0) -> float:
        values = self.latencies if values is None else values
        if not values:
            return float("nan")
        ordered = sorted(values)
        return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] * scale

    def row(self, workers: int, workload: str, mode: str) -> list[object]:
        errors = ", ".join(f"{k}: {v}" for k, v in sorted(self.errors.items())) or "0"
        return [
            workers, workload, mode, self.requests, f"{self.requests / self.elapsed:.1f}",
            f"{self.items / self.elapsed:.0f}", f"{self.percentile(50):.2f}", f"{self.percentile(90):.2f}",
            f"{self.percentile(99):.2f}", f"{max(self.latencies, default=float('nan')) * 1000:.2f}",
            f"{self.percentile(99, self.server_ms, 1.0):.2f}",
            f"{self.items / self.server_cpu:.0f}" if self.server_cpu > 0 else "-",
            f"{self.client_cpu / self.requests * 1000:.2f}" if self.requests else "-", errors,
        ]


@dataclass
class Workload:
    name: str
    requests: list[tuple[str, dict]]  # (path, httpx keyword arguments), used round-robin
    items: int  # per request
    concurrency: int


# ---------------------------------------------------------------- inputs


def make_jpeg_1080p() -> bytes:
    """A 1920x1080 photo-like frame: smooth gradients, a skin-coloured disc and sensor noise."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:1080, 0:1920].astype(np.float32)
    frame = np.stack([40 + 120 * x / 1920, 80 + 100 * y / 1080, 150 - 60 * x / 1920], axis=-1)
    disc = (x - 1200) ** 2 + (y - 500) ** 2 < 320**2
    frame[disc] = (205, 135, 105)
    frame += rng.normal(0, 6, frame.shape).astype(np.float32)
    out = io.BytesIO()
    from PIL import Image

    Image.fromarray(np.clip(frame, 0, 255).astype(np.uint8)).save(out, format="JPEG", quality=90)
    return out.getvalue()


def make_wav_10s() -> bytes:
    """The audio benchmark's 120 BPM drum loop, 10 s of 16-bit PCM at 44.1 kHz."""
    from bench_audio import RATE, drums

    samples = np.clip(drums(10) * 32767, -32768, 32767).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(RATE)
        writer.writeframes(samples.tobytes())
    return out.getvalue()


def json_body(payload: object) -> dict:
    """Request arguments with the JSON encoded once, up front (the client's own cost stays small)."""
    return {"content": json.dumps(payload, ensure_ascii=False).encode(), "headers": {"content-type": "application/json"}}


def short_text(message: str, limit: int = 80) -> str:
    return message if len(message) <= limit else message[:limit].rsplit(" ", 1)[0]


# ---------------------------------------------------------------- server


class Server:
    def __init__(self, workers: int, keyword_file: Path, log: Path) -> None:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), env.get("PYTHONPATH", "")])
        args = [sys.executable, "-m", "tavrin.serve", "--host", "127.0.0.1", "--port", "0", "--workers", str(workers),
                "--keywords", str(keyword_file), "--model", str(MODEL)]
        self.log = log
        self._log_file = open(log, "wb")
        self.proc = subprocess.Popen(args, stdout=self._log_file, stderr=subprocess.STDOUT, env=env,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            self.url = self._wait(r"listening on (http://127\.0\.0\.1:\d+)").group(1)
            self._wait(r"ready: \d+ worker")
        except BaseException:
            self.stop()
            raise

    def _wait(self, pattern: str, timeout: float = 120.0) -> re.Match[str]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.log.read_text("utf-8", "replace"))
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"the server did not start:\n{self.log.read_text('utf-8', 'replace')}")

    def cpu_seconds(self) -> float:
        """CPU time (user + system) the worker processes have used so far."""
        total = 0
        try:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        except OSError:
            return 0.0
        for pid in children:
            try:
                fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / os.sysconf("SC_CLK_TCK")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self._log_file.close()


# ---------------------------------------------------------------- client


async def _one(client, request: tuple[str, dict], items: int, stats: Stats, scheduled: float) -> None:
    import httpx

    path, kwargs = request
    try:
        response = await client.post(path, **kwargs)
    except httpx.HTTPError as error:
        stats.errors[type(error).__name__] += 1
        return
    if response.status_code == 200:
        stats.latencies.append(time.perf_counter() - scheduled)
        stats.server_ms.append(float(response.headers.get("x-processing-time-ms", "nan")))
        stats.items += items
    else:
        stats.errors[str(response.status_code)] += 1


async def closed_loop(client, workload: Workload, duration: float) -> Stats:
    stats = Stats()
    started, cpu = time.perf_counter(), time.process_time()
    deadline = started + duration
    counter = iter(range(MAX_REQUESTS))

    async def user() -> None:
        for index in counter:
            if time.perf_counter() >= deadline:
                return
            request = workload.requests[index % len(workload.requests)]
            await _one(client, request, workload.items, stats, time.perf_counter())

    await asyncio.gather(*(user() for _ in range(workload.concurrency)))
    stats.elapsed = time.perf_counter() - started
    stats.client_cpu = time.process_time() - cpu
    return stats


def sequential(url: str, workload: Workload, duration: float) -> Stats:
    """One synchronous httpx client sending one request at a time: the lightest load that
    still measures continuously (a chat service calling the moderation endpoint inline)."""
    import httpx

    stats = Stats()
    started, cpu = time.perf_counter(), time.process_time()
    with httpx.Client(base_url=url, timeout=60) as client:
        for index in range(MAX_REQUESTS):
            sent = time.perf_counter()
            if sent - started >= duration:
                break
            path, kwargs = workload.requests[index % len(workload.requests)]
            try:
                response = client.post(path, **kwargs)
            except httpx.HTTPError as error:
                stats.errors[type(error).__name__] += 1
                continue
            if response.status_code == 200:
                stats.latencies.append(time.perf_counter() - sent)
                stats.server_ms.append(float(response.headers.get("x-processing-time-ms", "nan")))
                stats.items += workload.items
            else:
                stats.errors[str(response.status_code)] += 1
    stats.elapsed = time.perf_counter() - started
    stats.client_cpu = time.process_time() - cpu
    return stats


async def open_loop(client, workload: Workload, rate: float, duration: float, max_outstanding: int = 256) -> Stats:
    stats = Stats()
    count = min(MAX_REQUESTS, max(1, int(rate * duration)))
    started, cpu = time.perf_counter(), time.process_time()
    tasks: set[asyncio.Task[None]] = set()
    for index in range(count):
        scheduled = started + index / rate
        delay = scheduled - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        if len(tasks) >= max_outstanding:
            stats.errors["client backlog"] += 1
            continue
        request = workload.requests[index % len(workload.requests)]
        task = asyncio.create_task(_one(client, request, workload.items, stats, scheduled))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
    if tasks:
        await asyncio.wait(tasks, timeout=120)
    stats.elapsed = max(time.perf_counter() - started, count / rate)
    stats.client_cpu = time.process_time() - cpu
    return stats


# ---------------------------------------------------------------- main


def main() -> None:
    try:
        import fastapi  # noqa: F401
        import httpx
        import uvicorn  # noqa: F401
    except ImportError as error:
        B.note("HTTP service", f"skipped: {error.name} is not installed (pip install fastapi 'uvicorn[standard]' httpx)")
        B.finish()
        return
    from tavrin.judging import Judge
    from tavrin.records import RecordBatch, json_lines
    from tavrin.settings import EngineSpec

    B.heading("HTTP service (tavrin serve) on loopback")
    keywords = B.make_keywords(5000)
    messages = [m.decode("utf-8") for m in B.make_messages(2000, keywords, hit_rate=0.05)]
    batches = [messages[i : i + 100] for i in range(0, len(messages), 100)]
    singles = [short_text(m) for m in messages[:500]]
    jpeg, wav = make_jpeg_1080p(), make_wav_10s()
    print(f"inputs: {len(singles)} short texts (<= 80 chars), {len(batches)} batches of 100 chat messages "
          f"(50-600 bytes), a 1080p JPEG ({len(jpeg) // 1024} KiB), a 10 s WAV ({len(wav) // 1024} KiB); "
          f"5,000 keywords and the demo model")

    tmp = Path(tempfile.mkdtemp(prefix="tavrin-bench-serve-"))
    keyword_file = tmp / "keywords.txt"
    keyword_file.write_text("\n".join(keywords) + "\n", encoding="utf-8")
    spec = EngineSpec.create("strict", keyword_files=[keyword_file], model=MODEL)
    judge = Judge(spec)

    def pipeline_rate() -> float:
        """Messages per CPU second of Judge.texts over the batches (three passes)."""
        started = time.process_time()
        for _ in range(3):
            for batch in batches:
                judge.texts(RecordBatch(), batch, path=None, lines=[None] * len(batch))
        return 3 * len(messages) / (time.process_time() - started)

    print(f"in-process pipeline (Judge.texts over the same batches): {pipeline_rate():,.0f} messages per CPU second")

    def expected(fill: Callable[[RecordBatch], None]) -> list[dict]:
        out = RecordBatch()
        fill(out)
        return [json.loads(line) for line in json_lines(out).splitlines()]

    workloads = [
        Workload("text x1", [("/v1/moderate/text", json_body({"input": s})) for s in singles], 1, 8),
        Workload("text x100", [("/v1/moderate/text", json_body({"input": b})) for b in batches], 100, 4),
        Workload("1080p JPEG", [("/v1/moderate/image", {"content": jpeg, "headers": {"content-type": "image/jpeg"}})], 1, 4),
        Workload("10 s WAV", [("/v1/moderate/audio", {"content": wav, "headers": {"content-type": "audio/wav"}})], 1, 4),
    ]
    checks = {
        "text x100": expected(lambda out: judge.texts(out, batches[0], path=None, lines=[None] * 100)),
        "1080p JPEG": expected(lambda out: judge.data(out, jpeg, path=None, medium="image")),
        "10 s WAV": expected(lambda out: judge.data(out, wav, path=None, medium="audio")),
    }

    rows: list[list[object]] = []
    sustained_errors: dict[int, list[str]] = {}
    batch_rate: dict[int, tuple[float, float]] = {}  # workers -> (server, in-process) messages per CPU second
    light: dict[int, Stats] = {}

    async def batch_ratio(client, workload: Workload, server: Server) -> tuple[float, float]:
        """Best of several rounds, each timing the in-process pipeline and then the server
        (messages per CPU second of its workers) right after, so that both see the same machine."""
        best_server = best_in_process = 0.0
        for _ in range(B.repeats(5, 9)):
            best_in_process = max(best_in_process, pipeline_rate())
            cpu = server.cpu_seconds()
            window = await closed_loop(client, workload, 1.0)
            used = server.cpu_seconds() - cpu
            if used > 0:
                best_server = max(best_server, window.items / used)
        return best_server, best_in_process

    async def measure(server: Server, workers: int) -> None:
        for workload in workloads:
            # Connections are bounded too (beyond them, requests of the open loop wait in the
            # client's pool, and that wait counts in their latency), but generously: httpx's pool
            # gets slow when many requests queue for a connection.
            connections = max(64, 2 * workload.concurrency)
            limits = httpx.Limits(max_connections=connections, max_keepalive_connections=connections)
            async with httpx.AsyncClient(base_url=server.url, timeout=60, limits=limits) as client:
                if workload.name in checks:  # one answer against the in-process pipeline
                    path, kwargs = workload.requests[0]
                    got = (await client.post(path, **kwargs)).json().get("results")
                    if got != checks[workload.name]:
                        B.mismatch(f"serve {workload.name}", "the server's records differ from the in-process pipeline's")
                await closed_loop(client, workload, min(0.5, DURATION))  # warm-up
                cpu = server.cpu_seconds()
                closed = await closed_loop(client, workload, DURATION)
                closed.server_cpu = server.cpu_seconds() - cpu
                rows.append(closed.row(workers, workload.name, f"closed, {workload.concurrency} clients"))
                throughput = closed.requests / closed.elapsed
                if workload.name == "text x100":
                    batch_rate[workers] = await batch_ratio(client, workload, server)
                rate = max(1.0, SUSTAINABLE_SHARE * throughput)
                sustained = await open_loop(client, workload, rate, DURATION)
                rows.append(sustained.row(workers, workload.name, f"rate {rate:.0f}/s"))
                if sustained.errors:
                    sustained_errors.setdefault(workers, []).append(f"{workload.name}: {dict(sustained.errors)}")
                if workload.name == "text x1":
                    light[workers] = sequential(server.url, workload, max(3.0, DURATION))
                    rows.append(light[workers].row(workers, workload.name, "1 sync client (light)"))
                    paced = await open_loop(client, workload, LIGHT_RATE, max(3.0, DURATION))
                    rows.append(paced.row(workers, workload.name, f"rate {LIGHT_RATE:.0f}/s (light)"))

    try:
        for workers in (1, 2):
            server = Server(workers, keyword_file, tmp / f"server-{workers}.log")
            try:
                runner = asyncio.run
                try:
                    import uvloop

                    runner = uvloop.run
                except ImportError:
                    pass
                runner(measure(server, workers))
            finally:
                server.stop()
            status = server.proc.returncode
            if status != 0:
                B.note(f"serve {workers} worker(s)", f"server exited with status {status} after SIGTERM")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    B.table(["workers", "workload", "mode", "requests", "req/s", "items/s", "p50 ms", "p90 ms", "p99 ms", "max ms",
             "srv p99", "items/cpu-s", "client ms/req", "errors"], rows)
    print(f"latency: from the scheduled send time to the full answer, as the client sees it; srv p99: the server's own\n"
          f"processing time (X-Processing-Time-Ms); items/cpu-s: items per CPU second of all workers together;\n"
          f"client ms/req: CPU time of the client per request. The client and the server share {os.cpu_count()} cores;\n"
          f"load average now {B.load_average():.2f}. At a paced 50 requests/s the cores idle between requests and\n"
          f"every request starts cold (on virtual machines especially), which shows in both the client's and the\n"
          f"server's times; one synchronous client sending back to back is the light-load figure of the goal.")

    for workers in (1, 2):
        problems = sustained_errors.get(workers, [])
        B.target(f"serve, {workers} worker(s): no errors and no 5xx at the sustainable rate ({SUSTAINABLE_SHARE:.0%} of throughput)",
                 not problems, "; ".join(problems) or "0 errors in every workload")
    for workers, (per_cpu, in_process) in sorted(batch_rate.items()):
        ratio = per_cpu / in_process
        detail = (f"{per_cpu:,.0f} messages per worker CPU second vs {in_process:,.0f} per CPU second in process: "
                  f"{ratio:.2f}x (best of {B.repeats(5, 9)} interleaved rounds)")
        B.target(f"serve, {workers} worker(s): batched text throughput per worker >= 0.5x the in-process pipeline",
                 ratio >= 0.5, detail)
    for workers, stats in sorted(light.items()):
        p99 = stats.percentile(99)
        server_p99 = stats.percentile(99, stats.server_ms, 1.0)
        B.target(f"serve, {workers} worker(s): p99 of a single short text under light load (one sync client) < 5 ms",
                 p99 < 5.0 and not stats.errors,
                 f"p99 {p99:.2f} ms at the client ({server_p99:.2f} ms inside the server), load average {B.load_average():.2f}")
    B.finish()


if __name__ == "__main__":
    main()
