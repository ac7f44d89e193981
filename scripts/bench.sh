#!/usr/bin/env bash
# Measures pelva side by side with the official MCP TypeScript SDK and with a
# trivial C++ peer (the floor), on loopback, in one run on one machine. Every
# comparison alternates its sides several times and takes medians; the targets
# are ratios of figures from the same run. Prints one table and writes it with
# the machine and the date to bench/RESULTS.md. Not part of the test command.
#
# Every speed row is measured twice: with the C library's allocator as it
# starts ("default": PELVA_ALLOCATOR_TUNING=0 keeps the example hosts, the
# drivers and the floor from tuning it) and with the heap-trim and mmap
# thresholds raised ("tuned": what the example hosts do on their own; the SDK's
# node process gets the same thresholds through the environment).
#
# Knobs (environment): BENCH_ROUNDS (alternations, default 3), BENCH_SCALE
# (multiplies every request count, default 1), BENCH_BIG_MIB (the size of the
# one large message, default 60), BENCH_BIG_TIMEOUT (seconds one such transfer
# may take, default 120), BENCH_BUILD (build folder), BENCH_ONLY (an extended
# regular expression: only the measures whose key matches it run, e.g.
# BENCH_ONLY=http_100_s8; such a partial run prints its rows and leaves
# bench/RESULTS.md alone).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/setup.sh

build=${BENCH_BUILD:-build-bench}
rounds=${BENCH_ROUNDS:-3}
scale=${BENCH_SCALE:-1}
big_timeout=${BENCH_BIG_TIMEOUT:-120}
big_mib=${BENCH_BIG_MIB:-60}
big_bytes=$((big_mib * 1024 * 1024))
only=${BENCH_ONLY:-}

echo "== build (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVA_BUILD_BENCH=ON -DPELVA_BUILD_TESTS=OFF \
    -DPELVA_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target pelva-bench-raw pelva-bench-peer pelva-bench-client pelva-bench-bare pelva-echo-server

bin=$root/$build/bin
raw=$bin/pelva-bench-raw
peer=$bin/pelva-bench-peer
pclient=$bin/pelva-bench-client
echo_server=$bin/pelva-echo-server
# The same echo written on the transport alone: the protocol server class left out.
bare=$bin/pelva-bench-bare
sdk_server=$root/bench/sdk-echo-server.mjs
# The stateless revision's rows: the SDK's second major version.
sdk2_server=$root/bench/sdk2-echo-server.mjs
stateless_version=2026-07-28
sdk_client=$root/bench/sdk-client.mjs

work=$(mktemp -d /tmp/pelva-bench.XXXXXX)
log=$work/servers.log
failures=0
background=()
cleanup() {
    for pid in "${background[@]:-}"; do
        if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    done
}
trap cleanup EXIT

# allocator MODE: sets the environment every process of the following runs inherits.
tuned_env=(MALLOC_TRIM_THRESHOLD_=268435456 MALLOC_MMAP_THRESHOLD_=33554432)
allocator() {
    unset PELVA_ALLOCATOR_TUNING MALLOC_TRIM_THRESHOLD_ MALLOC_MMAP_THRESHOLD_
    if [ "$1" = default ]; then
        export PELVA_ALLOCATOR_TUNING=0
    else
        export "${tuned_env[@]}"
    fi
}

# wanted KEY: whether the measure KEY is part of this run.
wanted() { [ -z "$only" ] || grep -Eq -- "$only" <<<"$1"; }

n() { awk -v a="$1" -v s="$scale" 'BEGIN { v = int(a * s); print (v < 1) ? 1 : v }'; }

# A port below the ephemeral range that nothing answers on.
free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 12000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    echo "no free port found" >&2
    return 1
}

