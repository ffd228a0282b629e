// Every seed input of every fuzz target, fed to the same entry function the fuzzer runs (built
// here with the project's compiler, and under ASan+UBSan in the sanitizer preset): the
// properties each entry asserts hold for every file of fuzz/corpus/<target>/, so an input once
// found by fuzzing and added there keeps being checked in every test run. A failing property
// aborts with its expression and place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/FuzzTargets.hpp"

namespace {

struct Target {
    const char* corpus;
    int (*entry)(const std::uint8_t*, std::size_t);
};

class CorpusReplayTest : public ::testing::TestWithParam<Target> {};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(CorpusReplayTest, EverySeedInputKeepsTheTargetsProperties) {
    const std::filesystem::path dir = std::filesystem::path(VERDAQUIN_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().corpus;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = readFile(entry.path());
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++files;
    }
    EXPECT_GT(files, 0u) << "no seed inputs in " << dir;
}

using namespace verdaquin::fuzz;

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplayTest,
                         ::testing::Values(Target{"connect-head", &connectHead}, Target{"request-parser", &requestParser},
                                           Target{"client-hello", &clientHello},
                                           Target{"websocket-frame", &webSocketFrame},
                                           Target{"rule-document", &ruleDocument},
                                           Target{"provider-message", &providerMessage},
                                           Target{"session-file", &sessionFile},
                                           Target{"quic-initial", &quicInitial},
                                           Target{"response-head", &responseHead},
                                           Target{"response-parser", &responseParser}),
                         [](const ::testing::TestParamInfo<Target>& target) {
                             std::string name = target.param.corpus;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
