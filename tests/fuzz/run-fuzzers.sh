#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs with AddressSanitizer and UndefinedBehavior-
# Sanitizer in their own build folder, then runs each one on its seeds:
#   run-fuzzers.sh <source dir> <build dir> [runs per target] [seconds per target]
# With a run count the smoke run is short and repeatable (fixed seed); with 0 runs and a time
# the targets fuzz for that long each (scripts/fuzz-long). Any sanitizer report ends the
# target with a failure: nothing is recovered from. Exit 77 (skipped) when no clang here can
# build our C++ with libFuzzer.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
runs=${3:-2000}
seconds=${4:-20}
jobs=${WH_FUZZ_JOBS:-4}

# libstdc++ 12 guards <expected> behind the concepts level of C++20's final wording; clang 16
# implements it but still announces an older level, so the level is declared here.
concepts="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
# Asio 1.18 looks for clang's coroutines under their pre-standard name; they are there.
coroutines="-DASIO_HAS_CO_AWAIT=1"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <expected>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size)
{
    std::expected<std::size_t, int> e = size;
    return e ? 0 : 1;
}
CPP

cxx=""
for candidate in clang++-16 clang++-17 clang++-18 clang++; do
    if command -v "$candidate" >/dev/null &&
        "$candidate" -std=c++2b $concepts -fsanitize=fuzzer,address,undefined \
            "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
        cxx=$candidate
        break
    fi
done
if [ -z "$cxx" ]; then
    echo "run-fuzzers: no clang here builds our C++ with libFuzzer (install clang-16 and libclang-rt-16-dev)"
    exit 77
fi
cc=${cxx/clang++/clang}

# -O1 with line tables keeps the cold build short, the folder small and the reports readable.
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
common="-O1 -gline-tables-only $sanitize -fno-omit-frame-pointer"
# A folder configured earlier with another compiler cannot be switched over: start it afresh.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")\|CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$common" -DCMAKE_CXX_FLAGS="$common $concepts $coroutines" \
    -DWH_BUILD_FUZZERS=ON -DWH_BUILD_UI=OFF -DWH_BUILD_BENCH=OFF -DWH_TEST_BUILD=ON >/dev/null
cmake --build "$build" --target wh_fuzzers -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Reports name files and lines when a symbolizer is at hand.
for symbolizer in "/usr/lib/llvm-${cxx##*-}/bin/llvm-symbolizer" "$(command -v llvm-symbolizer || true)"; do
    if [ -x "$symbolizer" ]; then
        export ASAN_SYMBOLIZER_PATH=$symbolizer
        break
    fi
done

# One target: its scratch corpus first (libFuzzer adds what it finds to the first folder, never
# to the sources), then its seeds. The log keeps libFuzzer's final statistics.
run_target() {
    local name=$1 seeds=() budget
    [ -d "$src/tests/fuzz/corpus/$name" ] && seeds+=("$src/tests/fuzz/corpus/$name")
    # Message parsers also start from the mail fixtures.
    if grep -q '^// fuzz-seeds: mail' "$src/tests/fuzz/$name.cpp"; then
        seeds+=("$src/tests/fixtures/mail")
    fi
    local work="$build/corpus/$name"
    mkdir -p "$work"
    if [ "$runs" -gt 0 ]; then
        budget=(-runs="$runs" -max_total_time="$seconds" -seed=1)
    else
        budget=(-max_total_time="$seconds")
    fi
    "$build/tests/$name" "${budget[@]}" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/$name-" "$work" "${seeds[@]}" \
        >"$build/$name.log" 2>&1
}

# WH_FUZZ_PARALLEL targets at a time (one by default); WH_FUZZ_ONLY="a b" picks targets.
parallel=${WH_FUZZ_PARALLEL:-1}
names=()
while read -r name; do
    [ -n "$name" ] || continue
    [ -z "${WH_FUZZ_ONLY:-}" ] || [[ " $WH_FUZZ_ONLY " == *" $name "* ]] || continue
    names+=("$name")
done <"$build/fuzz-targets.txt"
declare -A pids
for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    if [ "$runs" -gt 0 ]; then echo "run-fuzzers: $name for $runs runs"; else echo "run-fuzzers: $name for ${seconds}s"; fi
    run_target "$name" &
    pids[$name]=$!
done
status=0
for name in "${names[@]}"; do
    wait "${pids[$name]}" && failed=0 || failed=1
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log" | tail -n 1)
    if [ $failed = 0 ]; then
        echo "run-fuzzers: $name ${execs:-?} runs, clean"
    else
        tail -n 60 "$build/$name.log"
        echo "run-fuzzers: $name FAILED; the input is in $build/$name-*"
        status=1
    fi
done
exit $status