wait_port() {
    for _ in $(seq 500); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.02
    done
    return 1
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# record KEY SIDE LINE: keeps the figures of one run.
record() {
    local key=$1 side=$2 line=$3
    local rps p50 p99 events cpu faults
    rps=$(field rps "$line"); p50=$(field p50_us "$line"); p99=$(field p99_us "$line")
    events=$(field events_per_s "$line")
    cpu=$(field server_cpu_us "$line"); [ -n "$cpu" ] || cpu=$(field client_cpu_us "$line")
    faults=$(field server_faults "$line")
    echo "${rps:-0} ${p50:-0} ${p99:-0} ${events:-0} ${cpu:-0} ${faults:--}" >>"$work/$key.$side"
}

# run KEY SIDE COMMAND...: one measured run, bounded in time; a failed run is counted and shown.
run() {
    local key=$1 side=$2 out
    shift 2
    wanted "$key" || return 0
    if out=$(timeout 600 "$@" 2>>"$log" | grep '^RESULT'); then
        record "$key" "$side" "$out"
        printf '  %-26s %-6s %s\n' "$key" "$side" "${out#RESULT }"
    else
        failures=$((failures + 1))
        echo "failed" >>"$work/$key.$side.failed"
        printf '  %-26s %-6s FAILED (see %s)\n' "$key" "$side" "$log"
    fi
}

server_cmd() { # SIDE URL PORT -> the HTTP server command for that side
    case $1 in
        pelva) echo "$echo_server --http $2" ;;
        sdk) echo "node $sdk_server --http $2" ;;
        floor) echo "$peer http --port $3" ;;
        bare) echo "$bare --http $2" ;;
    esac
}

raw_http() { # KEY SIDE SIZE CONCURRENCY N WARMUP [SESSIONS: one call in flight per session]
    local port url spread=()
    wanted "$1" || return 0
    port=$(free_port)
    url=http://127.0.0.1:$port/mcp
    if [ -n "${7:-}" ]; then spread=(--sessions "$7"); fi
    # shellcheck disable=SC2046
    run "$1" "$2" "$raw" http --url "$url" --size "$3" --concurrency "$4" "${spread[@]}" --n "$5" --warmup "$6" \
        --server-log "$log" -- $(server_cmd "$2" "$url" "$port")
}

raw_stateless() { # KEY SIDE SIZE CONCURRENCY N WARMUP: echo calls of the stateless revision, no session
    local port url cmd
    wanted "$1" || return 0
    port=$(free_port)
    url=http://127.0.0.1:$port/mcp
    case $2 in
        pelva) cmd="$echo_server --http $url" ;;
        sdk) cmd="node $sdk2_server --http $url" ;;
    esac
    # shellcheck disable=SC2086
    run "$1" "$2" "$raw" http --url "$url" --stateless "$stateless_version" --size "$3" --concurrency "$4" --n "$5" \
        --warmup "$6" --server-log "$log" -- $cmd
}

raw_stdio() { # KEY SIDE SIZE N WARMUP
    local cmd
    case $2 in
        pelva) cmd="$echo_server --stdio" ;;
        sdk) cmd="node $sdk_server --stdio" ;;
        floor) cmd="$peer stdio" ;;
        bare) cmd="$bare --stdio" ;;
    esac
    # shellcheck disable=SC2086
    run "$1" "$2" "$raw" stdio --size "$3" --n "$4" --warmup "$5" --server-log "$log" -- $cmd
}

raw_events() { # KEY SIDE COUNT
    local port url
    port=$(free_port)
    url=http://127.0.0.1:$port/mcp
    # shellcheck disable=SC2046
    run "$1" "$2" "$raw" events --url "$url" --count "$3" --server-log "$log" -- $(server_cmd "$2" "$url" "$port")
}

timely() { # KEY SIDE TRANSPORT: a notification, then a host blocked for 100 ms
    local key=$1 side=$2 out port url cmd
    wanted "$key" || return 0
    if [ "$3" = stdio ]; then
        case $side in
            pelva) cmd=("$echo_server" --stdio) ;;
            sdk) cmd=(node "$sdk_server" --stdio) ;;
        esac
        set -- "$raw" timely --stdio --count 15 --block-ms 100 --server-log "$log" -- "${cmd[@]}"
    else
        port=$(free_port)
        url=http://127.0.0.1:$port/mcp
        # shellcheck disable=SC2046
        set -- "$raw" timely --url "$url" --count 15 --block-ms 100 --server-log "$log" -- $(server_cmd "$side" "$url" "$port")
    fi
    if out=$(timeout 120 "$@" 2>>"$log" | grep '^RESULT'); then
        echo "$(field delay_p50_ms "$out") $(field delay_p90_ms "$out") $(field delay_max_ms "$out")" >>"$work/$key.$side"
        printf '  %-26s %-6s %s\n' "$key" "$side" "${out#RESULT }"
    else
        failures=$((failures + 1))
        echo "failed" >>"$work/$key.$side.failed"
        printf '  %-26s %-6s FAILED (see %s)\n' "$key" "$side" "$log"
    fi
}

