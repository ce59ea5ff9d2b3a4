#!/usr/bin/env bash
# Load benchmark of the proxy against nginx, on this machine, all on 127.0.0.1.
#
#   bench/load.sh [seconds]        (default 10 seconds per measurement)
#
# nginx plays the local model and the remote service with fixed replies, and is also measured
# relaying one hop itself (proxy_pass with upstream keep-alive; buffering off for the stream) to
# the same fixed replies. Each figure of the proxy is printed next to nginx's, as a ratio, so
# machine noise cancels out. Three cases, 64 connections each, over HTTP/1.1 (wrk) and HTTP/2
# (h2load, prior knowledge):
#   local     a chat request the local model classifies as SHELL: the proxy answers it itself
#             (one hop, to the local model)
#   forward   a chat request classified ARCHITECTURE: forwarded to the remote service (two hops)
#   stream    a streaming chat request: the remote event stream relayed (one hop, 1 MiB body)
# Printed: requests per second, p50/p99 latency, relayed MiB/s and time to first byte for the
# stream, and the proxy's idle and peak resident memory.
#
# Needs nginx, wrk and h2load (scripts/setup.sh installs them) and builds the Release binary.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=64
threads=4

for tool in nginx wrk h2load; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 2; }
done
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build/release --target tarnwick >/dev/null
bin=$PWD/build/release/tarnwick

dir=$(mktemp -d /tmp/tarnwick-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -f $dir/nginx.pid ]] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Ports: fixed replies, nginx's own relay, and the two proxy instances.
p_fixed=18601 p_relay=18602 p_relay_h2=18603 p_local=18611 p_forward=18612

verdict() {
  printf '{"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,'
  printf '"message":{"role":"assistant","content":"{\\"intent\\":\\"%s\\",\\"confidence\\":0.95}"},' "$1"
  printf '"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}'
}
verdict SHELL >"$dir/shell.json"
verdict ARCHITECTURE >"$dir/architecture.json"
printf '{"id":"r","object":"chat.completion","created":1,"model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}' >"$dir/remote.json"
# 1 MiB of events.
python3 - "$dir/events.txt" <<'EOF'
import sys
line = 'data: {"choices":[{"delta":{"content":"%s"}}]}\n\n' % ('x' * 200)
with open(sys.argv[1], 'w') as f:
    n = 0
    while n < 1 << 20:
        f.write(line); n += len(line)
    f.write('data: [DONE]\n\n')
EOF

