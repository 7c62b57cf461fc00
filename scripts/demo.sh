#!/usr/bin/env bash
# Main job: set everything up, build, and moderate the bundled sample content.
source "$(dirname "$0")/env.sh"
ensure_system_packages build-essential
ensure_system_packages "${OCR_PACKAGES[@]}"
ensure_venv
install_tavrin
cd "$TAVRIN_ROOT"
# The samples are meant to contain flagged items, so the scanner's "something
# was flagged" status (1) is this job's success; read errors (2) still fail it.
status=0
python -m tavrin scan --keywords examples/keywords.txt --model examples/demo_model.tvm examples/ "$@" || status=$?
if [ "$status" -eq 1 ]; then status=0; fi
exit "$status"
