#!/usr/bin/env bash
# Builds the extension for each CPython the package supports (3.10 to 3.13)
# that this machine has, other than the one `make test` already uses, and
# runs the Python suite against each build. Each interpreter gets a virtual
# environment (kept in VENV_ROOT between runs) with the test dependencies.
# Usage: tests/other_pythons.sh <default python> <build root> [pytest args...]
set -euo pipefail
default_python=$1
build_root=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
venv_root=${VENV_ROOT:-$HOME/.cache/vesk-backend-venvs}
default_version=$("$default_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

find_python() {
    local v=$1 candidate
    if candidate=$(command -v "python$v") && "$candidate" -c pass 2>/dev/null; then
        echo "$candidate"
        return
    fi
    # pyenv keeps versions that are not on PATH under its root.
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in $(ls -d "$root"/versions/"$v".*/bin/"python$v" 2>/dev/null | sort -V -r); do
        if "$candidate" -c pass 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
}

tested=()
for v in 3.10 3.11 3.12 3.13; do
    [ "$v" = "$default_version" ] && continue
    python=$(find_python "$v")
    if [ -z "$python" ]; then
        echo "Python $v: not on this machine, skipped"
        continue
    fi
    venv=$venv_root/$v
    if ! "$venv/bin/python" -c "import numpy, scipy, sklearn, pytest, hypothesis" 2>/dev/null; then
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade pip
        "$venv/bin/python" -m pip install -q numpy scipy scikit-learn pytest hypothesis
    fi
    build=$build_root/py$v
    # shellcheck disable=SC2086 # CMAKE_ARGS holds several words
    cmake -S "$here" -B "$build" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" ${CMAKE_ARGS:-} >/dev/null
    cmake --build "$build" -j "${JOBS:-$(nproc)}"
    echo "Python $v ($python):"
    (cd "$here/tests/python" && PYTHONPATH="$build" "$venv/bin/python" -m pytest -q -p no:cacheprovider . "$@")
    tested+=("$v")
done
echo "Python suite also passed on: ${tested[*]:-none}"
