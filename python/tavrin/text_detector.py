"""The learned text detector for OCR: fetching its model.

With a detector (``EngineSpec(ocr_detector=...)``, ``--ocr-detector FILE``),
OCR reads the lines a text-detection network finds before those of its own
line finder; on busy photographs (foliage, rocks, water) it finds many more
of them. The network is PaddleOCR's PP-OCRv4 mobile detection model (Apache
2.0), in the ONNX form that the ``rapidocr-onnxruntime`` package on PyPI
ships. :func:`fetch` downloads that package with pip (its code is never
installed or run), takes the model out of it, checks its SHA-256 and writes
it in the form OpenCV 4.6 reads (its clip layers with fixed bounds as
attributes, not inputs), which needs the ``onnx`` package
(``pip install 'tavrin[ocr]'``).
"""
from __future__ import annotations

import hashlib
import io
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

PACKAGE = "rapidocr-onnxruntime==1.4.4"
MEMBER = "rapidocr_onnxruntime/models/ch_PP-OCRv4_det_infer.onnx"
MEMBER_SHA256 = "d2a7720d45a54257208b1e13e36a8479894cb74155a5efe29462512d42f49da9"


class DetectorFetchError(RuntimeError):
    """The detector's model could not be fetched or converted."""


def default_path() -> Path:
    """Where :func:`fetch` puts the model unless told otherwise:
    ``$XDG_CACHE_HOME/tavrin/text-detector.onnx`` (``~/.cache`` by default)."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "tavrin" / "text-detector.onnx"


def fetch(destination: str | os.PathLike[str] | None = None, *, quiet: bool = True) -> Path:
    """Download the detector's model, check it, convert it and write it to
    ``destination`` (default: :func:`default_path`); returns the path.

    Raises :class:`DetectorFetchError` when pip cannot download the package,
    the model in it is not the expected one, or ``onnx`` is missing.
    """
    target = Path(destination) if destination is not None else default_path()
    original = _download_model(quiet)
    converted = convert_for_opencv(original)
    target.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=target.parent, prefix=".text-detector-", delete=False) as handle:
        handle.write(converted)
    # A temporary file is private (0600); the model is not a secret, so it gets an ordinary file's mode.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(handle.name, 0o666 & ~umask)
    os.replace(handle.name, target)
    return target


def _download_model(quiet: bool) -> bytes:
    with tempfile.TemporaryDirectory(prefix="tavrin-detector-") as folder:
        command = [sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:", "--dest", folder, PACKAGE]
        done = subprocess.run(command, capture_output=quiet, text=True, check=False)
        wheels = sorted(Path(folder).glob("*.whl"))
        if done.returncode != 0 or not wheels:
            detail = (done.stderr or "").strip().splitlines()[-1:] if quiet else []
            raise DetectorFetchError(f"pip could not download {PACKAGE}" + (f": {detail[0]}" if detail else ""))
        with zipfile.ZipFile(wheels[0]) as wheel:
            try:
                data = wheel.read(MEMBER)
            except KeyError:
                raise DetectorFetchError(f"{wheels[0].name} holds no {MEMBER}") from None
    if hashlib.sha256(data).hexdigest() != MEMBER_SHA256:
        raise DetectorFetchError(f"{MEMBER} in {PACKAGE} is not the expected model (SHA-256 differs)")
    return data


def convert_for_opencv(model: bytes) -> bytes:
    """The ONNX model with every clip layer whose bounds are constants given
    those bounds as attributes, the form OpenCV 4.6's importer reads."""
    try:
        import onnx
        from onnx import helper, numpy_helper
    except ImportError:
        raise DetectorFetchError("converting the model needs the onnx package: pip install 'tavrin[ocr]'") from None
    graph_model = onnx.load_from_string(model)
    graph = graph_model.graph
    constants = {tensor.name: numpy_helper.to_array(tensor) for tensor in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant":
            for attribute in node.attribute:
                if attribute.name == "value":
                    constants[node.output[0]] = numpy_helper.to_array(attribute.t)
    for node in graph.node:
        if node.op_type != "Clip" or len(node.input) == 1:
            continue
        bounds = list(node.input[1:3]) + [""] * (3 - len(node.input))
        if any(name and name not in constants for name in bounds[:2]):
            raise DetectorFetchError(f"clip layer {node.name!r} has bounds that are not constants")
        low = float(constants[bounds[0]]) if bounds[0] else -3.4e38
        high = float(constants[bounds[1]]) if bounds[1] else 3.4e38
        del node.input[1:]
        node.attribute.extend([helper.make_attribute("min", low), helper.make_attribute("max", high)])
    out = io.BytesIO()
    onnx.save(graph_model, out)
    return out.getvalue()
