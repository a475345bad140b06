#!/usr/bin/env bash
# Downloads one large file from a local server with download_file and with `curl -o`, in the same
# run, and reports the throughput ratio and the peak memory of the process doing download_file.
#   bench/download_bench.sh [DOWNLOAD_BENCH_BINARY] [SIZE_MIB]
# Defaults: build/bench/download_bench, 1024 MiB. ROUNDS (default 3) alternating runs each;
# the best time of each side counts.
set -euo pipefail

bin=${1:-build/bench/download_bench}
size_mib=${2:-1024}
rounds=${ROUNDS:-3}
[[ -x $bin ]] || { echo "no bench binary at $bin (build target download_bench)" >&2; exit 2; }

work=$(mktemp -d)
server=
cleanup() {
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/home/Downloads" "$work/home/.config"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Python's file server, sending bodies with sendfile so that the server is not the bottleneck.
python3 - "$work/www" "$port" >/dev/null 2>&1 <<'PY' &
import functools, http.server, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        self.connection.sendfile(source)

handler = functools.partial(Handler, directory=sys.argv[1])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler).serve_forever()
PY
server=$!
url="http://127.0.0.1:$port/big.bin"
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done

calc() { awk "BEGIN { print $1 }"; }

best_curl= best_ours= peak= idle= curl_rss=
for round in $(seq "$rounds"); do
    rm -f "$work/curl.out"
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/curl.rss" curl -sS -o "$work/curl.out" "$url"
    end=$(date +%s.%N)
    t_curl=$(calc "$end - $start")
    [[ $(stat -c %s "$work/curl.out") -eq $((size_mib * 1024 * 1024)) ]] || { echo "curl: short file" >&2; exit 1; }
    curl_rss=$(cat "$work/curl.rss")

    rm -f "$work/home/Downloads/"*
    start=$(date +%s.%N)
    read -r bytes t_ours _ idle_kib peak_kib < <(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" "$bin" "$url" big.bin)
    end=$(date +%s.%N)
    t_ours=$(calc "$end - $start")  # whole process, as for curl
    [[ $bytes -eq $((size_mib * 1024 * 1024)) ]] || { echo "download_file: short file" >&2; exit 1; }
    cmp -s "$work/curl.out" "$work/home/Downloads/big.bin" || { echo "files differ" >&2; exit 1; }

    printf 'round %d: curl %.2f s, download_file %.2f s, peak RSS %d KiB (idle %d KiB)\n' \
        "$round" "$t_curl" "$t_ours" "$peak_kib" "$idle_kib"
    if [[ -z $best_curl ]] || (($(calc "$t_curl < $best_curl"))); then best_curl=$t_curl; fi
    if [[ -z $best_ours ]] || (($(calc "$t_ours < $best_ours"))); then best_ours=$t_ours; fi
    if [[ -z $peak ]] || ((peak_kib > peak)); then peak=$peak_kib; idle=$idle_kib; fi
done

mib=$size_mib
printf 'curl -o:        %.0f MiB/s (best of %d), peak RSS %d KiB\n' "$(calc "$mib / $best_curl")" "$rounds" "$curl_rss"
printf 'download_file:  %.0f MiB/s (best of %d)\n' "$(calc "$mib / $best_ours")" "$rounds"
printf 'throughput ratio download_file / curl: %.3f (target >= 0.9)\n' "$(calc "$best_curl / $best_ours")"
printf 'peak RSS %d KiB = idle %d KiB + %d KiB (target <= idle + 65536 KiB)\n' "$peak" "$idle" "$((peak - idle))"
