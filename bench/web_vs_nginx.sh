#!/usr/bin/env bash
# Whole-process HTTP figures of the running daemon, beside nginx on the same machine.
#
#   bench/web_vs_nginx.sh [path/to/velmord]        (default: build/velmord)
#
# Starts `velmord -s` with the web server on a free loopback port, a private HOME
# and working folder and a web root of its own, every other setting at its
# default. Beside it runs nginx as a foreground process of the calling user
# (2 workers, keepalive_requests 32, no access log, its own prefix and
# configuration in a temporary folder, a free loopback port) serving bodies of
# exactly the length of the daemon's replies:
#   - POST /api/v1/query {"cmd":"SHOW_INFO"}  (nginx: `return 200` with a body of that length)
#   - GET /index.html                         (nginx: the same file)
#   - with GRAPH_EDGES set: GET /api/v1/graph?limit=100 over a daemon started
#     from a sealed snapshot of that many edges (written before the start by
#     bench_web_graph_bench --prepare-home; PREPARE names that program, by
#     default beside velmord in the build tree); nginx serves the daemon's own
#     reply, saved after the start, as a file
# Each pair is measured with `wrk -t2 -c8 -d10s`, daemon and nginx alternating,
# ROUNDS times (default 3); requests per second and the daemon/nginx ratio are
# printed per round and as the median. The goal is a ratio of at least 0.5.
#
# First, while the daemon's stream queue holds only its start-up lines (a
# backlog built up during the wrk runs would be measured instead of the server),
# four clients read the daemon's event stream for STREAM_SECS (default 30):
# for each edge line, arrival time minus the event time the line carries
# ("timestamp_ns", the graph event's own time, stamped before it is published,
# so this bounds publish-to-arrival from above); p50, p99 and max beside the
# 500 ms period (lines stamped in the first 3 s, while the start-up backlog
# drains, are left out), and whether any line arrived twice or an edge id is
# missing.
#
# Tools: wrk, nginx (Debian nginx-light), curl, python3. Bench-only; nothing here
# is needed to build or run the daemon. Environment: DURATION (wrk -d, default
# 10s), ROUNDS, STREAM_SECS (0 leaves the stream out), GRAPH_EDGES (default 0:
# no graph pair), PREPARE, KINDS (the pairs to measure, default "query index"
# and "graph" when GRAPH_EDGES is set).
set -euo pipefail

VELMORD=$(realpath "${1:-build/velmord}")
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
STREAM_SECS=${STREAM_SECS:-30}
GRAPH_EDGES=${GRAPH_EDGES:-0}
PREPARE=${PREPARE:-$(dirname "$VELMORD")/bench/bench_web_graph_bench}
if [ "$GRAPH_EDGES" -gt 0 ]; then KINDS=${KINDS:-query index graph}; else KINDS=${KINDS:-query index}; fi

for tool in wrk nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
[ -x "$VELMORD" ] || { echo "no velmord at $VELMORD" >&2; exit 2; }

work=$(mktemp -d)
daemon_pid=""
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # seconds, command...
    local limit=$(( $1 * 10 )); shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
    return 1
}

# ---- the daemon ---------------------------------------------------------------
mkdir -p "$work/home" "$work/cwd" "$work/web"
python3 - "$work/web/index.html" <<'EOF'
import sys
# A page of ordinary size: markup around 2 KiB of text.
body = "<!DOCTYPE html><html><head><title>velmor</title></head><body>\n"
body += "<p>" + ("causal observability " * 100) + "</p>\n</body></html>\n"
open(sys.argv[1], "w").write(body)
EOF

if [ "$GRAPH_EDGES" -gt 0 ]; then
    [ -x "$PREPARE" ] || { echo "no graph home writer at $PREPARE (build bench_web_graph_bench)" >&2; exit 2; }
    "$PREPARE" --prepare-home "$work/home" "$GRAPH_EDGES" || { echo "graph home not written" >&2; exit 1; }
fi

