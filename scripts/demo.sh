#!/usr/bin/env bash
# Installs what is missing, builds pelva and its example programs, and shows
# them at work on loopback:
#   1. pelva-echo-server over Streamable HTTP, pelva-client calling both tools;
#   2. the same over stdio;
#   3. pelva-client over stdio through pelva-bridge to the HTTP echo server.
# PELVA_DEMO_BIN=DIR skips the build and runs the programs in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo needs no node packages; the tests do.
PELVA_SKIP_NPM=1 ./scripts/setup.sh

build=build-demo
bin="$PWD/$build/bin"
if [ -n "${PELVA_DEMO_BIN:-}" ]; then
    # Programs built already (the test command runs the demo on its own build).
    bin="$PELVA_DEMO_BIN"
else
    mkdir -p "$build"
    echo "== Building pelva into $build/ (log: $build/demo-build.log)"
    if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVA_BUILD_TESTS=OFF -DPELVA_BUILD_EXAMPLES=ON \
            && cmake --build "$build"; } >"$build/demo-build.log" 2>&1; then
        tail -n 40 "$build/demo-build.log"
        echo "== Build failed; see $build/demo-build.log" >&2
        exit 1
    fi
fi

server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

# The bearer token lives in the environment only, never on a command line.
PELVA_DEMO_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
export PELVA_DEMO_TOKEN

# Port 0: the server picks a free port and prints the URL it serves as its first line.
coproc ECHO_SERVER { exec "$bin/pelva-echo-server" --http http://127.0.0.1:0/mcp --token-env PELVA_DEMO_TOKEN; }
server_pid=$ECHO_SERVER_PID
url=""
read -r -t 15 url <&"${ECHO_SERVER[0]}" || true
if [ -z "$url" ]; then
    echo "== pelva-echo-server did not start" >&2
    exit 1
fi

echo
echo "== 1. pelva-echo-server serving Streamable HTTP at $url (bearer token required);"
echo "==    pelva-client calls echo, then notify, whose notifications arrive on the event stream"
"$bin/pelva-client" --http "$url" --token-env PELVA_DEMO_TOKEN --timeout 15 \
    --call echo '{"text":"Hello over Streamable HTTP"}' \
    --call notify '{"count":3}' --notifications 3

echo
echo "== 2. the same over stdio: pelva-client starts pelva-echo-server --stdio as its child"
"$bin/pelva-client" --stdio "\"$bin/pelva-echo-server\" --stdio" --timeout 15 \
    --call echo '{"text":"Hello over stdio"}' \
    --call notify '{"count":3}' --notifications 3

echo
echo "== 3. a stdio-only client: pelva-client starts pelva-bridge, which carries every"
echo "==    message to the HTTP echo server of run 1 and back"
"$bin/pelva-client" --stdio "\"$bin/pelva-bridge\" --serve stdio --connect $url --token-env PELVA_DEMO_TOKEN" --timeout 15 \
    --call echo '{"text":"Hello through the bridge"}' \
    --call notify '{"count":2}' --notifications 2

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
if [ "$status" -ne 0 ]; then
    echo "== pelva-echo-server ended with status $status" >&2
    exit 1
fi
echo
echo "== Demo finished: three sessions, both tools, all notifications. The programs are in $bin;"
echo "== try '$bin/pelva-client --help'."