# client_run KEY SIDE TRANSPORT N: our client or the SDK client against pelva-echo-server
# (stdio, Streamable HTTP) or against the raw legacy SSE peer (pelva serves no SSE).
client_run() {
    local key=$1 side=$2 transport=$3 count=$4 port target pid="" driver
    wanted "$key" || return 0
    case $transport in
        stdio) target="$echo_server --stdio" ;;
        http)
            port=$(free_port)
            target=http://127.0.0.1:$port/mcp
            "$echo_server" --http "$target" >/dev/null 2>>"$log" &
            pid=$!
            ;;
        sse)
            port=$(free_port)
            target=http://127.0.0.1:$port/sse
            "$peer" sse --port "$port" 2>>"$log" &
            pid=$!
            ;;
    esac
    if [ -n "$pid" ]; then
        background+=("$pid")
        wait_port "$port" || echo "the server on port $port did not start" >&2
    fi
    if [ "$side" = pelva ]; then driver=("$pclient"); else driver=(node "$sdk_client"); fi
    run "$key" "$side" "${driver[@]}" "--$transport" "$target" --n "$count" --warmup 100
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
}

# ---------------------------------------------------------------- https
# The Streamable HTTP servers over TLS (pelva's QSslSocket, the SDK behind
# node's https module), both with the same certificate, made once per run by
# openssl under a private authority. Both sides are driven by the same
# pelva-bench-client, which trusts that authority with --ca-cert and reads the
# server's CPU time from /proc (--server-pid); the "plain" rows run the same
# driver over http, so that TLS's cost is a ratio of two figures of one run.
tls_dir=$work/tls
tls_certs() {
    [ -s "$tls_dir/server.pem" ] && return 0
    mkdir -p "$tls_dir"
    (
        cd "$tls_dir"
        local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
        openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -subj "/CN=pelva bench CA" -days 2
        openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
        echo "subjectAltName=IP:127.0.0.1" >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
    ) >>"$log" 2>&1
}

