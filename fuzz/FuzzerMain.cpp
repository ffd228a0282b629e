// libFuzzer's entry point for one target: VERDAQUIN_FUZZ_ENTRY names the function of
// FuzzTargets.hpp this executable fuzzes.

#include "fuzz/FuzzTargets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return verdaquin::fuzz::VERDAQUIN_FUZZ_ENTRY(data, size);
}
