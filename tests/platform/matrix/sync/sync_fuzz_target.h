// The fuzz target over the sliding-sync answer path: parse, apply every room to a room model,
// read back everything computed, and round-trip the record. Must never crash or throw.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