tls_run() { # KEY SIDE SCHEME SIZE N WARMUP
    local key=$1 side=$2 scheme=$3 size=$4 count=$5 warmup=$6 port target pid tls=() trust=()
    wanted "$key" || return 0
    if ! tls_certs; then
        failures=$((failures + 1))
        echo "failed" >>"$work/$key.$side.failed"
        printf '  %-26s %-6s FAILED (openssl, see %s)\n' "$key" "$side" "$log"
        return 0
    fi
    port=$(free_port)
    target=$scheme://127.0.0.1:$port/mcp
    if [ "$scheme" = https ]; then
        tls=(--tls-cert "$tls_dir/server.pem" --tls-key "$tls_dir/server.key")
        trust=(--ca-cert "$tls_dir/ca.pem")
    fi
    if [ "$side" = pelva ]; then
        "$echo_server" --http "$target" "${tls[@]}" >/dev/null 2>>"$log" &
    else
        node "$sdk_server" --http "$target" "${tls[@]}" >/dev/null 2>>"$log" &
    fi
    pid=$!
    background+=("$pid")
    wait_port "$port" || echo "the server on port $port did not start" >&2
    run "$key" "$side" "$pclient" --http "$target" "${trust[@]}" --size "$size" --n "$count" --warmup "$warmup" --server-pid "$pid"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# ---------------------------------------------------------------- speed
echo "== speed: $rounds rounds, sides alternating within each round, allocator default and tuned"
for ((round = 1; round <= rounds; ++round)); do
    for alloc in default tuned; do
        echo "-- round $round, allocator $alloc"
        allocator "$alloc"
        a=_$alloc
        for side in pelva sdk floor; do raw_http http_100_c1$a "$side" 100 1 "$(n 1200)" 200; done
        for side in pelva sdk floor; do raw_http http_64k_c1$a "$side" 65536 1 "$(n 300)" 50; done
        for side in pelva sdk floor; do raw_http http_100_c8$a "$side" 100 8 "$(n 1200)" 200; done
        for side in pelva sdk floor; do raw_http http_64k_c8$a "$side" 65536 8 "$(n 300)" 50; done
        for side in pelva sdk; do raw_http http_100_s8$a "$side" 100 8 "$(n 1200)" 200 8; done
        for side in pelva sdk; do raw_stateless http_stateless_100_c1$a "$side" 100 1 "$(n 1200)" 200; done
        for side in pelva sdk; do raw_stateless http_stateless_64k_c1$a "$side" 65536 1 "$(n 300)" 50; done
        for side in pelva sdk floor; do raw_http http_1m_c1$a "$side" 1048576 1 "$(n 20)" 4; done
        # The round trip of small lines is mostly the kernel's (wake-ups across CPUs), and on a shared
        # machine it drifts by a third over seconds: five runs per side and round, pelva and the floor
        # right after each other.
        for _ in 1 2 3 4 5; do
            for side in pelva floor sdk; do raw_stdio stdio_100$a "$side" 100 "$(n 3000)" 300; done
        done
        for side in pelva sdk floor; do raw_stdio stdio_64k$a "$side" 65536 "$(n 600)" 100; done
        for side in pelva sdk floor; do raw_stdio stdio_1m$a "$side" 1048576 "$(n 30)" 5; done
        for transport in stdio http sse; do
            for side in pelva sdk; do client_run "client_$transport$a" "$side" "$transport" "$(n 500)"; done
        done
        # The protocol server class's cost: pelva-echo-server against the same echo on the bare transport.
        for side in pelva bare; do raw_stdio layer_stdio_100$a "$side" 100 "$(n 3000)" 300; done
        for side in pelva bare; do raw_http layer_http_100_c1$a "$side" 100 1 "$(n 1200)" 200; done
        for side in pelva sdk; do raw_events "events$a" "$side" 10000; done
        for scheme in https http; do
            k=https; [ "$scheme" = http ] && k=https_plain
            for side in pelva sdk; do tls_run "${k}_100_c1$a" "$side" "$scheme" 100 "$(n 500)" 100; done
            for side in pelva sdk; do tls_run "${k}_64k_c1$a" "$side" "$scheme" 65536 "$(n 200)" 30; done
        done
        if ((round == 1)); then
            for transport in http stdio; do
                for side in pelva sdk; do timely "timely_$transport$a" "$side" "$transport"; done
            done
        fi
    done
done

# ---------------------------------------------------------------- memory
# One 60 MiB message, once per side. Server side: the raw driver sends it as a
# notification (followed by a ping that proves it was read) and reads the
# server's peak resident set from wait4. Client side: the client calls echo and
# pelva-bench-peer answers with 60 MiB of text; the client reports its own peak
# as it stood when the answer was delivered.
echo "== memory: one $((big_bytes / 1048576)) MiB message"
big() { # KEY SIDE COMMAND...
    local key=$1 side=$2 out
    shift 2
    wanted "$key" || return 0
    if out=$(timeout $((big_timeout + 60)) "$@" 2>>"$log" | grep '^RESULT'); then
        local kb
        kb=$(field server_maxrss_kb "$out")
        [ -n "$kb" ] || kb=$(field client_maxrss_kb "$out")
        echo "$kb $(field seconds "$out")" >"$work/$key.$side"
        printf '  %-26s %-6s %s\n' "$key" "$side" "${out#RESULT }"
    else
        echo "did not finish within ${big_timeout} s" >"$work/$key.$side.failed"
        printf '  %-26s %-6s did not finish (limit %s s)\n' "$key" "$side" "$big_timeout"
    fi
}
# The SDK's stdio side takes minutes per message, so the SDK is measured with
# its default allocator only.
for alloc in default tuned; do
    allocator "$alloc"
    a=_$alloc
    sdk_too() { [ "$alloc" = default ]; }
    big mem_server_stdio$a pelva "$raw" big --stdio --bytes "$big_bytes" --timeout "$big_timeout" --server-log "$log" -- "$echo_server" --stdio
    sdk_too && big mem_server_stdio$a sdk "$raw" big --stdio --bytes "$big_bytes" --timeout "$big_timeout" --server-log "$log" -- node "$sdk_server" --stdio
    port=$(free_port)
    url=http://127.0.0.1:$port/mcp
    big mem_server_http$a pelva "$raw" big --url "$url" --bytes "$big_bytes" --timeout "$big_timeout" --server-log "$log" -- "$echo_server" --http "$url"
    port=$(free_port)
    url=http://127.0.0.1:$port/mcp
    sdk_too && big mem_server_http$a sdk "$raw" big --url "$url" --bytes "$big_bytes" --timeout "$big_timeout" --server-log "$log" -- node "$sdk_server" --http "$url"
    big mem_client_stdio$a pelva "$pclient" --stdio "$peer stdio --big-bytes $big_bytes" --expect-bytes "$big_bytes" --timeout "$big_timeout"
    sdk_too && big mem_client_stdio$a sdk node "$sdk_client" --stdio "$peer stdio --big-bytes $big_bytes" --expect-bytes "$big_bytes" --timeout "$big_timeout"
    wanted "mem_client_http$a" || continue
    port=$(free_port)
    "$peer" http --port "$port" --big-bytes "$big_bytes" 2>>"$log" &
    peer_pid=$!
    background+=("$peer_pid")
    wait_port "$port"
    big mem_client_http$a pelva "$pclient" --http "http://127.0.0.1:$port/mcp" --expect-bytes "$big_bytes" --timeout "$big_timeout"
    sdk_too && big mem_client_http$a sdk node "$sdk_client" --http "http://127.0.0.1:$port/mcp" --expect-bytes "$big_bytes" --timeout "$big_timeout"
    kill "$peer_pid" 2>/dev/null || true
done

# ---------------------------------------------------------------- table
median() { # FILE COLUMN -> median of that column
    [ -s "$1" ] || return 0
    awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR]=$1} END {if (NR) print (NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'
}
speed() { # KEY SIDE -> "12345/s (p50 80, p99 200 µs; CPU 25 µs)"
    local f=$work/$1.$2
    if [ -f "$f.failed" ]; then echo "failed"; return; fi
    [ -s "$f" ] || { echo "–"; return; }
    printf '%.0f/s (p50 %.0f, p99 %.0f µs; CPU %.1f µs' "$(median "$f" 1)" "$(median "$f" 2)" "$(median "$f" 3)" \
        "$(median "$f" 5)"
    if [ "$(awk 'NR == 1 {print $6}' "$f")" != - ]; then printf '; %.0f faults' "$(median "$f" 6)"; fi
    printf ')'
}
rate() { local f=$work/$1.$2; [ -s "$f" ] && median "$f" 1 || echo 0; }
cpu() { local f=$work/$1.$2; [ -s "$f" ] && median "$f" 5 || echo 0; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f×", a / b; else printf "–" }'; }
verdict() { # VALUE OP LIMIT
    awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == ">=" ? v >= l : v <= l); print (v > 0 && ok) ? "met" : "missed" }'
}

