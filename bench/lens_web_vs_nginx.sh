#!/usr/bin/env bash
# Whole-process HTTP figures of the lens rows of the running daemon: the
# explanation beside the daemon's own query route, and the provenance diagram
# beside nginx serving the same bytes.
#
#   bench/lens_web_vs_nginx.sh [path/to/velmord]        (default: build/velmord)
#
# Starts `velmord -s` with the web server on a free loopback port, a private
# HOME whose knowledge_store.json holds a chain of 20 items (item k cites item
# k - 1, so item 20's provenance has 20 nodes), one orchestrator cycle at the
# start and the next ten minutes later (so no cycle runs while wrk measures),
# every other setting at its default. Two pairs, each measured with
# `wrk -t2 -c8 -d10s`, alternating, ROUNDS times (default 3):
#   - GET /api/v1/explain?q=why+do+you+believe+20 beside POST /api/v1/query
#     {"cmd":"SHOW_INFO"} on the same daemon
#   - GET /api/v1/provenance/20 beside nginx (2 workers, keepalive_requests 32,
#     no access log, the calling user's foreground process) serving the same
#     SVG bytes as a static file
# Requests per second and the ratio are printed per round and as the median.
# The goal for both is a ratio of at least 0.5.
#
# Tools: wrk, nginx (Debian nginx-light), curl, python3. Bench-only. Environment:
# DURATION (wrk -d, default 10s), ROUNDS.
set -euo pipefail

VELMORD=$(realpath "${1:-build/velmord}")
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
ITEM=20

. "$(dirname "${BASH_SOURCE[0]}")/web_bench_lib.sh"

# ---- the daemon ---------------------------------------------------------------
mkdir -p "$work/home/.velmor" "$work/cwd" "$work/web"
chmod 700 "$work/home/.velmor"
echo '<html><body>velmor</body></html>' >"$work/web/index.html"
python3 - "$work/home/.velmor/knowledge_store.json" "$ITEM" <<'EOF'
import json, sys
n = int(sys.argv[2])
items = []
for k in range(1, n + 1):
    item = {"id": k, "type": "INFERENCE", "subject": f"step{k}", "predicate": "follows", "object": f"step{k - 1}",
            "description": f"step {k} of the chain", "confidence": 0.5 + (k % 5) / 10}
    if k > 1:
        item["evidence_ids"] = [k - 1]
    items.append(item)
open(sys.argv[1], "w").write(json.dumps({"version": 1, "items": items}))
EOF
chmod 600 "$work/home/.velmor/knowledge_store.json"

start_daemon 30 $'orchestrator_cycle_interval_ms=600000\n'
durl="http://127.0.0.1:$dport"
explain_path="/api/v1/explain?q=why+do+you+believe+$ITEM"
provenance_path="/api/v1/provenance/$ITEM"
query_body='{"cmd":"SHOW_INFO"}'
curl -q -s "$durl$provenance_path" >"$work/provenance.svg"
explain_len=$(curl -q -s "$durl$explain_path" | wc -c)
query_len=$(curl -q -s -X POST -H 'Content-Type: application/json' --data-binary "$query_body" "$durl/api/v1/query" | wc -c)
svg_len=$(wc -c <"$work/provenance.svg")
head -c 5 "$work/provenance.svg" | grep -q '<svg' || { echo "no diagram for item $ITEM:" >&2; head -c 300 "$work/provenance.svg" >&2; exit 1; }
[ "$explain_len" -gt 0 ] && [ "$query_len" -gt 0 ] || { echo "daemon gave no replies" >&2; exit 1; }

# ---- nginx --------------------------------------------------------------------
prepare_nginx
cp "$work/provenance.svg" "$n/html/provenance.svg"
start_nginx "image/svg+xml svg;" "" /provenance.svg
cmp -s <(curl -q -s "$nurl/provenance.svg") "$work/provenance.svg" || { echo "nginx serves other bytes" >&2; exit 1; }

write_post_lua "$query_body"

echo "velmord: $durl   nginx: $nurl   bodies: explain $explain_len B, query $query_len B, diagram $svg_len B"
echo "load before: $(uptime)"
echo "wrk -t2 -c8 -d$DURATION, $ROUNDS alternations"
measure_pair() {  # kind
    if [ "$1" = explain ]; then
        first=$(rps "$durl$explain_path"); second=$(rps "$durl/api/v1/query" "$work/post.lua")
        label="explain / query SHOW_INFO (velmord)"
    else
        first=$(rps "$durl$provenance_path"); second=$(rps "$nurl/provenance.svg")
        label="provenance (velmord) / nginx"
    fi
}
measure_rounds "explain provenance" 40 pair first second
echo "load after: $(uptime)"
report_web_warnings
