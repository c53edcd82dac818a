// CHECK for the fuzz targets: an independent check that fails aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* target, const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: check failed: %s [%.*s]\n", target, what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace fuzz

#define CHECK(condition, detail) \
    do {                         \
        if (!(condition)) fuzz::fail(FUZZ_TARGET_NAME, #condition, detail); \
    } while (0)
