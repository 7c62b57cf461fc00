# Sourced by the other scripts: finds CPython 3.12, makes the project's venv
# and installs the system packages the native build and tests need.
# Safe to source repeatedly; every step is skipped when already done.
set -euo pipefail

TAVRIN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAVRIN_VENV="${TAVRIN_VENV:-$TAVRIN_ROOT/.venv}"
# Build trees live here; set TAVRIN_BUILD_ROOT to keep parallel checkouts apart.
TAVRIN_BUILD_ROOT="${TAVRIN_BUILD_ROOT:-$TAVRIN_ROOT/build}"
export TAVRIN_ROOT TAVRIN_VENV TAVRIN_BUILD_ROOT

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# A candidate counts only if it really runs as CPython 3.12 (a pyenv shim on
# PATH may exist and still fail when 3.12 is not pyenv's selected version).
is_python312() {
  [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

find_python312() {
  local candidate
  local candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=($(ls -d "$(pyenv root)"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -rV))
  fi
  candidates+=($(ls -d "$HOME"/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null | sort -rV))
  candidates+=("$(command -v python3.12 || true)" /usr/bin/python3.12 /usr/local/bin/python3.12)
  for candidate in "${candidates[@]}"; do
    if is_python312 "$candidate"; then echo "$candidate"; return 0; fi
  done
  return 1
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

ensure_system_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    # One apt at a time: parallel checkouts (or a second script) may install at once.
    as_root flock /tmp/tavrin-apt.lock apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root flock /tmp/tavrin-apt.lock apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Tesseract for text in images (found by CMake through pkg-config), its
# English and Arabic models, and the fonts the tests render words with.
OCR_PACKAGES=(pkg-config libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr-ara fonts-dejavu-core fonts-noto-core
  libopencv-dnn-dev libopencv-imgproc-dev)

ensure_venv() {
  if ! is_python312 "$TAVRIN_VENV/bin/python"; then
    local py
    py=$(find_python312) || { echo "CPython 3.12 not found (looked on PATH and in pyenv's versions)" >&2; exit 1; }
    log "creating venv with $py"
    rm -rf "$TAVRIN_VENV"
    "$py" -m venv "$TAVRIN_VENV"
  fi
  export PATH="$TAVRIN_VENV/bin:$PATH"
  export VIRTUAL_ENV="$TAVRIN_VENV"
}

# Installs the Python packages named, quietly, once per venv and list.
ensure_pip() {
  local stamp="$TAVRIN_VENV/.stamp-$(printf '%s ' "$@" | md5sum | cut -c1-12)"
  if [ ! -f "$stamp" ]; then
    log "pip install $*"
    python -m pip install -q "$@"
    touch "$stamp"
  fi
}

# Builds and installs the package (module + pure-Python part) into the venv.
# The build tree is kept between runs so that rebuilds are incremental.
install_tavrin() {
  ensure_pip 'scikit-build-core>=0.10' 'pybind11>=3.0,<4' ninja
  log "building and installing tavrin"
  python -m pip install -q --no-build-isolation \
    -C build-dir="$TAVRIN_BUILD_ROOT/wheel" "$TAVRIN_ROOT"
}
