"""Moderate a message corpus and a media folder with Dask.

    python examples/moderate_with_dask.py                                 # a local cluster of 2 workers
    python examples/moderate_with_dask.py --scheduler tcp://scheduler:8786
    python examples/moderate_with_dask.py --corpus corpus.parquet --text-column message --media photos/

Without ``--corpus`` a small corpus is made from examples/messages/chat.txt
(its lines repeated, with ids); with it, the Parquet files are read by the
workers (``dask.dataframe.read_parquet``), so on a real cluster that path
must be readable from every worker. The media files are read here and sent
to the workers as a binary column. Workers need ``pip install
'tavrin[dask]'`` and one thread each (``dask worker --nthreads 1``): the
engine holds the GIL. The engine settings travel as an EngineSpec; each
worker builds its own engine when the plugin is registered.
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
from pathlib import Path
from typing import Any

import dask.dataframe as dd
import pandas as pd
import pyarrow as pa
from distributed import Client, LocalCluster

from tavrin.dask import moderate, register
from tavrin.settings import EngineSpec

HERE = Path(__file__).resolve().parent
MEDIA_SUFFIXES = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".wav", ".flac", ".ogg", ".aiff"}


def demo_corpus(rows: int) -> pd.DataFrame:
    """The sample chat lines repeated to ``rows`` rows, with ids."""
    lines = [line for line in (HERE / "messages" / "chat.txt").read_text(encoding="utf-8").splitlines() if line.strip()]
    return pd.DataFrame(
        {
            "id": [f"msg-{row:06d}" for row in range(rows)],
            "message": [lines[row % len(lines)] for row in range(rows)],
        }
    )


def media_frame(folder: Path) -> pd.DataFrame:
    """Every image and audio file under ``folder``: columns ``bytes`` and ``path``."""
    paths = sorted(path for path in folder.rglob("*") if path.suffix.lower() in MEDIA_SUFFIXES)
    # An Arrow binary column: Dask would turn an object column of bytes into strings.
    data = pd.array([path.read_bytes() for path in paths], dtype=pd.ArrowDtype(pa.binary()))
    return pd.DataFrame({"bytes": data, "path": [str(path) for path in paths]})


def summarise(title: str, records: pd.DataFrame, key: str) -> None:
    """Print counts per finding and the flagged or failed items."""
    rows: list[dict[str, Any]] = sorted(pa.Table.from_pandas(records, preserve_index=False).to_pylist(), key=lambda row: row[key] or "")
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
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="workers of the local cluster (default: 2)")
    parser.add_argument("--corpus", help="Parquet file or folder of messages (default: a generated corpus)")
    parser.add_argument("--text-column", default="message", help="column holding the messages (default: message)")
    parser.add_argument("--id-column", default="id", help="column holding the message ids (default: id)")
    parser.add_argument("--rows", type=int, default=5000, help="rows of the generated corpus (default: 5000)")
    parser.add_argument("--media", default=str(HERE), help="folder of images and audio clips (default: examples/)")
    parser.add_argument("--output", help="write the records to this folder as Parquet")
    args = parser.parse_args(argv)

    spec = EngineSpec.create("strict", keyword_files=[HERE / "keywords.txt"], model=HERE / "demo_model.tvm")
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    try:
        register(client, spec)  # every worker builds its engine now
        workers = len(client.scheduler_info()["workers"])
        if args.corpus:
            messages = dd.read_parquet(args.corpus)
        else:
            messages = dd.from_pandas(demo_corpus(args.rows), npartitions=max(2, 2 * workers))
        text = moderate(messages, spec, text_column=args.text_column, id_column=args.id_column)
        files = dd.from_pandas(media_frame(Path(args.media)), npartitions=workers)
        media = moderate(files, spec, data_column="bytes", path_column="path")
        text_records, media_records = client.compute([text, media], sync=True)
        summarise("messages", text_records, "id")
        summarise("media", media_records, "path")
        if args.output:
            os.makedirs(args.output, exist_ok=True)
            records = pd.concat([text_records, media_records], ignore_index=True)
            records.to_parquet(os.path.join(args.output, "records.parquet"), index=False)
            print(f"records written to {args.output}/records.parquet")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
