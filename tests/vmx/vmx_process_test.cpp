// The tests' handle on a running vmx: each vmx under one root keeps its own
// standard error, so that what one says (a sanitizer's report, an error a
// test checks word for word) is never lost to another started after it.
#include <gtest/gtest.h>

#include <string>

#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

class VmxProcessTest : public VmxTest {};

TEST_F(VmxProcessTest, EachVmxKeepsItsOwnStandardError)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   // The first copies its log to standard error; the second says nothing there.
   auto first = session({}, {"--library", kOpLogFilter}, {"VMIOF_LOG_STDERR=1"});
   const std::string said = first->err();
   ASSERT_NE(said.find("vmx: filter dorvel"), std::string::npos) << said;
   auto second = session({}, {"--library", kOpLogFilter, "--log", root_.path() + "/second.log"});
   EXPECT_EQ(second->err(), "");
   EXPECT_EQ(first->err().substr(0, said.size()), said);
   // The first still writes to its own.
   ASSERT_EQ(first->ask("open " + d.descriptor), "ok");
   EXPECT_NE(first->err().find("op_log: open"), std::string::npos) << first->err();
   EXPECT_EQ(second->err(), "");
   quit(*second);
   quit(*first);
}

} // namespace
} // namespace zutest
