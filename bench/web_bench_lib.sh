# The parts the whole-process web benchmarks share: the tool checks, a private
# work folder removed on exit, the daemon and nginx started on free loopback
# ports, wrk's request rate and the median of a pair's ratios. Sourced, not run;
# the sourcing script sets VELMORD and DURATION first.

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

# Starts `velmord -s` from $work/cwd with HOME=$work/home and the web root
# $work/web; sets dport and daemon_pid. A port taken between free_port and the
# daemon's bind is retried on another.
start_daemon() {  # seconds to wait for the start, [further velmor.conf lines]
    local wait_secs=$1 extra_conf=${2:-}
    for _ in 1 2 3; do
        dport=$(free_port)
        printf 'web_port=%s\nweb_root=%s\n%s' "$dport" "$work/web" "$extra_conf" >"$work/cwd/velmor.conf"
        (cd "$work/cwd" && exec env -u VELMOR_WEB_ENABLED HOME="$work/home" "$VELMORD" -s >"$work/daemon.log" 2>&1) &
        daemon_pid=$!
        if wait_for "$wait_secs" grep -q "All services started" "$work/daemon.log"; then return 0; fi
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
        daemon_pid=""
    done
    echo "velmord did not start:" >&2
    cat "$work/daemon.log" >&2
    exit 1
}

# nginx's folder $n (files to serve go in $n/html) and its port nport.
prepare_nginx() {
    nport=$(free_port)
    n="$work/nginx"
    mkdir -p "$n/html" "$n/logs" "$n/tmp"
}

# Runs nginx over $n/html as a foreground process of the calling user (2
# workers, keepalive_requests 32, no access log); sets nginx_pid and nurl.
start_nginx() {  # mime types, further lines of the server block, a path that answers once it is up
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
    types { $1 }
    server {
        listen 127.0.0.1:$nport;
        root $n/html;
$2
    }
}
EOF
    nginx -e "$n/logs/error.log" -p "$n" -c "$n/nginx.conf" &
    nginx_pid=$!
    nurl="http://127.0.0.1:$nport"
    wait_for 10 curl -q -s -o /dev/null "$nurl$3" || { echo "nginx did not start:" >&2; cat "$n/logs/error.log" >&2; exit 1; }
}

write_post_lua() {  # JSON body of the POST requests; writes $work/post.lua
    cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$1'
wrk.headers["Content-Type"] = "application/json"
EOF
}

rps() {  # url [script]
    local args=(-t2 -c8 -d"$DURATION")
    [ -n "${2:-}" ] && args+=(-s "$2")
    wrk "${args[@]}" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

median() {  # numbers...
    python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"
}

# Measures each pair ROUNDS times, the pairs alternating within a round; the
# script's measure_pair KIND sets first and second (requests per second) and
# label. A row a measurement with first/second, then each pair's median ratio.
measure_rounds() {  # pairs, width of the label column, headers of the label and the two rates
    local kinds=$1 width=$2 round kind r
    local -A ratios=()
    printf "%-6s %-${width}s %12s %12s %7s\n" round "$3" "$4" "$5" ratio
    for round in $(seq "$ROUNDS"); do
        for kind in $kinds; do
            measure_pair "$kind"
            r=$(python3 -c "print(f'{$first / $second:.2f}')")
            ratios[$kind]="${ratios[$kind]:-} $r"
            printf "%-6s %-${width}s %12s %12s %7s\n" "$round" "$label" "$first" "$second" "$r"
        done
    done
    for kind in $kinds; do
        echo "median ratio ($kind): $(median ${ratios[$kind]}) (goal >= 0.50)"
    done
}

report_web_warnings() {
    if grep -q "\[WARN\] \[Web\]\|\[ERROR\] \[Web\]" "$work/daemon.log"; then
        echo "web warnings or errors in the daemon log:"
        grep "\[Web\]" "$work/daemon.log" | grep -v INFO | sort | uniq -c | head
    fi
}
