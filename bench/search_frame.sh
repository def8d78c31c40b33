#!/usr/bin/env bash
# The page's place list: time from the search's answer to the frame that shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
QORL_BUILD=$build node bench/search_frame.mjs
