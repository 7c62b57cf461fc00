#!/usr/bin/env bash
# Main job: set everything up, build, and moderate the bundled sample content.
source "$(dirname "$0")/env.sh"
ensure_system_packages build-essential
ensure_venv
install_tavrin
cd "$TAVRIN_ROOT"
if [ -f examples/moderate_samples.py ] && ! python -c 'import tavrin.cli' 2>/dev/null; then
  exec python examples/moderate_samples.py
fi
exec python -m tavrin scan examples/ "$@"
