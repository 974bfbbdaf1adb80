#!/bin/sh
# Set up llm-compressor in its own virtual environment, bench/peer/.venv (never the project's .venv).
set -e
here=$(cd "$(dirname "$0")" && pwd)
venv="$here/.venv"
stamp="$venv/.deps-installed"
if [ ! -f "$stamp" ] || [ "$here/requirements.txt" -nt "$stamp" ]; then
    "${PYTHON:-python3}" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet -r "$here/requirements.txt"
    touch "$stamp"
fi