cat >"$dir/nginx.conf" <<EOF
worker_processes $threads;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fcgi; uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  upstream fixed { server 127.0.0.1:$p_fixed; keepalive 128; }
  # Fixed replies. POST to a static file is turned into GET by the 405 redirect.
  server {
    listen 127.0.0.1:$p_fixed;
    root $dir;
    default_type application/json;
    error_page 405 =200 \$uri;
    location = /shell/v1/chat/completions { try_files /shell.json =404; }
    location = /architecture/v1/chat/completions { try_files /architecture.json =404; }
    location = /remote/chat/completions { try_files /remote.json =404; }
    location = /stream/chat/completions { default_type text/event-stream; try_files /events.txt =404; }
  }
  # nginx relaying one hop to the same replies.
  server {
    listen 127.0.0.1:$p_relay;
    listen 127.0.0.1:$p_relay_h2 http2;
    location / {
      proxy_pass http://fixed;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location /stream/ {
      proxy_pass http://fixed;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
mkdir -p "$dir"/{body,proxy,fcgi,uwsgi,scgi}
nginx -c "$dir/nginx.conf" -p "$dir"

start_proxy() {  # port, local-model route, remote route
  cat >"$dir/proxy-$1.yaml" <<EOF
server:
  bind: "127.0.0.1:$1"
  upstream-url: "http://127.0.0.1:$p_fixed/$3"
llm:
  endpoint: "http://127.0.0.1:$p_fixed/$2/v1/chat/completions"
logging:
  level: "warn"
EOF
  "$bin" --config "$dir/proxy-$1.yaml" >"$dir/proxy-$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$1/health" && return 0
    sleep 0.1
  done
  echo "bench: the proxy on port $1 did not start" >&2
  cat "$dir/proxy-$1.log" >&2
  exit 1
}
start_proxy $p_local shell remote
start_proxy $p_forward architecture remote
local_pid=${pids[0]} forward_pid=${pids[1]}
rss() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
idle_rss_kb=$(rss "$local_pid" VmRSS)

chat='{"model":"gpt","messages":[{"role":"user","content":"list the files in src"}]}'
stream_chat='{"model":"gpt","messages":[{"role":"user","content":"hello"}],"stream":true}'
printf '%s' "$chat" >"$dir/chat.json"
printf '%s' "$stream_chat" >"$dir/stream.json"
cat >"$dir/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$dir/chat.json"); wrk.body = f:read("*a"); f:close()
EOF
sed "s/chat.json/stream.json/" "$dir/post.lua" >"$dir/post-stream.lua"

# wrk: prints "rps p50_ms p99_ms MiB/s".
run_wrk() {  # url lua
  wrk -t$threads -c$conns -d"${secs}s" --latency -s "$2" "$1" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    function mib(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 } $1 == "Transfer/sec:" { rate = mib($2) }
    END { printf "%.0f %.3f %.3f %.1f\n", rps, p50, p99, rate }'
}
# h2load: prints "rps p50_ms p99_ms MiB/s ttfb_mean_ms".
run_h2load() {  # url body-file
  local log=$dir/h2load.log
  h2load -c$conns -t$threads -m 1 -D "$secs" -d "$2" -H 'content-type: application/json' \
    --log-file="$log" "$1" 2>/dev/null >"$dir/h2load.out"
  local rps rate ttfb
  rps=$(awk '/^finished in/ {print $4}' "$dir/h2load.out")
  rate=$(awk '/^traffic:/ {v=$2; if (v ~ /GB$/) v*=1024; else if (v ~ /KB$/) v/=1024; else if (v ~ /MB$/) v+=0; else v/=1048576; print v}' "$dir/h2load.out")
  ttfb=$(awk '/^time to 1st byte:/ {v=$7; if (v ~ /us$/) v/=1000; else if (v ~ /ms$/) v+=0; else v*=1000; print v}' "$dir/h2load.out")
  read -r p50 p99 < <(cut -f3 "$log" | sort -n | awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[int(NR*0.5)]/1000, a[int(NR*0.99)]/1000}')
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v m="$rate" -v t="$ttfb" -v s="$secs" \
    'BEGIN { printf "%.0f %.3f %.3f %.1f %.3f\n", r, a, b, m / s, t }'
}

printf '\n%-22s %10s %9s %9s %9s %8s\n' case rps p50_ms p99_ms MiB/s ratio
report() {  # name proxy-figures nginx-figures field-for-ratio
  read -r p_rps p_50 p_99 p_rate _ <<<"$2"
  read -r n_rps n_50 n_99 n_rate _ <<<"$3"
  local ratio
  if [[ $4 == rate ]]; then ratio=$(awk -v a="$p_rate" -v b="$n_rate" 'BEGIN{printf "%.2f", a/b}')
  else ratio=$(awk -v a="$p_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}'); fi
  printf '%-22s %10s %9s %9s %9s %8s\n' "$1 proxy" "$p_rps" "$p_50" "$p_99" "$p_rate" "${ratio}x"
  printf '%-22s %10s %9s %9s %9s\n' "$1 nginx" "$n_rps" "$n_50" "$n_99" "$n_rate"
}

relay=http://127.0.0.1:$p_relay
relay_h2=http://127.0.0.1:$p_relay_h2
report "local h1" "$(run_wrk http://127.0.0.1:$p_local/v1/chat/completions "$dir/post.lua")" \
  "$(run_wrk $relay/shell/v1/chat/completions "$dir/post.lua")" rps
report "forward h1" "$(run_wrk http://127.0.0.1:$p_forward/v1/chat/completions "$dir/post.lua")" \
  "$(run_wrk $relay/remote/chat/completions "$dir/post.lua")" rps
sed -i "s|upstream-url: .*|upstream-url: \"http://127.0.0.1:$p_fixed/stream\"|" "$dir/proxy-$p_forward.yaml"
kill "$forward_pid"; wait "$forward_pid" 2>/dev/null || true
start_proxy $p_forward architecture stream
forward_pid=${pids[-1]}
report "stream h1" "$(run_wrk http://127.0.0.1:$p_forward/v1/chat/completions "$dir/post-stream.lua")" \
  "$(run_wrk $relay/stream/chat/completions "$dir/post-stream.lua")" rate

h2_local=$(run_h2load http://127.0.0.1:$p_local/v1/chat/completions "$dir/chat.json")
report "local h2" "$h2_local" "$(run_h2load $relay_h2/shell/v1/chat/completions "$dir/chat.json")" rps
h2_stream=$(run_h2load http://127.0.0.1:$p_forward/v1/chat/completions "$dir/stream.json")
h2_stream_nginx=$(run_h2load $relay_h2/stream/chat/completions "$dir/stream.json")
report "stream h2" "$h2_stream" "$h2_stream_nginx" rate
printf 'stream h2 time to first byte (mean): proxy %s ms, nginx %s ms\n' \
  "$(cut -d' ' -f5 <<<"$h2_stream")" "$(cut -d' ' -f5 <<<"$h2_stream_nginx")"

printf '\nproxy resident memory: idle %s KiB; peak %s KiB (local), %s KiB (forward/stream)\n' \
  "$idle_rss_kb" "$(rss "$local_pid" VmHWM)" "$(rss "$forward_pid" VmHWM)"
