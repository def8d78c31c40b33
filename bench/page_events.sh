#!/usr/bin/env bash
# How soon the page shows a phone plugged in, trusting and unplugged, and a service
# killed, and how often an idle page with its event stream up asks for the status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
QORL_BUILD=$build node bench/page_events.mjs
