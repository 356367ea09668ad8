#!/usr/bin/env bash
# Times 1 MiB ranged GETs of one object over loopback HTTP and HTTPS: our
# client (bench/http_fetch, bodies into the caller's buffer and into the
# response) against curl fetching the same ranges from the same scripted
# server, one connection per range for both. Prints the best of three runs
# and the time ratio (ours / curl; below 1 is faster).
#
#   bench/http.sh [object size in MiB, default 256] [http_fetch, default build/release/bench/http_fetch]
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${1:-256}
tool=${2:-build/release/bench/http_fetch}
for program in curl openssl python3; do
    command -v "$program" >/dev/null || { echo "http.sh: $program is missing" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "http.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }
python=python3
unset http_proxy HTTP_PROXY no_proxy NO_PROXY
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/http-bench.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mb << 20))
range=$((1 << 20))
head -c "$size" /dev/urandom > "$work/object"
bash tests/support/testcerts.sh "$work/certs" >/dev/null
printf '{"/object": {"file": "%s"}}\n' "$work/object" > "$work/script.json"

# start <name> [server options]: the scripted server; its port in $work/<name>.port.
start() {
    local name=$1
    shift
    "$python" tests/support/httpserver.py --script "$work/script.json" "$@" > "$work/$name.port" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/$name.port" ] && return; sleep 0.05; done
    echo "http.sh: the $name server did not start" >&2
    exit 1
}
start http
start https --cert "$work/certs/ip.pem" --key "$work/certs/ip.key"

# The same ranges for curl, one transfer each (options do not carry past
# "next", so every transfer names them).
for offset in $(seq 0 "$range" $((size - 1))); do
    last=$((offset + range - 1))
    [ "$last" -ge "$size" ] && last=$((size - 1))
    [ "$offset" -gt 0 ] && echo next
    printf 'url = "URL"\nrange = "%d-%d"\ncacert = "%s"\nnoproxy = "*"\nfail\nsilent\nshow-error\n' \
        "$offset" "$last" "$work/certs/ca.pem"
done > "$work/ranges.cfg"

now() { date +%s.%N; }
# best <output> <command...>: the least wall time of three runs, in seconds.
best() {
    local out=$1 best="" t0 t1 t
    shift
    for _ in 1 2 3; do
        t0=$(now)
        "$@" > "$out"
        t1=$(now)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
        best=$(awk -v t="$t" -v b="$best" 'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    echo "$best"
}

printf "object: %d MiB in %d ranged GETs of 1 MiB\n" "$size_mb" $(((size + range - 1) / range))
printf "%-7s %10s %10s %10s %14s %14s\n" scheme "curl s" "buffer s" "content s" "buffer/curl" "content/curl"
for scheme in http https; do
    url="$scheme://127.0.0.1:$(cat "$work/$scheme.port")/object"
    sed "s|URL|$url|" "$work/ranges.cfg" > "$work/$scheme.cfg"
    c=$(best "$work/curl.out" curl -K "$work/$scheme.cfg")
    b=$(SSL_CERT_FILE="$work/certs/ca.pem" best "$work/buffer.out" "$tool" "$url" "$size" "$range" buffer)
    o=$(SSL_CERT_FILE="$work/certs/ca.pem" best "$work/content.out" "$tool" "$url" "$size" "$range" content)
    for out in curl buffer content; do
        cmp -s "$work/$out.out" "$work/object" || { echo "http.sh: $out over $scheme differs" >&2; exit 1; }
    done
    printf "%-7s %10.3f %10.3f %10.3f %14.2f %14.2f\n" "$scheme" "$c" "$b" "$o" \
        "$(awk -v a="$b" -v c="$c" 'BEGIN { print a / c }')" "$(awk -v a="$o" -v c="$c" 'BEGIN { print a / c }')"
done