table=$work/table.md
{
    echo "| Measure | pelva | SDK | floor | pelva ÷ SDK | pelva ÷ floor | SDK CPU ÷ pelva CPU | Target | |"
    echo "|---|---|---|---|---|---|---|---|---|"
    row_speed() { # KEY LABEL SDK_TARGET FLOOR_TARGET
        local p s f target="" result=""
        wanted "$1" || return 0
        p=$(rate "$1" pelva); s=$(rate "$1" sdk); f=$(rate "$1" floor)
        if [ -n "$3" ]; then
            target="≥ $3× SDK"
            result=$(verdict "$(awk -v a="$p" -v b="$s" 'BEGIN{print (b > 0) ? a / b : 0}')" ">=" "$3")
        fi
        if [ -n "$4" ]; then
            target="${target:+$target, }≥ $4× floor"
            local r2
            r2=$(verdict "$(awk -v a="$p" -v b="$f" 'BEGIN{print (b > 0) ? a / b : 0}')" ">=" "$4")
            [ "$result" = missed ] || result=$r2
        fi
        local floor_cell="–"
        if [ -s "$work/$1.floor" ] || [ -f "$work/$1.floor.failed" ]; then floor_cell=$(speed "$1" floor); fi
        echo "| $2 | $(speed "$1" pelva) | $(speed "$1" sdk) | $floor_cell | $(ratio "$p" "$s") | $(ratio "$p" "$f") |" \
            "$(ratio "$(cpu "$1" sdk)" "$(cpu "$1" pelva)") | ${target:-–} | $result |"
    }
    # Each measure twice: allocator as it starts, then tuned. Targets: SDK ratio, floor ratio (per mode).
    both() { # KEY LABEL DEFAULT_SDK DEFAULT_FLOOR TUNED_SDK TUNED_FLOOR
        row_speed "$1_default" "$2, default allocator" "$3" "$4"
        row_speed "$1_tuned" "$2, tuned" "$5" "$6"
    }
    both http_100_c1 "Streamable HTTP server, echo 100 B, sequential" 10 0.85 10 0.85
    both http_64k_c1 "Streamable HTTP server, echo 64 KiB, sequential" 3 "" 4 1
    both http_100_c8 "Streamable HTTP server, echo 100 B, 8 in flight" "" 0.75 "" 0.75
    both http_64k_c8 "Streamable HTTP server, echo 64 KiB, 8 in flight" "" "" "" ""
    both http_100_s8 "Streamable HTTP server, echo 100 B, 8 sessions × 1 in flight" "" "" "" ""
    both http_stateless_100_c1 "Streamable HTTP server, stateless revision (no session), echo 100 B, sequential" "" "" "" ""
    both http_stateless_64k_c1 "Streamable HTTP server, stateless revision (no session), echo 64 KiB, sequential" "" "" "" ""
    both http_1m_c1 "Streamable HTTP server, echo 1 MiB, sequential" "" "" "" ""
    both stdio_100 "stdio server, echo 100 B, sequential" 10 0.85 10 0.85
    both stdio_64k "stdio server, echo 64 KiB, sequential" 1.5 "" 2 ""
    both stdio_1m "stdio server, echo 1 MiB, sequential" "" "" "" ""
    both client_stdio "stdio client → pelva-echo-server, echo 100 B" 5 "" 5 ""
    both client_http "Streamable HTTP client → pelva-echo-server, echo 100 B" 5 "" 5 ""
    both client_sse "SSE client → raw SSE peer, echo 100 B" 5 "" 5 ""
    both https_100_c1 "Streamable HTTP server over HTTPS, echo 100 B, sequential (pelva-bench-client; server CPU)" "" "" "" ""
    both https_plain_100_c1 "Streamable HTTP server over plain HTTP, same driver, echo 100 B, sequential (server CPU)" "" "" "" ""
    both https_64k_c1 "Streamable HTTP server over HTTPS, echo 64 KiB, sequential (pelva-bench-client; server CPU)" "" "" "" ""
    both https_plain_64k_c1 "Streamable HTTP server over plain HTTP, same driver, echo 64 KiB, sequential (server CPU)" "" "" "" ""
    for alloc in default tuned; do
        wanted "events_$alloc" || continue
        label=$([ "$alloc" = default ] && echo "default allocator" || echo tuned)
        pe=$(median "$work/events_$alloc.pelva" 4)
        se=$(median "$work/events_$alloc.sdk" 4)
        echo "| Event stream to a raw reader (notifications/s), $label | $(printf '%.0f/s (CPU %.1f µs)' "${pe:-0}" "$(cpu "events_$alloc" pelva)") |" \
            "$(printf '%.0f/s (CPU %.1f µs)' "${se:-0}" "$(cpu "events_$alloc" sdk)") | – | $(ratio "${pe:-0}" "${se:-0}") | – |" \
            "$(ratio "$(cpu "events_$alloc" sdk)" "$(cpu "events_$alloc" pelva)") | ≥ 40000/s | $(verdict "${pe:-0}" ">=" 40000) |"
    done
    row_timely() { # KEY LABEL
        local cells=() side p50 p90 max result=missed
        wanted "$1" || return 0
        for side in pelva sdk; do
            if [ -f "$work/$1.$side.failed" ]; then
                cells+=("failed")
            elif [ -s "$work/$1.$side" ]; then
                read -r p50 p90 max <"$work/$1.$side"
                cells+=("p50 $p50, p90 $p90, max $max ms")
                [ "$side" = pelva ] && result=$(awk -v m="$p90" 'BEGIN { print (m <= 5) ? "met" : "missed" }')
            else
                cells+=("–")
            fi
        done
        echo "| $2 | ${cells[0]} | ${cells[1]} | – | – | – | – | p90 ≤ 5 ms | $result |"
    }
    for alloc in default tuned; do
        label=$([ "$alloc" = default ] && echo "default allocator" || echo tuned)
        row_timely "timely_http_$alloc" "Streamable HTTP server: notification, then host blocks 100 ms: delay to the reader, $label"
        row_timely "timely_stdio_$alloc" "stdio server: notification, then host blocks 100 ms: delay to the reader, $label"
    done
    row_layer() { # KEY LABEL: through the protocol server class against the bare transport
        wanted "$1" || return 0
        local p b
        p=$(rate "$1" pelva); b=$(rate "$1" bare)
        echo "| $2 | $(speed "$1" pelva) | $(speed "$1" bare) | – | $(ratio "$p" "$b") | – |" \
            "$(ratio "$(cpu "$1" bare)" "$(cpu "$1" pelva)") | – |  |"
    }
    for alloc in default tuned; do
        label=$([ "$alloc" = default ] && echo "default allocator" || echo tuned)
        row_layer "layer_stdio_100_$alloc" "stdio, echo 100 B: pelva-echo-server (protocol server class) vs the bare transport (SDK column), $label"
        row_layer "layer_http_100_c1_$alloc" "Streamable HTTP, echo 100 B, sequential: pelva-echo-server (protocol server class) vs the bare transport (SDK column), $label"
    done
    row_memory() { # KEY LABEL
        local cells=() side kb secs result=""
        wanted "$1" || return 0
        for side in pelva sdk; do
            if [ -f "$work/$1.$side.failed" ]; then
                cells+=("$(cat "$work/$1.$side.failed")")
            elif [ -s "$work/$1.$side" ]; then
                read -r kb secs <"$work/$1.$side"
                cells+=("$(awk -v k="$kb" -v b="$big_bytes" -v s="$secs" 'BEGIN{printf "%.0f MiB (%.2f× message, %s s)", k/1024, k*1024/b, s}')")
                [ "$side" = pelva ] && result=$(verdict "$(awk -v k="$kb" -v b="$big_bytes" 'BEGIN{print k*1024/b}')" "<=" 3)
            else
                cells+=("–")
            fi
        done
        echo "| $2 | ${cells[0]} | ${cells[1]} | – | – | – | – | ≤ 3× message | ${result:-missed} |"
    }
    for alloc in default tuned; do
        label=$([ "$alloc" = default ] && echo "default allocator" || echo tuned)
        row_memory "mem_server_stdio_$alloc" "stdio server receives $big_mib MiB: peak RSS, $label"
        row_memory "mem_server_http_$alloc" "Streamable HTTP server receives a $big_mib MiB POST: peak RSS, $label"
        row_memory "mem_client_stdio_$alloc" "stdio client receives $big_mib MiB: peak RSS, $label"
        row_memory "mem_client_http_$alloc" "Streamable HTTP client receives a $big_mib MiB answer: peak RSS, $label"
    done
} >"$table"