start_daemon() {
    for _ in 1 2 3; do
        dport=$(free_port)
        printf 'web_port=%s\nweb_root=%s\n' "$dport" "$work/web" >"$work/cwd/velmor.conf"
        (cd "$work/cwd" && exec env -u VELMOR_WEB_ENABLED HOME="$work/home" "$VELMORD" -s >"$work/daemon.log" 2>&1) &
        daemon_pid=$!
        if wait_for 120 grep -q "All services started" "$work/daemon.log"; then return 0; fi
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
        daemon_pid=""
    done
    echo "velmord did not start:" >&2
    cat "$work/daemon.log" >&2
    exit 1
}
start_daemon
durl="http://127.0.0.1:$dport"
query_body='{"cmd":"SHOW_INFO"}'
query_len=$(curl -q -s -X POST -H 'Content-Type: application/json' --data-binary "$query_body" "$durl/api/v1/query" | wc -c)
index_len=$(curl -q -s "$durl/index.html" | wc -c)
[ "$query_len" -gt 0 ] && [ "$index_len" -gt 0 ] || { echo "daemon gave no replies" >&2; exit 1; }
graph_path="/api/v1/graph?limit=100"
graph_len=0
if [ "$GRAPH_EDGES" -gt 0 ]; then
    curl -q -s -o "$work/graph.json" "$durl$graph_path"
    graph_len=$(wc -c <"$work/graph.json")
    grep -q '"pagination"' "$work/graph.json" || { echo "daemon gave no graph page" >&2; exit 1; }
fi

# ---- the event stream ------------------------------------------------------------
if [ "$STREAM_SECS" != 0 ]; then
echo "event stream: 4 clients for ${STREAM_SECS}s (period 500 ms)"
python3 - "$dport" "$STREAM_SECS" <<'EOF'
import json, socket, statistics, sys, threading, time

port, secs = int(sys.argv[1]), float(sys.argv[2])
arrivals = [[] for _ in range(4)]

def client(i, start_ns):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.settimeout(1.0)
    buf = b""
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        now = time.time_ns()
        buf += chunk
        while b"\n\n" in buf:
            block, buf = buf.split(b"\n\n", 1)
            for line in block.split(b"\n"):
                if line.startswith(b"data: "):
                    arrivals[i].append((now, line[6:].decode()))
    s.close()

