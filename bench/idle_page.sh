#!/usr/bin/env bash
# CPU seconds per minute of an idle open page, visible and hidden (about two minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
QORL_BUILD=$build node bench/idle_page.mjs
