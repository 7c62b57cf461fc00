"""Moderate a message corpus and a media folder with Ray Data.

    python examples/moderate_with_ray.py                      # a local Ray on this machine
    RAY_ADDRESS=ray://head:10001 python examples/moderate_with_ray.py   # or "auto", "head:6379"
    python examples/moderate_with_ray.py --corpus corpus.parquet --text-column message --media photos/

Without ``--corpus`` a small corpus is made from examples/messages/chat.txt
(its lines repeated, with ids) and handed to Ray from memory; with it, the
Parquet files are read by the cluster (``ray.data.read_parquet``), as are the
media files (``ray.data.read_binary_files``), so on a remote cluster those
paths must be readable from every node (shared storage or s3://...). Every
node needs ``pip install 'tavrin[ray]'``. The engine settings (keyword list
and model) travel as an EngineSpec; each actor builds its own engine.
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import ray
import ray.data

from tavrin.ray import moderate
from tavrin.settings import EngineSpec

HERE = Path(__file__).resolve().parent
MEDIA_SUFFIXES = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".wav", ".flac", ".ogg", ".aiff"}


def demo_corpus(rows: int) -> pa.Table:
    """The sample chat lines repeated to ``rows`` rows, with ids."""
    lines = [line for line in (HERE / "messages" / "chat.txt").read_text(encoding="utf-8").splitlines() if line.strip()]
    return pa.table(
        {
            "id": [f"msg-{row:06d}" for row in range(rows)],
            "message": [lines[row % len(lines)] for row in range(rows)],
        }
    )


def summarise(title: str, records: pa.Table, key: str) -> None:
    """Print counts per finding and the flagged or failed items."""
    rows = sorted(records.to_pylist(), key=lambda row: row[key] or "")
    kinds = collections.Counter(row["violation_type"] or "error" for row in rows)
    print(f"{title}: {len(rows)} item(s), {sum(row['is_safe'] is False for row in rows)} flagged, {kinds['error']} error(s)")
    for kind, count in sorted(kinds.items()):
        print(f"  {kind:20} {count}")
    shown = [row for row in rows if row["is_safe"] is False or row["error"]]
    for row in shown[:8]:
        what = row["error"] or f"{row['violation_type']} (risk {row['risk_score']:.3f})"
        print(f"  {row[key]}: {what}")
    if len(shown) > 8:
        print(f"  ... and {len(shown) - 8} more")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", help="Parquet file or folder of messages (default: a generated corpus)")
    parser.add_argument("--text-column", default="message", help="column holding the messages (default: message)")
    parser.add_argument("--id-column", default="id", help="column holding the message ids (default: id)")
    parser.add_argument("--rows", type=int, default=5000, help="rows of the generated corpus (default: 5000)")
    parser.add_argument("--media", default=str(HERE), help="folder of images and audio clips (default: examples/)")
    parser.add_argument("--actors", type=int, help="at most this many judging tasks at once, the input cut for them (default: one task per block read, as many as there are CPUs)")
    parser.add_argument("--output", help="write the records to this folder as Parquet")
    args = parser.parse_args(argv)

    spec = EngineSpec.create("strict", keyword_files=[HERE / "keywords.txt"], model=HERE / "demo_model.tvm")
    # RAY_ADDRESS, when set, attaches to that cluster; otherwise Ray starts here.
    if os.environ.get("RAY_ADDRESS"):
        ray.init(log_to_driver=False)
    else:
        ray.init(include_dashboard=False, log_to_driver=False)
    ray.data.DataContext.get_current().enable_progress_bars = False
    try:
        messages = ray.data.read_parquet(args.corpus) if args.corpus else ray.data.from_arrow(demo_corpus(args.rows))
        text = moderate(messages, spec, text_column=args.text_column, id_column=args.id_column, actors=args.actors)
        text_records = pa.concat_tables(ray.get(text.to_arrow_refs()))
        summarise("messages", text_records, "id")
        media_files = sorted(str(path) for path in Path(args.media).rglob("*") if path.suffix.lower() in MEDIA_SUFFIXES)
        media_records = text_records.schema.empty_table()
        if media_files:
            files = ray.data.read_binary_files(media_files, include_paths=True)   # columns "bytes", "path"
            media = moderate(files, spec, data_column="bytes", path_column="path", actors=args.actors)
            media_records = pa.concat_tables(ray.get(media.to_arrow_refs()))
        summarise("media", media_records, "path")
        if args.output:
            os.makedirs(args.output, exist_ok=True)
            pq.write_table(pa.concat_tables([text_records, media_records]), os.path.join(args.output, "records.parquet"))
            print(f"records written to {args.output}/records.parquet")
    finally:
        ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
