// A plain driver for libFuzzer-style targets, so fuzzing needs no clang: it runs
// every file of a seed corpus, then random mutations of them for a given number
// of seconds. Any target defining LLVMFuzzerTestOneInput links with it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
