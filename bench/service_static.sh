#!/usr/bin/env bash
# Static `/` throughput on loopback: the service against nginx serving the same
# file, measured with wrk in the same run (2 threads, 32 connections, 10 s each).
set -euo pipefail
source "$(dirname "$0")/service_common.sh"
start_service
static="$build/share/qorl/static"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$state/nginx"
cat >"$state/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $state/nginx;
  proxy_temp_path $state/nginx;
  fastcgi_temp_path $state/nginx;
  uwsgi_temp_path $state/nginx;
  scgi_temp_path $state/nginx;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $static;
    index index.html;
  }
}
CONF
nginx -c "$state/nginx/nginx.conf" -e "$state/nginx/error.log" &
pids+=($!)
for _ in $(seq 200); do curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.02; done
cmp <(curl -fs "http://127.0.0.1:$port/") <(curl -fs "http://127.0.0.1:$nginx_port/")

rate() { wrk -t2 -c32 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$port/")
theirs=$(rate "http://127.0.0.1:$nginx_port/")
python3 -c "o, n = $ours, $theirs; print(f'service {o:.0f} req/s, nginx {n:.0f} req/s, ratio {o/n:.2f} (target >= 0.80)')"
