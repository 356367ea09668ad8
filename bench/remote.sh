#!/usr/bin/env bash
# Times reading a BAM over loopback HTTP: a full read and a walk over 1000
# regions, at 1 and 8 threads, by the driver
# with a read-only algo (QualityYield) given the URL, against samtools view
# -c on the same URL and on the local file. Prints wall times (the driver's
# on the local file too, to tell the cost of the remote reads from the
# algo's), the time ratios (ours over the URL / samtools over the URL, and
# / samtools on the local file; below 1 is faster), what reading over the
# URL adds to each (URL time - local time), the requests and the
# bytes asked of the server per byte of the BAM (from the server's log;
# samtools asks for open-ended ranges and hangs up once it has what it
# needs, so its figure, marked "*", counts them to the end of the file and
# is an upper bound) and the peak memory (from /usr/bin/time -v). Also
# checks that the driver reports the same over the URL as on the local
# file. Last, over a BAM of 300 contigs of 2 to 4 kb (as GRCh38's alternate
# and decoy contigs are), the bytes a run that rewrites reads (ReadWriter)
# asks against those of a pass that rewrites nothing (AlignmentStat): its
# search for reads past the contigs' ends must cost little more than the
# traversal. The BAM (about 1 GB with the default read count) and the reference
# the algo asks for come from bam_read's seeded generators through
# samtools, as cram_read.sh makes them, and are not kept. The server is
# nginx when it is installed (package nginx-light; a server in C, so that
# the client's cost shows), else tests/support/httpserver.py, whose Python
# request handling (about 500 requests a second) then bounds every client
# that sends one request per buffer.
#
#   bench/remote.sh [reads in millions, default 9] [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-9}
build=${2:-build/release}
driver=$build/src/main/driver
generator=$build/bench/bam_read
bench=remote.sh
for t in "$driver" "$generator"; do
    [ -x "$t" ] || { echo "$bench: build $t first (a release build)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in samtools curl python3; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY

work=$(mktemp -d "${TMPDIR:-/tmp}/remote-bench.XXXXXX")
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh

reads=$((millions * 1000000))
in=$work/input.bam
ref=$work/ref.fa
"$generator" --fasta "$reads" 20240611 "$ref"
samtools faidx "$ref"
"$generator" --sam "$reads" 20240611 "$ref" | samtools view -b -@8 --no-PG -o "$in" -
samtools index -@8 "$in"
size=$(stat -c %s "$in")

# 300 contigs of 2 to 4 kb, reads of 100 bases at 30x, seeded.
many=$work/contigs.bam
"$python" - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(300)
contigs = []
with open(work + "/contigs.fa", "w") as fa:
    for c in range(300):
        seq = "".join(rng.choice("ACGT") for _ in range(rng.randint(2000, 4000)))
        contigs.append(("c%d" % c, seq))
        fa.write(">c%d\n%s\n" % (c, seq))
with open(work + "/contigs.sam", "w") as sam:
    sam.write("@HD\tVN:1.6\tSO:unsorted\n")
    for name, seq in contigs:
        sam.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(seq)))
    sam.write("@RG\tID:g\tSM:s\tPL:ILLUMINA\n")
    n = 0
    for name, seq in contigs:
        for _ in range(len(seq) * 30 // 100):
            at = rng.randrange(len(seq) - 100)
            qual = "".join(rng.choice("+5?I") for _ in range(100))
            sam.write("r%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n"
                      % (n, name, at + 1, seq[at:at + 100], qual))
            n += 1
PY
samtools faidx "$work/contigs.fa"
samtools sort -@8 -o "$many" "$work/contigs.sam" 2>/dev/null
samtools index "$many"
rm "$work/contigs.sam"

log=$work/server.log
nginx=$(command -v nginx || true)
[ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
if [ -n "$nginx" ]; then
    port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # One line per request: method, path, Range header ("-" for none).
    cat >"$work/nginx.conf" <<CONF
worker_processes 8;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
    log_format requests '\$request_method \$uri \$http_range';
    access_log $log requests;
    sendfile on;
    client_body_temp_path $work/t-body;
    proxy_temp_path $work/t-proxy;
    fastcgi_temp_path $work/t-fastcgi;
    uwsgi_temp_path $work/t-uwsgi;
    scgi_temp_path $work/t-scgi;
    server { listen 127.0.0.1:$port; root $work; }
}
CONF
    # Started by root, nginx serves as an unprivileged user.
    chmod a+rx "$work"
    "$nginx" -c "$work/nginx.conf" -p "$work" &
    server=$!
    served_by=nginx
else
    printf '{"/input.bam": {"file": "%s"}, "/input.bam.bai": {"file": "%s"}, "/contigs.bam": {"file": "%s"}, "/contigs.bam.bai": {"file": "%s"}}\n' \
        "$in" "$in.bai" "$many" "$many.bai" >"$work/script.json"
    "$python" tests/support/httpserver.py --script "$work/script.json" --log "$log" >"$work/port" &
    server=$!
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
    [ -s "$work/port" ] || { echo "$bench: the server did not start" >&2; exit 1; }
    port=$(cat "$work/port")
    served_by="tests/support/httpserver.py (nginx is not installed: the server's request rate bounds the URL times)"
fi
url=http://127.0.0.1:$port/input.bam
for _ in $(seq 100); do curl -sfI "$url" >/dev/null && break; sleep 0.05; done
# The server reads each file once, on its first request: not timed.
curl -sfI "$url" >/dev/null && curl -sfI "$url.bai" >/dev/null

# 1000 regions of 1 to 10 kb, seeded, spread over the contigs by length,
# sorted and apart.
samtools idxstats "$in" | awk -v seed=7 'BEGIN { srand(seed); n = 0 }
    $2 > 0 { name[n] = $1; len[n] = $2; total += $2; n++ }
    END {
        for (i = 0; i < n; i++) {
            # Cumulative shares, so that the counts add up to 1000.
            sofar += len[i]
            k = int(1000 * sofar / total + 0.5) - given
            given += k
            step = len[i] / (k + 1)
            for (j = 1; j <= k; j++) {
                beg = int(j * step + rand() * step / 4)
                end = beg + 1000 + int(rand() * 9000)
                if (end > len[i]) end = len[i]
                print name[i] "\t" beg "\t" end
            }
        }
    }' >"$work/regions.bed"

# requests: the server's log of the last run in the stand-in's shape (a
# request line, header lines, an empty line), nginx's one-line records too.
requests() {
    if [ "$served_by" = nginx ]; then
        awk '{ print $1 " " $2 " HTTP/1.1"; if ($3 != "-") print "Range: " $3; print "" }' "$log"
    else
        cat "$log"
    fi
}
# fetched: the requests of the last run and the bytes they asked for per
# byte of the BAM (open-ended ranges to the end of the file).
fetched() {
    requests | awk -v bam="$size" -v bai="$(stat -c %s "$in.bai")" '
        /^GET / { n++; whole = ($2 ~ /\.bai$/) ? bai : bam; asked = whole; next }
        /^Range: bytes=/ { split(substr($2, 7), r, "-"); last = (r[2] == "" || r[2] >= whole) ? whole - 1 : r[2]
                           asked = last - r[1] + 1; next }
        /^$/ { if (asked != "") bytes += asked; asked = "" }
        END { if (asked != "") bytes += asked; printf "%d %.3f\n", n, bytes / bam }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
# yield_reads <file>: TOTAL_READS of a QualityYield report.
yield_reads() { awk -F'\t' '$1 == "TOTAL_READS" { getline; print $1 }' "$1"; }

printf "input: %d MiB of BAM, %d reads; %d regions; served by %s\n" $((size >> 20)) "$reads" \
    "$(wc -l <"$work/regions.bed")" "$served_by"
printf "%-8s %2s %9s %9s %9s %9s %8s %8s %8s %9s %8s %8s %7s %8s %7s %7s\n" walk t "sam loc s" "sam url s" \
    "ours loc" "ours url" "/sam url" "/sam loc" "sam +url" "ours +url" "ours req" "ours B/B" "sam req" \
    "sam B/B*" "ours MB" "sam MB"
for walk in full regions; do
    region_sam=() region_ours=()
    if [ "$walk" = regions ]; then
        region_sam=(-M -L "$work/regions.bed")
        region_ours=(--interval "$work/regions.bed")
    fi
    for t in 1 8; do
        timed sl samtools view -c -@"$t" "${region_sam[@]}" "$in"
        : >"$log"
        # htslib keeps a remote index in its working directory and takes it
        # from there next time: an empty one each run, so it fetches it.
        rm -rf "$work/cwd" && mkdir "$work/cwd"
        cd "$work/cwd"
        timed su samtools view -c -@"$t" "${region_sam[@]}" "$url"
        cd "$OLDPWD"
        read -r sreq sbytes < <(fetched)
        : >"$log"
        timed ou "$driver" -t "$t" -r "$ref" -i "$url" "${region_ours[@]}" --algo QualityYield "$work/url.txt"
        read -r oreq obytes < <(fetched)
        timed ol "$driver" -t "$t" -r "$ref" -i "$in" "${region_ours[@]}" --algo QualityYield "$work/local.txt"
        [ "$(tail -1 "$work/log.sl")" = "$(tail -1 "$work/log.su")" ] || { echo "$bench: samtools counts differ over the URL" >&2; exit 1; }
        # The reports' first line is the command line.
        cmp -s <(tail -n +2 "$work/url.txt") <(tail -n +2 "$work/local.txt") ||
            { echo "$bench: the driver's report over the URL differs from the local one" >&2; exit 1; }
        printf "%-8s %2d %9.2f %9.2f %9.2f %9.2f %8s %8s %8s %9s %8d %8s %7d %8s %7d %7d\n" "$walk" "$t" \
            "${wall[sl]}" "${wall[su]}" "${wall[ol]}" "${wall[ou]}" "$(ratio "${wall[ou]}" "${wall[su]}")" \
            "$(ratio "${wall[ou]}" "${wall[sl]}")" "$(minus "${wall[su]}" "${wall[sl]}")" \
            "$(minus "${wall[ou]}" "${wall[ol]}")" "$oreq" "$obytes" "$sreq" "$sbytes" "${rss[ou]}" "${rss[su]}"
    done
    echo "$walk: samtools counts $(tail -1 "$work/log.sl") reads, the driver $(yield_reads "$work/url.txt")"
done

# The bytes asked of path $1 (its size $2) by the last run, per byte of it.
asked_of() {
    requests | awk -v path="$1" -v whole="$2" '
        /^[A-Z]+ / { mine = ($1 == "GET" && $2 == path); if (mine) { n++; asked = whole }; next }
        /^Range: bytes=/ { if (!mine) next; split(substr($2, 7), r, "-")
                           last = (r[2] == "" || r[2] >= whole) ? whole - 1 : r[2]; asked = last - r[1] + 1; next }
        /^$/ { if (mine && asked != "") bytes += asked; asked = ""; mine = 0 }
        END { if (mine && asked != "") bytes += asked; printf "%d %.3f\n", n, bytes / whole }'
}
many_size=$(stat -c %s "$many")
printf "\ncontigs: %d KiB of BAM over 300 contigs of 2-4 kb\n" $((many_size >> 10))
printf "%2s %12s %12s %12s %12s %8s\n" t "pass req" "pass B/B" "rewrite req" "rewrite B/B" ratio
for t in 1 8; do
    : >"$log"
    timed cp "$driver" -t "$t" -r "$work/contigs.fa" -i "http://127.0.0.1:$port/contigs.bam" \
        --algo AlignmentStat "$work/contigs.txt"
    read -r preq pbytes < <(asked_of /contigs.bam "$many_size")
    : >"$log"
    timed cr "$driver" -t "$t" -r "$work/contigs.fa" -i "http://127.0.0.1:$port/contigs.bam" \
        --algo ReadWriter "$work/contigs.out.bam"
    read -r rreq rbytes < <(asked_of /contigs.bam "$many_size")
    printf "%2d %12d %12s %12d %12s %8s\n" "$t" "$preq" "$pbytes" "$rreq" "$rbytes" "$(ratio "$rbytes" "$pbytes")"
done