machine="$(uname -srm), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) cores"
when=$(date -u '+%Y-%m-%d %H:%M UTC')
if [ -n "$only" ]; then
    echo
    echo "== results of the measures matching '$only' ($machine, $when, load average $(cut -d' ' -f1-3 /proc/loadavg))"
    cat "$table"
    echo
    echo "Partial run: bench/RESULTS.md left as it was; server logs in $log"
    if ((failures > 0)); then
        echo "$failures run(s) failed" >&2
        exit 1
    fi
    exit 0
fi
{
    echo "# Benchmark results"
    echo
    echo "Machine: $machine. Date: $when. Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    echo "Made by \`./scripts/bench.sh\` ($rounds rounds, sides alternating, medians; request counts × $scale)."
    echo "SDK: @modelcontextprotocol/sdk $(node -p "require('$root/tests/interop/node_modules/@modelcontextprotocol/sdk/package.json').version") on node $(node --version)."
    echo
    cat "$table"
    echo
    echo "- Servers are driven by \`pelva-bench-raw\` (plain C++, no Qt, no MCP library): one TCP connection per"
    echo "  HTTP request, every answer checked. The floor is \`pelva-bench-peer\`, a trivial C++ responder."
    echo "- \"8 sessions × 1 in flight\": the driver opens 8 sessions (8 initializes, each its own Mcp-Session-Id) and keeps"
    echo "  one call in flight on each, with the same request ids in every session; an answer that is not its own"
    echo "  call's (or that names another session) ends the run. pelva-echo-server and the SDK server both keep one"
    echo "  state per session; there is no floor, as the floor peer gives every client the same session."
    echo "- Stateless revision rows: every call is a POST of revision $stateless_version (its envelope in params._meta,"
    echo "  MCP-Protocol-Version, Mcp-Method and Mcp-Name), no initialize, no session. The SDK column is"
    echo "  \`bench/sdk2-echo-server.mjs\`, @modelcontextprotocol/server $(node -p "require('$root/tests/interop/node_modules/@modelcontextprotocol/server/package.json').version") (its \`createMcpHandler\` behind node's http"
    echo "  server, answering with JSON bodies), in place of the session rows' SDK 1.x server."
    echo "- The SDK server answers POSTs with JSON bodies (its fastest mode, and pelva's); its body and line limits"
    echo "  are raised to 128 MiB so that the 60 MiB message can be measured at all (defaults: 4 MiB, 10 MiB)."
    echo "- Client rows run the same sequence on \`pelva-bench-client\` (libpelvaclient) and \`bench/sdk-client.mjs\`."
    echo "  pelva has no legacy SSE server, so both SSE clients talk to \`pelva-bench-peer sse\`."
    echo "- HTTPS rows: both servers serve the same certificate (P-256, made by openssl for the run; pelva on"
    echo "  QSslSocket, the SDK server on node's https module) and are driven by the same"
    echo "  \`pelva-bench-client --ca-cert\`; their CPU is the server's, from /proc. The \"plain HTTP, same driver\""
    echo "  rows run that driver over http, so that TLS's cost is the ratio of two rows of one run. pelva closes"
    echo "  the connection after each answer, so each of its calls makes a full TLS handshake; node keeps it open."
    echo "- The stdio 100 B row runs five times per side and round, pelva and the floor right after each other:"
    echo "  its round trip is mostly two wake-ups across CPUs, whose cost drifts by a third over seconds on a"
    echo "  shared machine, whichever side runs."
    echo "- Rates are medians of requests per second over the measured calls (after a warm-up); p50/p99 are"
    echo "  medians of the per-run percentiles. CPU is the time the measured process spent on the CPU per call"
    echo "  or event (all threads, user and system; servers from /proc, clients from getrusage or"
    echo "  process.cpuUsage()), which hardly depends on what else the machine runs, unlike the rates."
    echo "  Faults are the measured server's minor page faults per call (from /proc)."
    echo "- Memory: peak resident set of the receiving process (server: wait4 of the child; client: getrusage of"
    echo "  itself when the answer is delivered), for one message of $big_mib MiB of JSON text. The SDK is measured"
    echo "  here with its default allocator only (its stdio side takes minutes per message)."
    echo "- Allocator: \"default\" runs every process with the C library's allocator as it starts"
    echo "  (PELVA_ALLOCATOR_TUNING=0); \"tuned\" runs every process, the SDK's node included, with the heap-trim"
    echo "  threshold at 256 MiB and the mmap threshold at 32 MiB, as the example hosts set them (the core"
    echo "  library's opt-in \`McpAllocatorTuning::apply()\`)."
    echo "- Event delay: \`pelva-bench-raw timely\` calls notify (one notification, then the host blocks its event"
    echo "  loop for 100 ms before it answers), 15 times; the delay runs from the end of the call's write to the"
    echo "  notification's arrival at the raw reader (the event stream over HTTP, standard output over stdio),"
    echo "  so it includes the call's own trip. A notification held back until the answer arrives 100 ms late;"
    echo "  the target is judged on the 90th percentile, so that one delay from the shared machine's scheduler"
    echo "  does not decide it (the largest is shown)."
} >"$root/bench/RESULTS.md"

echo
echo "== results ($machine, $when)"
cat "$table"
echo
echo "Written to bench/RESULTS.md; server logs in $log"
if ((failures > 0)); then
    echo "$failures run(s) failed" >&2
    exit 1
fi
