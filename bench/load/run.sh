#!/usr/bin/env bash
# Load benchmark of the proxy, measured as ratios to nginx relaying one hop to the same fixed peers.
#
#   bench/load/run.sh                 build the Release binary, then run every case
#   bench/load/run.sh --nginx-only    only the peers and nginx's own relay (no proxy needed)
#   bench/load/run.sh --keep          keep the run folder (configs, logs, h2load request logs)
#
# Environment (defaults in brackets):
#   TARNWICK_BIN          proxy binary to run; when unset, scripts/setup.sh build makes
#                         build/release/tarnwick first
#   BENCH_SECONDS         measured seconds per load run [10]
#   BENCH_CONNECTIONS     connections of wrk and h2load (one request in flight on each) [64]
#   BENCH_THREADS         threads of wrk and h2load [4]
#   BENCH_CASES           which of "local forward stream" to run [all three]
#   BENCH_STREAM_BYTES    size of the remote event stream [65536]
#   BENCH_TTFB_ROUNDS     requests of the first-chunk latency loop, per side [500]
#   BENCH_PEER_WORKERS    nginx worker processes serving the fixed peers [auto]
#   BENCH_RELAY_WORKERS   nginx worker processes of the relay [nproc, the proxy's thread count]
#
# Everything listens on 127.0.0.1 on ports picked at run time; every process started here is
# stopped on exit. Figures go to standard output, progress to standard error. Exit status 1 when
# the proxy could not be measured (it did not start, answered wrongly or died); missed targets are
# reported, not failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
data=$here/data

seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
cases=${BENCH_CASES:-local forward stream}
stream_bytes=${BENCH_STREAM_BYTES:-65536}
ttfb_rounds=${BENCH_TTFB_ROUNDS:-500}
peer_workers=${BENCH_PEER_WORKERS:-auto}
relay_workers=${BENCH_RELAY_WORKERS:-$(nproc)}

nginx_only=0
keep=0
for arg in "$@"; do
  case $arg in
    --nginx-only) nginx_only=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

say() { printf '%s\n' "$*" >&2; }
die() { say "run.sh: $*"; exit 1; }

for tool in nginx wrk h2load curl ss awk sort timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

# ---------------------------------------------------------------------------------------------
# Processes and clean-up

dir=$(mktemp -d /tmp/tarnwick-load.XXXXXX)
# nginx workers run as an unprivileged user when started as root: they must read the reply files.
chmod 755 "$dir"
started=()  # pids of everything started here (nginx masters and their workers, proxies)
died=()     # "case status" of proxies that stopped serving under load

stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  # A proxy that died leaves its log behind for the post-mortem.
  if ((keep || ${#died[@]})); then say "run folder kept: $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

used_ports=()
# Ports below the ephemeral range, so that the thousands of loopback connections of a run can never
# hold a port that a listener is about to take.
pick_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((20000 + RANDOM % 12000))
    [[ " ${used_ports[*]} " == *" $p "* ]] && continue
    if [[ -z $(ss -Htan "sport = :$p") ]]; then
      used_ports+=("$p")
      port=$p
      return 0
    fi
  done
  die "no free port found"
}

# Waits until something answers HTTP at $1, for at most 10 seconds; fails when $2 (a pid) dies.
wait_http() {
  local url=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  return 1
}

fill() {  # fill TEMPLATE OUT KEY=VALUE...
  local template=$1 out=$2 kv script=()
  shift 2
  for kv in "$@"; do script+=(-e "s|@${kv%%=*}@|${kv#*=}|g"); done
  sed "${script[@]}" "$template" >"$out"
  ! grep -q '@[A-Z_]*@' "$out" || die "unfilled value in $out"
}

start_nginx() {  # start_nginx NAME CONF PROBE_URL
  local name=$1 conf=$2 url=$3 pid
  nginx -p "$dir" -c "$conf" -e "$dir/$name.error.log" -g 'daemon off;' </dev/null \
    >"$dir/$name.out" 2>&1 &
  pid=$!
  started+=("$pid")
  wait_http "$url" "$pid" || { cat "$dir/$name.out" "$dir/$name.error.log" >&2 || true; die "$name did not start"; }
  local w
  nginx_workers[$name]=$(pgrep -P "$pid" | tr '\n' ' ')
  for w in ${nginx_workers[$name]}; do started+=("$w"); done
}
declare -A nginx_workers

# CPU time, in clock ticks, that the given processes (all their threads) have used so far.
cpu_ticks() {
  local pid total=0 fields
  for pid in "$@"; do
    # utime and stime are fields 14 and 15; the command name (field 2) holds no spaces here.
    read -r -a fields <"/proc/$pid/stat" || continue
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

# Context switches, voluntary and not, of all threads of the given processes so far.
ctx_switches() {
  local pid
  for pid in "$@"; do cat "/proc/$pid/task/"*/status 2>/dev/null; done |
    awk '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" {n += $2}
      END {print n + 0}'
}

# ---------------------------------------------------------------------------------------------
# Peers and relay

mkdir -p "$dir/www/local-model" "$dir/www/remote-json/chat" "$dir/www/remote-stream/chat"
cp "$data/verdict-local.json" "$dir/www/local-model/verdict-local"
cp "$data/verdict-remote.json" "$dir/www/local-model/verdict-remote"
cp "$data/remote-reply.json" "$dir/www/remote-json/chat/completions"

# A chat completion chunk stream ending in the done marker, about BENCH_STREAM_BYTES long.
awk -v target="$stream_bytes" 'BEGIN {
  done = "data: [DONE]\n\n"; total = 0
  for (i = 0; ; i++) {
    event = sprintf("data: {\"id\":\"chatcmpl-remote-bench\",\"object\":\"chat.completion.chunk\",\"created\":1765800000,\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token%06d \"},\"finish_reason\":null}]}\n\n", i)
    if (i > 0 && total + length(event) + length(done) > target) break
    printf "%s", event; total += length(event)
  }
  printf "%s", done
}' >"$dir/www/remote-stream/chat/completions"
stream_size=$(wc -c <"$dir/www/remote-stream/chat/completions")

pick_port; peer_port=$port
pick_port; relay_h1=$port
pick_port; relay_h2=$port
fill "$here/peers.conf.in" "$dir/peers.conf" DIR="$dir" PORT="$peer_port" WORKERS="$peer_workers"
fill "$here/relay.conf.in" "$dir/relay.conf" DIR="$dir" PEER_PORT="$peer_port" \
  H1_PORT="$relay_h1" H2_PORT="$relay_h2" WORKERS="$relay_workers"
say "peers on 127.0.0.1:$peer_port, nginx relay on :$relay_h1 (HTTP/1.1) and :$relay_h2 (HTTP/2)"
start_nginx peers "$dir/peers.conf" "http://127.0.0.1:$peer_port/"
start_nginx relay "$dir/relay.conf" "http://127.0.0.1:$relay_h1/"

peer=http://127.0.0.1:$peer_port

# post URL BODY_FILE OUT_PREFIX [curl options]: writes OUT.status, OUT.headers, OUT.body
post() {
  local url=$1 body=$2 out=$3
  shift 3
  curl -s --max-time 10 -o "$out.body" -D "$out.headers" -w '%{http_code}' "$@" \
    -H 'content-type: application/json' --data-binary "@$body" "$url" >"$out.status" || true
}

# expect_same URL BODY EXPECTED_FILE [curl options]: the reply is 200 with exactly these bytes
expect_same() {
  local url=$1 body=$2 expected=$3 out=$dir/check
  shift 3
  post "$url" "$body" "$out" "$@"
  [[ $(cat "$out.status") == 200 ]] && cmp -s "$out.body" "$expected" && return 0
  say "  $url answered $(cat "$out.status"): $(head -c 300 "$out.body")"
  return 1
}

for p in local-model/verdict-local local-model/verdict-remote remote-json/chat/completions \
  remote-stream/chat/completions; do
  expect_same "$peer/$p" "$data/request-local.json" "$dir/www/$p" || die "peer $p is wrong"
  expect_same "http://127.0.0.1:$relay_h1/$p" "$data/request-local.json" "$dir/www/$p" ||
    die "relay of $p is wrong"
  expect_same "http://127.0.0.1:$relay_h2/$p" "$data/request-local.json" "$dir/www/$p" \
    --http2-prior-knowledge || die "HTTP/2 relay of $p is wrong"
done

# ---------------------------------------------------------------------------------------------
# Load runs: each sets r_rps, r_p50, r_p99 (microseconds), r_requests and r_bad (failed requests
# and replies of status 400 and above), or fails when the tool gave no figures.

run_wrk() {  # run_wrk URL BODY
  local url=$1 body=$2 out line
  BENCH_BODY=$body timeout 30 wrk -t"$threads" -c"$conns" -d1s -s "$here/post.lua" "$url" \
    >/dev/null 2>&1 || true
  out=$(BENCH_BODY=$body timeout $((seconds + 30)) wrk -t"$threads" -c"$conns" -d"${seconds}s" \
    --timeout 5s -s "$here/post.lua" "$url" 2>&1) || true
  line=$(grep '^WRK ' <<<"$out") || { say "$out"; return 1; }
  # One "WRK key=value ..." line: see post.lua.
  local -A f
  local kv
  for kv in ${line#WRK }; do f[${kv%%=*}]=${kv#*=}; done
  r_rps=${f[rps]}
  r_p50=${f[p50]}
  r_p99=${f[p99]}
  r_requests=${f[requests]}
  r_bad=$((f[connect] + f[read] + f[write] + f[status] + f[timeout]))
}

run_h2load() {  # run_h2load URL BODY
  local url=$1 body=$2 out log=$dir/h2load.log
  rm -f "$log"
  out=$(timeout $((seconds + 30)) h2load -c"$conns" -t"$threads" -m1 -D"$seconds" \
    --warm-up-time=1 -d "$body" -H 'content-type: application/json' --log-file="$log" \
    "$url" 2>&1) || true
  r_rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  [[ -n $r_rps ]] || { say "$out"; return 1; }
  # "requests: T total, S started, D done, K succeeded, F failed, E errored, O timeout" and
  # "status codes: N 2xx, N 3xx, N 4xx, N 5xx".
  r_requests=$(awk '/^requests:/ {print $6}' <<<"$out")
  # Failed requests include the errored ones and those with a status of 400 and above, so the
  # largest of the counts is the number of requests that went wrong.
  r_bad=$(awk 'function at_least(v) { if (v > n) n = v }
    /^requests:/ { at_least($10); at_least($12); at_least($14) }
    /^status codes:/ { at_least($7 + $9) }
    END { print n + 0 }' <<<"$out")
  read -r r_p50 r_p99 < <(awk -F'\t' '{print $3}' "$log" | sort -n | awk '
    {v[NR] = $1}
    END {
      if (NR == 0) { print "0 0"; exit }
      print v[int(NR * 0.50 + 0.999999)], v[int(NR * 0.99 + 0.999999)]
    }')
}

# first_chunk URL BODY OUT N: appends to OUT the times, in microseconds, from sending a request
# to its first reply byte, for N requests on one kept-alive connection.
first_chunk() {
  local url=$1 body=$2 out=$3 args=() i
  for ((i = 0; i < $4; i++)); do args+=(-o /dev/null "$url"); done
  timeout 60 curl -s --http1.1 -N --max-time 10 -H 'content-type: application/json' \
    --data-binary "@$body" -w '%{time_starttransfer}\n' "${args[@]}" |
    awk '{printf "%d\n", $1 * 1e6}' >>"$out"
}

# percentiles FILE: "median p90" of the numbers in FILE.
percentiles() {
  sort -n "$1" | awk '{v[NR] = $1}
    END { if (NR == 0) print "0 0"; else print v[int(NR * 0.5 + 0.999999)], v[int(NR * 0.9 + 0.999999)] }'
}

# ---------------------------------------------------------------------------------------------
# The proxy

proxy_pid=
proxy_port=
start_proxy() {  # start_proxy NAME LLM_ENDPOINT UPSTREAM_URL
  local name=$1
  pick_port; proxy_port=$port
  fill "$here/tarnwick.yaml.in" "$dir/$name.yaml" PORT="$proxy_port" LLM_ENDPOINT="$2" \
    UPSTREAM_URL="$3"
  "$bin" --config "$dir/$name.yaml" </dev/null >"$dir/$name.log" 2>&1 &
  proxy_pid=$!
  started+=("$proxy_pid")
  say "  proxy: pid $proxy_pid on 127.0.0.1:$proxy_port"
  if ! wait_http "http://127.0.0.1:$proxy_port/health" "$proxy_pid"; then
    say "  the proxy did not start; its output:"
    head -20 "$dir/$name.log" >&2
    return 1
  fi
}

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }

if ((!nginx_only)); then
  if [[ -z ${TARNWICK_BIN:-} ]]; then
    say "building the Release binary (scripts/setup.sh build)"
    "$root/scripts/setup.sh" build >&2
  fi
  bin=${TARNWICK_BIN:-$root/build/release/tarnwick}
  [[ -x $bin ]] || die "no proxy binary at $bin"
fi

# ---------------------------------------------------------------------------------------------
# Cases

results=()  # "case proto who rps p50 p99 requests bad cpu_us switches"
memory=()   # "case idle_kb idle_shared_kb peak_kb after_kb log_lines"
ttfb=()     # "who p50 p90"
broken=()   # cases whose proxy did not answer as it should

# measure CASE PROTO WHO URL BODY: one load run; also the server's CPU time per request (nginx's
# workers or the proxy; not the peers), which machine load moves much less than throughput.
# Fails when the run gave no figures.
measure() {
  local pids before switches cpu
  say "  $1 $2 $3: ${seconds}s at $conns connections"
  if [[ $3 == nginx ]]; then pids=${nginx_workers[relay]}; else pids=$proxy_pid; fi
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  # shellcheck disable=SC2086
  switches=$(ctx_switches $pids)
  if [[ $2 == h1 ]]; then
    run_wrk "$4" "$5" || return 1
  else
    run_h2load "$4" "$5" || return 1
  fi
  # shellcheck disable=SC2086
  cpu=$(awk -v t=$(($(cpu_ticks $pids) - before)) -v hz="$clk_tck" -v n="$r_requests" \
    'BEGIN {if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print 0}')
  # shellcheck disable=SC2086
  switches=$(awk -v s=$(($(ctx_switches $pids) - switches)) -v n="$r_requests" \
    'BEGIN {if (n > 0) printf "%.2f", s / n; else print 0}')
  results+=("$1 $2 $3 $r_rps $r_p50 $r_p99 $r_requests $r_bad $cpu $switches")
}

# The proxy stopped serving: say how it ended, keep its log, and leave the case.
proxy_died() {  # proxy_died CASE
  local status=0
  if kill -0 "$proxy_pid" 2>/dev/null; then
    say "  the proxy is still running but gave no figures"
  else
    wait "$proxy_pid" 2>/dev/null || status=$?
    if ((status > 128)); then
      say "  the proxy died of signal $((status - 128)) ($(kill -l $((status - 128)))); its last lines:"
    else
      say "  the proxy exited with status $status; its last lines:"
    fi
    tail -5 "$dir/$1.log" >&2
  fi
  cp "$dir/$1.log" "$dir/$1.died.log"
  died+=("$1 ${status}")
  proxy_ok=0
}

# check_proxy CASE URL BODY EXPECTED: one request over each protocol gets the reply the case
# measures (the local reply, the remote reply relayed, the stream relayed whole).
check_proxy() {
  local c=$1 url=$2 body=$3 expected=$4 out=$dir/check opt
  for opt in --http1.1 --http2-prior-knowledge; do
    post "$url" "$body" "$out" "$opt"
    if [[ $(cat "$out.status") == 200 ]]; then
      case $c in
        local) grep -q '"content":"Task handled locally by TARNWICK."' "$out.body" && continue ;;
        forward) cmp -s "$out.body" "$expected" && continue ;;
        stream)
          cmp -s "$out.body" "$expected" && grep -qi '^content-type: text/event-stream' \
            "$out.headers" && continue ;;
      esac
    fi
    say "  the proxy's reply over $opt is wrong: status $(cat "$out.status"): $(head -c 300 "$out.body")"
    return 1
  done
}

for c in $cases; do
  case $c in
    local)  # the verdict routes local-only: one hop to the local model, the proxy answers
      body=$data/request-local.json
      relay_path=local-model/verdict-local
      llm=$peer/local-model/verdict-local
      upstream=$peer/remote-json
      ;;
    forward)  # the verdict routes remote-only: the local model, then the remote service
      body=$data/request-forward.json
      relay_path=remote-json/chat/completions
      llm=$peer/local-model/verdict-remote
      upstream=$peer/remote-json
      ;;
    stream)  # "stream": true goes straight to the remote service
      body=$data/request-stream.json
      relay_path=remote-stream/chat/completions
      llm=$peer/local-model/verdict-remote
      upstream=$peer/remote-stream
      ;;
    *) die "unknown case $c (local, forward, stream)" ;;
  esac
  say "case $c"

  proxy_ok=0
  if ((!nginx_only)); then
    if start_proxy "$c" "$llm" "$upstream"; then
      idle_kb=$(status_kb "$proxy_pid" VmRSS)
      idle_shared_kb=$(awk '$1 == "Shared_Clean:" || $1 == "Shared_Dirty:" {n += $2}
        END {print n + 0}' "/proc/$proxy_pid/smaps_rollup")
      url=http://127.0.0.1:$proxy_port/v1/chat/completions
      if check_proxy "$c" "$url" "$body" "$dir/www/$relay_path"; then proxy_ok=1; fi
    fi
    if ((!proxy_ok)); then broken+=("$c"); fi
  fi

  for proto in h1 h2; do
    relay_port=$relay_h1
    if [[ $proto == h2 ]]; then relay_port=$relay_h2; fi
    measure "$c" "$proto" nginx "http://127.0.0.1:$relay_port/$relay_path" "$body" ||
      die "nginx gave no figures"
    if ((proxy_ok)); then
      measure "$c" "$proto" proxy "$url" "$body" || proxy_died "$c"
    fi
  done

  if [[ $c == stream ]]; then
    say "  first-chunk latency: $ttfb_rounds requests each"
    # Ten alternating slices, so that a busy moment of the machine falls on both sides alike.
    : >"$dir/ttfb.nginx"
    : >"$dir/ttfb.proxy"
    for ((slice = 0; slice < 10; slice++)); do
      first_chunk "http://127.0.0.1:$relay_h1/$relay_path" "$body" "$dir/ttfb.nginx" \
        $(((ttfb_rounds + 9) / 10))
      if ((proxy_ok)); then
        first_chunk "$url" "$body" "$dir/ttfb.proxy" $(((ttfb_rounds + 9) / 10))
      fi
    done
    ttfb+=("nginx $(percentiles "$dir/ttfb.nginx")")
    if ((proxy_ok)); then ttfb+=("proxy $(percentiles "$dir/ttfb.proxy")"); fi
  fi

  if [[ -n $proxy_pid ]]; then
    if ((proxy_ok)) && kill -0 "$proxy_pid" 2>/dev/null; then
      memory+=("$c $idle_kb $idle_shared_kb $(status_kb "$proxy_pid" VmHWM) $(status_kb "$proxy_pid" VmRSS) $(wc -l <"$dir/$c.log")")
    elif ((proxy_ok)); then
      say "  the proxy exited during the run; its last lines:"
      tail -5 "$dir/$c.log" >&2
      broken+=("$c")
    fi
    stop_pid "$proxy_pid"
    if [[ -s $dir/$c.log ]]; then
      say "  the proxy logged $(wc -l <"$dir/$c.log") lines at warn level; the first:"
      head -3 "$dir/$c.log" >&2
    fi
    proxy_pid=
  fi
done

# ---------------------------------------------------------------------------------------------
# Report

lookup() {  # lookup CASE PROTO WHO -> "rps p50 p99 requests bad cpu_us switches", or nothing
  local row rc rp rw rest
  for row in "${results[@]}"; do
    read -r rc rp rw rest <<<"$row"
    if [[ $rc == "$1" && $rp == "$2" && $rw == "$3" ]]; then
      echo "$rest"
      return
    fi
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
mark() { if "$@"; then echo met; else echo MISS; fi; }
local_met() { at_least "$1" 1.0 && at_least "$3" "$2"; }  # local_met RATIO P99 NGINX_P99

echo
echo "tarnwick load benchmark: $conns connections, ${seconds}s per run, $threads load threads," \
  "$(nproc) CPUs; yardstick: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') relaying one hop" \
  "with $relay_workers workers; event stream of $stream_size bytes"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine moves" \
  "the figures; the ratios and the CPU time per request much less)"
printf '%-8s %-5s %-6s %10s %8s %8s %9s %7s %9s %9s %10s %10s\n' case proto server req/s p50_us \
  p99_us stream_MB/s failed rps_ratio p99_ratio cpu_us/req ctxsw/req
targets=()
for c in $cases; do
  for proto in h1 h2; do
    n=$(lookup "$c" "$proto" nginx)
    [[ -n $n ]] || continue
    read -r n_rps _ n_p99 _ <<<"$n"
    for who in nginx proxy; do
      row=$(lookup "$c" "$proto" "$who")
      [[ -n $row ]] || continue
      read -r rps p50 p99 req bad cpu switches <<<"$row"
      mbs=-
      if [[ $c == stream ]]; then
        mbs=$(awk -v r="$rps" -v s="$stream_size" 'BEGIN {printf "%.1f", r * s / 1e6}')
      fi
      rr=-
      pr=-
      if [[ $who == proxy ]]; then
        rr=$(ratio "$rps" "$n_rps")
        pr=$(ratio "$p99" "$n_p99")
      fi
      printf '%-8s %-5s %-6s %10.0f %8d %8d %9s %7d %9s %9s %10s %10s\n' "$c" "$proto" "$who" \
        "$rps" "$p50" "$p99" "$mbs" "$bad" "$rr" "$pr" "$cpu" "$switches"
      if ((bad > 0)); then targets+=("MISS  $c $proto $who: $bad of $req requests failed"); fi
      [[ $who == proxy ]] || continue
      case $c in
        local)
          v=$(mark local_met "$rr" "$p99" "$n_p99")
          targets+=("$v  local $proto: ${rr}x nginx's throughput (target >= 1.0x), p99 $p99 us vs $n_p99 us (target: no worse)")
          ;;
        forward)
          v=$(mark at_least "$rr" 0.6)
          targets+=("$v  forward $proto: ${rr}x nginx's one-hop throughput (target >= 0.6x)")
          ;;
        stream)
          v=$(mark at_least "$rr" 1.0)
          targets+=("$v  stream $proto: ${rr}x nginx's relayed bytes/s (target >= 1.0x, aim 3x)")
          ;;
      esac
    done
  done
