#!/usr/bin/env bash
# Builds the libFuzzer targets into fuzz/build/ (or $FUZZ_BUILD_DIR): the plain C++ core from
# src/core and src/engine (the engine's units included, so zlib and threads are linked) and each harness, all with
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
targets=(vcf_reader window_label chunk_reader variant_lines indel pairing)
# Every unit of src/core and src/engine but the engine's Python face.
core=()
for source in src/core/*.cpp src/engine/*.cpp; do
    [[ $source == src/engine/engine_module.cpp ]] || core+=("${source%.cpp}")
done

# The core is compiled once with coverage instrumentation but without libFuzzer's main.
pids=()
for unit in "${core[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$unit.cpp" -o "$out/obj/${unit##*/}.o" & pids+=($!)
done
for target in "${targets[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "fuzz/fuzz_$target.cpp" -o "$out/obj/fuzz_$target.o" & pids+=($!)
done
# The module inflates BGZF blocks with libdeflate where the build finds it, else with zlib: where
# its header is here, the chunk reader is built a second time on libdeflate for its own target.
libdeflate=0
if printf '#include <libdeflate.h>\n' | "$CXX" -E -x c++ - >/dev/null 2>&1; then
    libdeflate=1
    "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -DMUTCONTEXTOR_HAVE_LIBDEFLATE -c src/engine/chunk_reader.cpp \
        -o "$out/obj/chunk_reader_libdeflate.o" & pids+=($!)
fi
for pid in "${pids[@]}"; do wait "$pid"; done

core_objects=()
for unit in "${core[@]}"; do core_objects+=("$out/obj/${unit##*/}.o"); done
for target in "${targets[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "$out/obj/fuzz_$target.o" "${core_objects[@]}" \
        -o "$out/fuzz_$target" -lz -pthread
done
rm -f "$out/fuzz_chunk_reader_libdeflate"
if [[ $libdeflate -eq 1 ]]; then
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "$out/obj/fuzz_chunk_reader.o" "$out/obj/chunk_reader_libdeflate.o" \
        -o "$out/fuzz_chunk_reader_libdeflate" -ldeflate -lz -pthread
fi
