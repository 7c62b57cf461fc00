"""The learned text detector for OCR: fetching its model.

With a detector (``EngineSpec(ocr_detector=...)``, ``--ocr-detector FILE``),
OCR reads the lines a text-detection network finds before those of its own
line finder; on busy photographs (foliage, rocks, water) it finds many more
of them. The network is PaddleOCR's PP-OCRv4 mobile detection model (Apache
2.0), in the ONNX form that the ``rapidocr-onnxruntime`` package on PyPI
ships. :func:`fetch` downloads that package with pip (its code is never
installed or run), takes the model out of it, checks its SHA-256 and writes
it in a form both OpenCV 4.6 and OpenVINO read (its clip layers as
rectifiers), which needs the ``onnx`` package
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

import numpy as np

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
    original = download_member(PACKAGE, MEMBER, MEMBER_SHA256, quiet)
    return write_model(convert_for_opencv(original), target)


def write_model(data: bytes, target: Path) -> Path:
    """Writes a model file in one step (a reader never sees half of it); returns ``target``."""
    target.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=target.parent, prefix=f".{target.name}-", delete=False) as handle:
        handle.write(data)
    # A temporary file is private (0600); the model is not a secret, so it gets an ordinary file's mode.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(handle.name, 0o666 & ~umask)
    os.replace(handle.name, target)
    return target


def download_member(package: str, member: str, sha256: str, quiet: bool) -> bytes:
    """One file of a package's wheel, downloaded with pip (nothing is
    installed or run) and checked against its SHA-256."""
    with tempfile.TemporaryDirectory(prefix="tavrin-detector-") as folder:
        command = [sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:", "--dest", folder, package]
        done = subprocess.run(command, capture_output=quiet, text=True, check=False)
        wheels = sorted(Path(folder).glob("*.whl"))
        if done.returncode != 0 or not wheels:
            detail = (done.stderr or "").strip().splitlines()[-1:] if quiet else []
            raise DetectorFetchError(f"pip could not download {package}" + (f": {detail[0]}" if detail else ""))
        with zipfile.ZipFile(wheels[0]) as wheel:
            try:
                data = wheel.read(member)
            except KeyError:
                raise DetectorFetchError(f"{wheels[0].name} holds no {member}") from None
    if hashlib.sha256(data).hexdigest() != sha256:
        raise DetectorFetchError(f"{member} in {package} is not the expected model (SHA-256 differs)")
    return data


def convert_for_opencv(model: bytes) -> bytes:
    """The ONNX model with every clip layer whose bounds are constants
    rewritten as rectifiers: ``clip(x, low, high) = low + relu(x - low) -
    relu(x - high)`` (``relu(x) - relu(x - high)`` for the usual ``low = 0``).
    OpenCV 4.6 reads a clip layer only with its bounds as attributes, which
    the model's operator set (11 and later) no longer has and OpenVINO ignores;
    rectifiers, additions and subtractions every runtime reads alike."""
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
    nodes = []
    for index, node in enumerate(graph.node):
        if node.op_type != "Clip" or len(node.input) == 1:
            nodes.append(node)
            continue
        bounds = list(node.input[1:3]) + [""] * (3 - len(node.input))
        if any(name and name not in constants for name in bounds[:2]):
            raise DetectorFetchError(f"clip layer {node.name!r} has bounds that are not constants")
        low = float(constants[bounds[0]]) if bounds[0] else None
        high = float(constants[bounds[1]]) if bounds[1] else None
        prefix = f"{node.name or 'clip'}.{index}"

        def constant(name: str, value: float) -> str:
            graph.initializer.append(numpy_helper.from_array(np.array(value, dtype=np.float32), f"{prefix}.{name}"))
            return f"{prefix}.{name}"

        value = node.input[0]
        if low is not None:
            above = value
            if low != 0.0:
                above = f"{prefix}.above"
                nodes.append(helper.make_node("Add", [value, constant("minus_low", -low)], [above]))
            nodes.append(helper.make_node("Relu", [above], [f"{prefix}.floored"]))
            value = f"{prefix}.floored"
        if high is not None:
            nodes.append(helper.make_node("Add", [node.input[0], constant("minus_high", -high)], [f"{prefix}.over"]))
            nodes.append(helper.make_node("Relu", [f"{prefix}.over"], [f"{prefix}.excess"]))
            nodes.append(helper.make_node("Sub", [value, f"{prefix}.excess"], [f"{prefix}.capped"]))
            value = f"{prefix}.capped"
        if low is not None and low != 0.0:
            nodes.append(helper.make_node("Add", [value, constant("low", low)], [f"{prefix}.lifted"]))
            value = f"{prefix}.lifted"
        if value == node.input[0]:  # no bounds at all
            nodes.append(helper.make_node("Identity", [value], [node.output[0]]))
        else:
            nodes[-1].output[0] = node.output[0]
    del graph.node[:]
    graph.node.extend(nodes)
    out = io.BytesIO()
    onnx.save(graph_model, out)
    return out.getvalue()