done

if ((${#ttfb[@]})); then
  echo
  echo "stream, time to the first reply byte (curl, one kept-alive HTTP/1.1 connection, $ttfb_rounds requests):"
  for row in "${ttfb[@]}"; do
    read -r who t50 t90 <<<"$row"
    printf '  %-6s median %6d us   p90 %6d us\n' "$who" "$t50" "$t90"
  done
  if ((${#ttfb[@]} == 2)); then
    read -r _ n50 _ <<<"${ttfb[0]}"
    read -r _ p50 _ <<<"${ttfb[1]}"
    v=$(mark test $((p50 - n50)) -le 100)
    targets+=("$v  first chunk: median $p50 us vs nginx $n50 us, $((p50 - n50)) us more (target: within 100 us)")
  fi
fi

if ((${#memory[@]})); then
  echo
  echo "proxy memory (one fresh process per case):"
  for row in "${memory[@]}"; do
    read -r c idle shared peak after lines <<<"$row"
    printf '  %-8s idle RSS %5s MB (%s MB of it pages shared with other processes)   peak RSS (VmHWM) %5s MB   RSS after the load %5s MB\n' \
      "$c" "$(mb "$idle")" "$(mb "$shared")" "$(mb "$peak")" "$(mb "$after")"
    targets+=("$(mark test "$idle" -le 10240)  $c: idle RSS $(mb "$idle") MB (target <= 10 MB)")
    targets+=("$(mark test "$peak" -le 65536)  $c: peak RSS $(mb "$peak") MB (target <= 64 MB)")
    if ((lines > 0)); then targets+=("MISS  $c: the proxy logged $lines warning lines"); fi
  done
fi

for c in "${broken[@]}"; do targets+=("MISS  $c: the proxy did not answer as it should; not measured"); done
for row in "${died[@]}"; do
  read -r c status <<<"$row"
  targets+=("MISS  $c: the proxy stopped serving under load (exit status $status); the runs after it are missing")
done

if ((${#targets[@]})); then
  echo
  echo "targets:"
  printf '  %s\n' "${targets[@]}"
fi

# Missed targets are figures, not failures; a proxy that could not be measured is one.
((${#broken[@]} + ${#died[@]} == 0))
