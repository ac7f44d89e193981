#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer, both
# with warnings as errors; then builds every fuzz target and runs each for a
# short while over its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVA_BUILD_TESTS=ON -DPELVA_WARNINGS_AS_ERRORS=ON
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== API reference (fails on any Doxygen warning)"
cmake --build build --target docs   # the API reference, in build/docs/html; fails on any Doxygen warning

echo "== installed package used by a host project outside the tree"
rm -rf build/install-root build/package-host build/pkgconfig-host
cmake --install build --prefix "$PWD/build/install-root" >/dev/null
test -f build/install-root/share/doc/pelva/html/index.html
cmake -S tests/package-host -B build/package-host -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/install-root"
cmake --build build/package-host
ctest --test-dir build/package-host --output-on-failure

echo "== a host built with pkg-config alone against the installed tree"
mkdir -p build/pkgconfig-host
cp tests/package-host/pkgconfig/main.cpp build/pkgconfig-host/
(
    root="$PWD/build/install-root"
    cd build/pkgconfig-host
    export PKG_CONFIG_PATH="$root/lib/pkgconfig"
    c++ -std=c++17 -fPIC main.cpp -o pkgconfig-host $(pkg-config --cflags --libs pelvaserver pelvaclient) -Wl,-rpath,"$root/lib"
    ./pkgconfig-host
)

echo "== the demo, on the programs just built"
PELVA_DEMO_BIN="$PWD/build/bin" ./scripts/demo.sh

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELVA_SANITIZE=ON -DPELVA_BUILD_TESTS=ON \
    -DPELVA_WARNINGS_AS_ERRORS=ON
cmake --build build-asan -j"$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzz targets (clang, libFuzzer): build, then a short run of each over its corpus"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DPELVA_BUILD_FUZZ=ON -DPELVA_BUILD_TESTS=OFF -DPELVA_BUILD_EXAMPLES=OFF
cmake --build build-fuzz -j"$jobs"
fuzz_seconds=${PELVA_FUZZ_SECONDS:-10}
fuzzers=(build-fuzz/bin/pelva-fuzz-*)
test -x "${fuzzers[0]}"
for fuzzer in "${fuzzers[@]}"; do
    name=${fuzzer##*/pelva-fuzz-}
    # New inputs go to a scratch folder, never into the corpus in the tree.
    scratch=build-fuzz/smoke/$name
    rm -rf "$scratch" && mkdir -p "$scratch"
    corpus=()
    [ -d "fuzz/corpus/$name" ] && corpus=("fuzz/corpus/$name")
    if "$fuzzer" -max_total_time="$fuzz_seconds" -artifact_prefix="$scratch-crash-" "$scratch" "${corpus[@]}" \
        >"$scratch.log" 2>&1; then
        echo "$name: $(grep -E '^Done [0-9]+ runs' "$scratch.log" | tail -n 1)"
    else
        tail -n 60 "$scratch.log"
        echo "fuzz target $name failed; the input is $scratch-crash-* (log: $scratch.log)"
        exit 1
    fi
done
