// zu-demo's command line: a refused value says what a good one is.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/demo/options.h"

namespace zutest {
namespace {

// Tests zu-demo's option parser. Each Refusal row goes through parse, which puts the program name
// in front and builds an argv pointing into the row's own strings; the parse must return Error
// with exactly the row's reason text. The last test checks that the smallest disk, 4m, is taken
// together with a write size range.
struct Refusal {
   const char *name;
   std::vector<std::string> args;
   const char *why;  // the whole reason given
};

// Prints the arguments separated by spaces, so a failing row shows its command line.
void PrintTo(const Refusal &r, std::ostream *os)
{
   for (const std::string &a : r.args) {
      *os << a << ' ';
   }
}

// args is taken by value, so the inserted "zu-demo" and the data() pointers refer to this copy,
// which lives until parse_options returns. argv holds only argc entries, with no null pointer
// after them.
zudemo::ParseResult parse(std::vector<std::string> args, zudemo::Options *o, std::string *why)
{
   args.insert(args.begin(), "zu-demo");
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   return zudemo::parse_options(static_cast<int>(argv.size()), argv.data(), o, why);
}

class DemoRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(DemoRefusals, SayWhatAGoodValueIs)
{
   zudemo::Options o;
   std::string why;
   EXPECT_EQ(parse(GetParam().args, &o, &why), zudemo::ParseResult::Error);
   EXPECT_EQ(why, GetParam().why);
}

const Refusal kRefusals[] = {
   {"DiskSizeBelowTheSmallest", {"--disk-size", "1m"},
    "bad value for --disk-size: 1m (the smallest is 4m)"},
   {"DiskSizeJustBelowTheSmallest", {"--disk-size", "4095k"},
    "bad value for --disk-size: 4095k (the smallest is 4m)"},
   {"DiskSizeNotWholeMiB", {"--disk-size", "4097k"},
    "bad value for --disk-size: 4097k (a multiple of 1m)"},
   {"DiskSizeNotASize", {"--disk-size", "big"},
    "bad value for --disk-size: big (a size: bytes, or with a suffix k, m, g)"},
   {"UnknownWorkload", {"--workload", "zigzag"}, "bad value for --workload: zigzag (rand or seq)"},
   {"NoDepth", {"--depth", "0"}, "bad value for --depth: 0 (from 1 to 1024)"},
   {"NoWait", {"--wait", "0"}, "bad value for --wait: 0 (seconds above 0, at most 1000000)"},
   {"WriteSizeNotSectors", {"--size", "100"},
    "bad value for --size: 100 (a size or MIN-MAX, multiples of 512 from 512 to 64m)"},
   {"WriteLargerThanTheDisk", {"--disk-size", "4m", "--size", "8m"},
    "--size is larger than --disk-size"},
   {"MissingValue", {"--disk-size"}, "--disk-size needs a value"},
   {"UnknownOption", {"--colour"}, "unknown argument --colour"},
};

// Each row's name becomes the test's suffix, for example
// Values/DemoRefusals.SayWhatAGoodValueIs/NoDepth.
INSTANTIATE_TEST_SUITE_P(Values, DemoRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                            return std::string(info.param.name);
                         });

TEST(DemoOptions, TheSmallestDiskIsTaken)
{
   zudemo::Options o;
   std::string why;
   EXPECT_EQ(parse({"--disk-size", "4m", "--size", "4k-256k"}, &o, &why), zudemo::ParseResult::Run)
      << why;
   // 4ull << 20 is 4194304 bytes, the "4m" given; the << why above shows the reason if the parse
   // refused.
   EXPECT_EQ(o.disk_size, 4ull << 20);
}

} // namespace
} // namespace zutest
