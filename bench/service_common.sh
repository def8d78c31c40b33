# What the service benches share (sourced): a state directory for the simulated
# phone, the service on a free port, and cleanup of everything started here.
build=$(cd "${1:-build}" && pwd)
state=$(mktemp -d)
chmod 700 "$state"
export QORL_DEVSIM_DIR="$state"
export PATH="$build/devsim/bin:$PATH"
export USBMUXD_SOCKET_ADDRESS="UNIX:$state/no-usbmuxd"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -f "$state/tunneld.pid" ]]; then kill "$(cat "$state/tunneld.pid")" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT

# Starts the service; sets $port and $service_pid.
start_service() {
  "$build/bin/service_fixture" >"$state/port" &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 200); do [[ -s "$state/port" ]] && break; sleep 0.02; done
  port=$(head -n1 "$state/port")
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
