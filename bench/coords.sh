#!/usr/bin/env bash
# The page's coordinate reader: time per pasted text, in node's engine (V8, as in
# the page's Chromium and close to WebKit).
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/coords_bench.mjs
