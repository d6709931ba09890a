// One fuzz target's checked-in inputs -- its seeds (fuzz/corpus/<target>/)
// and the inputs of past findings (fuzz/regressions/<target>/) -- run through
// the target as libFuzzer runs them, built with this build's compiler and
// sanitizers: an input that crashes the target, hangs it or draws a
// sanitizer report fails here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const std::string kFuzzDir = std::string(ZU_SOURCE_DIR) + "/fuzz";

std::vector<std::string> inputs()
{
   std::vector<std::string> out;
   for (const char *kind : {"corpus", "regressions"}) {
      const std::filesystem::path dir = kFuzzDir + "/" + kind + "/" + ZU_FUZZ_TARGET;
      std::error_code ec;
      for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
         if (e.is_regular_file()) {
            out.push_back(std::string(kind) + "/" + e.path().filename().string());
         }
      }
   }
   std::sort(out.begin(), out.end());
   return out;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, RunsClean)
{
   const std::string path = kFuzzDir + "/" + GetParam().substr(0, GetParam().find('/')) + "/" +
                            ZU_FUZZ_TARGET + GetParam().substr(GetParam().find('/'));
   std::ifstream in(path, std::ios::binary);
   ASSERT_TRUE(in) << path;
   std::ostringstream bytes;
   bytes << in.rdbuf();
   const std::string data = bytes.str();
   EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()),
             0);
}

std::string case_name(const ::testing::TestParamInfo<std::string> &info)
{
   std::string name = std::string(ZU_FUZZ_TARGET) + "_" + info.param;
   std::replace_if(
      name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); },
      '_');
   return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Replay, ::testing::ValuesIn(inputs()), case_name);

} // namespace
