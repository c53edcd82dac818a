#!/usr/bin/env bash
# Builds the libFuzzer targets into fuzz/build/ (or $FUZZ_BUILD_DIR): the plain C++ core from
# src/ (the engine's units included, so zlib and threads are linked) and each harness, all with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
# Needs a clang whose standard library headers give std::source_location (clang 15 or newer
# with libstdc++ 12); CXX picks the compiler, else clang++-16 or clang++.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD_DIR:-fuzz/build}
mkdir -p "$out/obj"

if [[ -z ${CXX:-} ]]; then
    CXX=$(command -v clang++-16 || command -v clang++ || true)
    [[ -n $CXX ]] || { echo "no clang++ found (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 1; }
fi
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS -Wall -Wextra -Isrc
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)
targets=(vcf_reader window_label chunk_reader variant_lines)
core=(vcf strand site_index context reference progress chunk_reader variant_lines engine)

# The core is compiled once with coverage instrumentation but without libFuzzer's main.
pids=()
for unit in "${core[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "src/$unit.cpp" -o "$out/obj/$unit.o" & pids+=($!)
done
for target in "${targets[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "fuzz/fuzz_$target.cpp" -o "$out/obj/fuzz_$target.o" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

core_objects=()
for unit in "${core[@]}"; do core_objects+=("$out/obj/$unit.o"); done
for target in "${targets[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "$out/obj/fuzz_$target.o" "${core_objects[@]}" \
        -o "$out/fuzz_$target" -lz -pthread
done