start_ns = time.time_ns()
threads = [threading.Thread(target=client, args=(i, start_ns)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()

seen, duplicates, latencies, ids = {}, 0, [], set()
kinds = {}
for lines in arrivals:
    for at, text in lines:
        msg = json.loads(text)
        kinds[msg["type"]] = kinds.get(msg["type"], 0) + 1
        if not msg["type"].startswith("edge_"):
            continue
        if text in seen:
            duplicates += 1
        seen[text] = at
        if msg["type"] == "edge_add":
            ids.add(msg["edge_id"])
        # Lines queued before the clients connected waited for them, not for the
        # server; the first seconds drain that backlog.
        if msg["timestamp_ns"] >= start_ns + 3_000_000_000:
            latencies.append((at - msg["timestamp_ns"]) / 1e6)
missing = (max(ids) - min(ids) + 1 - len(ids)) if ids else 0
print("messages by type:", dict(sorted(kinds.items())), " per client:", [len(a) for a in arrivals])
if latencies:
    latencies.sort()
    pct = lambda p: latencies[min(len(latencies) - 1, int(p * len(latencies)))]
    print(f"edge lines timed: {len(latencies)}  event-to-arrival ms: p50 {pct(0.50):.1f}  "
          f"p99 {pct(0.99):.1f}  max {latencies[-1]:.1f}  (period 500 ms; goal p99 <= 550)")
print(f"lines received twice: {duplicates}   edge ids missing between first and last seen: {missing}")
EOF
echo
fi

# ---- nginx --------------------------------------------------------------------
nport=$(free_port)
n="$work/nginx"
mkdir -p "$n/html" "$n/logs" "$n/tmp"
cp "$work/web/index.html" "$n/html/index.html"
if [ "$GRAPH_EDGES" -gt 0 ]; then cp "$work/graph.json" "$n/html/graph.json"; fi
query_fill=$(head -c "$query_len" /dev/zero | tr '\0' 'x')
# Workers of a root master switch to an unprivileged user: let them read the files.
chmod -R a+rX "$n/html"
chmod a+x "$work" "$n"
cat >"$n/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $n/nginx.pid;
error_log $n/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 32;
    client_body_temp_path $n/tmp/body;
    proxy_temp_path $n/tmp/proxy;
    fastcgi_temp_path $n/tmp/fastcgi;
    uwsgi_temp_path $n/tmp/uwsgi;
    scgi_temp_path $n/tmp/scgi;
    types { text/html html; application/json json; }
    server {
        listen 127.0.0.1:$nport;
        root $n/html;
        location = /api/v1/query {
            default_type application/json;
            return 200 '$query_fill';
        }
        location = /api/v1/graph {
            default_type application/json;
            alias $n/html/graph.json;
        }
    }
}
EOF
nginx -e "$n/logs/error.log" -p "$n" -c "$n/nginx.conf" &
nginx_pid=$!
nurl="http://127.0.0.1:$nport"
wait_for 10 curl -q -s -o /dev/null "$nurl/index.html" || { echo "nginx did not start:" >&2; cat "$n/logs/error.log" >&2; exit 1; }
nginx_query_len=$(curl -q -s -X POST --data-binary "$query_body" "$nurl/api/v1/query" | wc -c)
nginx_index_len=$(curl -q -s "$nurl/index.html" | wc -c)
nginx_graph_len=0
if [ "$GRAPH_EDGES" -gt 0 ]; then nginx_graph_len=$(curl -q -s "$nurl$graph_path" | wc -c); fi
if [ "$nginx_query_len" != "$query_len" ] || [ "$nginx_index_len" != "$index_len" ] ||
   [ "$nginx_graph_len" != "$graph_len" ]; then
    echo "body lengths differ: query $query_len/$nginx_query_len index $index_len/$nginx_index_len" \
         "graph $graph_len/$nginx_graph_len" >&2
    exit 1
fi

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$query_body'
wrk.headers["Content-Type"] = "application/json"
EOF

rps() {  # url [script]
    local args=(-t2 -c8 -d"$DURATION")
    [ -n "${2:-}" ] && args+=(-s "$2")
    wrk "${args[@]}" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

echo "velmord: $durl   nginx: $nurl   bodies: query $query_len B, index $index_len B, graph $graph_len B" \
     "($GRAPH_EDGES edges prepared)"
echo "wrk -t2 -c8 -d$DURATION, $ROUNDS alternations"
printf '%-6s %-22s %12s %12s %7s\n' round request velmord nginx ratio
declare -A ratios
for round in $(seq "$ROUNDS"); do
    for kind in $KINDS; do
        if [ "$kind" = graph ]; then
            d=$(rps "$durl$graph_path"); x=$(rps "$nurl$graph_path")
            label="GET /api/v1/graph"
        elif [ "$kind" = query ]; then
            d=$(rps "$durl/api/v1/query" "$work/post.lua"); x=$(rps "$nurl/api/v1/query" "$work/post.lua")
            label="POST /api/v1/query"
        else
            d=$(rps "$durl/index.html"); x=$(rps "$nurl/index.html")
            label="GET /index.html"
        fi
        r=$(python3 -c "print(f'{$d / $x:.2f}')")
        ratios[$kind]="${ratios[$kind]:-} $r"
        printf '%-6s %-22s %12s %12s %7s\n' "$round" "$label" "$d" "$x" "$r"
    done
done
for kind in $KINDS; do
    median=$(python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" ${ratios[$kind]})
    echo "median ratio ($kind): $median (goal >= 0.50)"
done
if grep -q "\[WARN\] \[Web\]\|\[ERROR\] \[Web\]" "$work/daemon.log"; then
    echo "web warnings or errors in the daemon log:"
    grep "\[Web\]" "$work/daemon.log" | grep -v INFO | sort | uniq -c | head
fi

