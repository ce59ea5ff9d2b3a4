#!/usr/bin/env bash
# Soak run (not part of CI): the Release binary between two nginx peers (a local model that
# answers 404, so every verdict comes from the keyword classifier, and a remote service with a
# fixed JSON reply and event stream), driven with mixed requests over HTTP/1.1 and HTTP/2.
#   scripts/soak.sh [TOTAL] [IN_FLIGHT]      defaults: 200000 requests, 64 in flight
# Reports the replies that were not the expected ones (must be 0), the proxy's RSS at the start,
# middle and end, and its open descriptors before and after. Everything listens on 127.0.0.1.
# It ends by waiting out the idle time (idle pooled connections to the peers close after 90 s)
# and fails unless the proxy is back near where it started:
#   SOAK_IDLE_WAIT   seconds to wait after the run                       default 100
#   SOAK_FD_SLACK    sockets allowed beyond those open at the start      default 8
# (Sockets, not all descriptors: each worker makes its event loop's three descriptors when it
# first serves, which is no leak.)
#   SOAK_RSS_SLACK   KiB of RSS allowed beyond the RSS at the start      default 32768
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-200000}
in_flight=${2:-64}
idle_wait=${SOAK_IDLE_WAIT:-100}
fd_slack=${SOAK_FD_SLACK:-8}
rss_slack=${SOAK_RSS_SLACK:-32768}

scripts/setup.sh build >/dev/null
dir=$(mktemp -d /tmp/tarnwick-soak-XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/www/remote/v1/chat" "$dir/www/model"
printf '%s' '{"id":"soak-remote","object":"chat.completion","choices":[]}
data: {"delta":"a"}

data: [DONE]

' > "$dir/www/remote/v1/chat/completions"
g++ -O2 -std=c++2b scripts/soak/driver.cpp -lcurl -o "$dir/driver"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
peer_port=$(free_port)
proxy_port=$(free_port)
cat > "$dir/peers.conf" <<CONF
worker_processes 2;
pid $dir/peers.pid;
error_log $dir/peers.error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 100000000;
  # Short, so that the proxy's idle pooled connections are closed soon after the run.
  keepalive_timeout 3s;
  server {
    listen 127.0.0.1:$peer_port backlog=4096;
    root $dir/www;
    location /remote/ { default_type application/json; error_page 405 =200 \$uri; }
  }
}
CONF
cat > "$dir/tarnwick.yaml" <<CONF
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$peer_port/remote/v1"
  upstream-timeout-secs: 30
llm:
  endpoint: "http://127.0.0.1:$peer_port/model/none"
  timeout-secs: 5
logging:
  level: "off"
CONF

nginx -c "$dir/peers.conf" -p "$dir" -e "$dir/peers.error.log"
build/release/tarnwick --config "$dir/tarnwick.yaml" >"$dir/proxy.log" 2>&1 &
proxy_pid=$!
cleanup() {
  kill "$proxy_pid" 2>/dev/null || true
  [[ -f $dir/peers.pid ]] && kill "$(cat "$dir/peers.pid")" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$proxy_port/health" >/dev/null && break
  sleep 0.1
done
sockets() { ls -l /proc/$proxy_pid/fd | grep -c 'socket:' || true; }
fds_before=$(ls /proc/$proxy_pid/fd | wc -l)
sockets_before=$(sockets)
rss_kib() { awk '/VmRSS/ {print $2}' /proc/$proxy_pid/status; }
rss_before=$(rss_kib)
status=0
"$dir/driver" "http://127.0.0.1:$proxy_port" "$proxy_pid" "$total" "$in_flight" || status=$?
# Many streams on few HTTP/2 connections: local answers and the model list, multiplexed.
printf '%s' '{"model":"soak","messages":[{"role":"user","content":"who are you?"}]}' >"$dir/local.json"
h2_total=$((total / 10))
h2load -n "$h2_total" -c 4 -m 16 -d "$dir/local.json" -H 'content-type: application/json' \
  "http://127.0.0.1:$proxy_port/v1/chat/completions" >"$dir/h2load.log" 2>&1 || true
h2_ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$dir/h2load.log")
echo "soak: multiplexed HTTP/2: ${h2_ok:-0} of $h2_total local answers with 2xx"
[[ ${h2_ok:-0} == "$h2_total" ]] || { echo "soak: multiplexed run failed, see $dir/h2load.log" >&2; status=1; }
echo "soak: proxy RSS after everything $(awk '/VmRSS/ {print $2, $3}' /proc/$proxy_pid/status)"
fds_end=$(ls /proc/$proxy_pid/fd | wc -l)
# Right after the run the proxy still pools idle connections to both peers; they close once
# idle for longer than the pool keeps them. Nothing is sent meanwhile: a call would open new ones.
echo "soak: waiting ${idle_wait}s of idle time"
sleep "$idle_wait"
fds_after=$(ls /proc/$proxy_pid/fd | wc -l)
sockets_after=$(sockets)
rss_after=$(rss_kib)
peer_connections=$(ss -Htn state established "( dport = :$peer_port )" 2>/dev/null | wc -l)
client_connections=$(ss -Htn state established "( sport = :$proxy_port )" 2>/dev/null | wc -l)
echo "soak: proxy open descriptors before $fds_before, at the end of the run $fds_end," \
  "after ${idle_wait}s idle $fds_after ($peer_connections peer connections," \
  "$client_connections client connections); sockets before $sockets_before, after" \
  "$sockets_after; bound: $sockets_before + $fd_slack"
echo "soak: proxy RSS before ${rss_before} kB, after ${idle_wait}s idle ${rss_after} kB;" \
  "bound: ${rss_before} + ${rss_slack} kB"
if ((sockets_after > sockets_before + fd_slack)); then
  echo "soak: sockets not back within $fd_slack of the start:" >&2
  ls -l /proc/$proxy_pid/fd | awk 'NR > 1 {print $NF}' | sed 's/[0-9]\+/N/g' | sort | uniq -c >&2
  status=1
fi
if ((rss_after > rss_before + rss_slack)); then
  echo "soak: RSS not back within $rss_slack kB of the start" >&2
  status=1
fi
kill -0 "$proxy_pid" 2>/dev/null || { echo "soak: the proxy died" >&2; status=1; }
exit $status
