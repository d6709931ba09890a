// The demo's summary: a long lag comes with the words that say why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/demo/report.h"
#include "host/demo/sync_history.h"

namespace zutest {
namespace {

std::string summary_text(const zudemo::Summary &s)
{
   char *buf = nullptr;
   size_t len = 0;
   FILE *out = open_memstream(&buf, &len);
   zudemo::print_summary(out, s);
   fclose(out);
   std::string text(buf, len);
   free(buf);
   return text;
}

zudemo::Summary full_rate_run(size_t fills)
{
   zudemo::Summary s;
   s.totals.writes = s.totals.proven = 20560;
   s.totals.by_own_ack = 5028;
   s.totals.by_sync = 15532;
   s.lag_p50 = 5.96;
   s.lag_p99 = 16.77;
   s.lag_max = 20.03;
   s.carried_by[zudemo::kAfterRingFilled] = 15485;
   s.carried_by["the first full sync"] = 47;
   s.ring_fills = fills;
   return s;
}

// Below the lag, once the ring has filled: the guest outran the gateway, how
// often the ring filled, and how many writes the syncs after it carried.
TEST(DemoSummary, ALagOfARingThatFilledSaysWhy)
{
   const std::string text = summary_text(full_rate_run(2));
   const size_t lag = text.find("lag, write completion to its bytes at the gateway");
   const size_t why =
      text.find("    the guest wrote faster than its writes reached the gateway: the ring filled "
                "twice, the disks\n    paused, and differential syncs carried 15485 writes "
                "written meanwhile; the lag is that backlog\n");
   ASSERT_NE(lag, std::string::npos) << text;
   ASSERT_NE(why, std::string::npos) << text;
   EXPECT_LT(lag, why);
   EXPECT_EQ(text.find('\n', lag) + 1, why) << "the words follow the lag's row\n" << text;
}

TEST(DemoSummary, ARingThatNeverFilledAddsNoWords)
{
   zudemo::Summary s = full_rate_run(0);
   s.carried_by.erase(zudemo::kAfterRingFilled);
   const std::string text = summary_text(s);
   EXPECT_EQ(text.find("wrote faster"), std::string::npos) << text;
}

TEST(DemoSummary, TimesAreCountedInWords)
{
   EXPECT_EQ(zudemo::times_text(1), "once");
   EXPECT_EQ(zudemo::times_text(2), "twice");
   EXPECT_EQ(zudemo::times_text(7), "7 times");
   EXPECT_NE(zudemo::ring_fill_words(1, 1).find("the ring filled once, the disks paused, and "
                                                "differential syncs carried 1 write written"),
             std::string::npos);
}

} // namespace
} // namespace zutest
