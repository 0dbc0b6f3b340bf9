#!/usr/bin/env bash
# The main job: installs what is needed, builds the programs and runs the
# control tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" vivevezazo rezaradi
"$root/build/cmd/vivevezazo/vivevezazo" --version
"$root/build/cmd/vivevezazo/vivevezazo" --help
"$root/build/cmd/rezaradi/rezaradi" --version
