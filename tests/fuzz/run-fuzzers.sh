#!/usr/bin/env bash
# Builds the fuzz targets with AddressSanitizer in their own build folder and runs each one
# briefly on its seeds: run-fuzzers.sh <source dir> <build dir> <seconds per target>.
# Exit 77 (skipped) when no compiler here can build them with AddressSanitizer.
set -euo pipefail
src=$1
build=$2
seconds=${3:-5}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cpp" <<'CPP'
#include <expected>
int main() { std::expected<int, int> e = 0; return *e; }
CPP

# clang with libFuzzer when it can compile our C++23; otherwise g++ with the stand-in driver.
if command -v clang++ >/dev/null && clang++ -std=c++2b -fsanitize=fuzzer-no-link,address \
        "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    cc=clang cxx=clang++
    flags="-fsanitize=fuzzer-no-link,address"
elif g++ -std=c++23 -fsanitize=address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "run-fuzzers: clang cannot build this C++23 code; using g++ with the replay driver"
    cc=gcc cxx=g++
    flags="-fsanitize=address"
else
    echo "run-fuzzers: no compiler here builds the fuzz targets with AddressSanitizer"
    exit 77
fi

# -O1 with line tables keeps the cold build short and the reports readable.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
    -DCMAKE_C_FLAGS="-O1 -g1 $flags -fno-omit-frame-pointer" \
    -DCMAKE_CXX_FLAGS="-O1 -g1 $flags -fno-omit-frame-pointer" \
    -DWH_BUILD_FUZZERS=ON -DWH_BUILD_UI=OFF -DWH_BUILD_BENCH=OFF -DWH_TEST_BUILD=ON >/dev/null
cmake --build "$build" --target wh_fuzzers -j 4

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
status=0
while read -r name; do
    [ -n "$name" ] || continue
    seeds=("$src/tests/fixtures/mail")
    [ -d "$src/tests/fuzz/corpus/$name" ] && seeds+=("$src/tests/fuzz/corpus/$name")
    # libFuzzer adds what it finds to the first folder: a scratch copy, never the sources.
    work="$build/corpus/$name"
    mkdir -p "$work"
    echo "run-fuzzers: $name for ${seconds}s"
    if ! "$build/tests/$name" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 \
            -seed=1 "$work" "${seeds[@]}"; then
        echo "run-fuzzers: $name failed"
        status=1
    fi
done <"$build/fuzz-targets.txt"
exit $status
