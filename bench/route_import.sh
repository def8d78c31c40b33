#!/usr/bin/env bash
# The page's Route card: a 10,000-point GPX file from chosen to drawn on the map.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
QORL_BUILD=$build node bench/route_import.mjs
