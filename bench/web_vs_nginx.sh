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

. "$(dirname "${BASH_SOURCE[0]}")/web_bench_lib.sh"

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

start_daemon 120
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
prepare_nginx
cp "$work/web/index.html" "$n/html/index.html"
if [ "$GRAPH_EDGES" -gt 0 ]; then cp "$work/graph.json" "$n/html/graph.json"; fi
query_fill=$(head -c "$query_len" /dev/zero | tr '\0' 'x')
start_nginx "text/html html; application/json json;" "        location = /api/v1/query {
            default_type application/json;
            return 200 '$query_fill';
        }
        location = /api/v1/graph {
            default_type application/json;
            alias $n/html/graph.json;
        }" /index.html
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

write_post_lua "$query_body"

echo "velmord: $durl   nginx: $nurl   bodies: query $query_len B, index $index_len B, graph $graph_len B" \
     "($GRAPH_EDGES edges prepared)"
echo "wrk -t2 -c8 -d$DURATION, $ROUNDS alternations"
measure_pair() {  # kind
    if [ "$1" = graph ]; then
        first=$(rps "$durl$graph_path"); second=$(rps "$nurl$graph_path")
        label="GET /api/v1/graph"
    elif [ "$1" = query ]; then
        first=$(rps "$durl/api/v1/query" "$work/post.lua"); second=$(rps "$nurl/api/v1/query" "$work/post.lua")
        label="POST /api/v1/query"
    else
        first=$(rps "$durl/index.html"); second=$(rps "$nurl/index.html")
        label="GET /index.html"
    fi
}
measure_rounds "$KINDS" 22 request velmord nginx
report_web_warnings
