// The host's statuses in vmx's errors: status 11 reads "held by another
// process" only where the host refused a disk that another process holds
// (the host then says why); the same number from the filter keeps the
// errno's meaning.
#include <gtest/gtest.h>

#include <string>

#include "host/vmx/status.h"

namespace {

TEST(VmxStatus, ElevenIsHeldByAnotherProcessOnlyWhenTheHostRefusedTheDisk)
{
   struct Case {
      VMIOF_Status st;
      std::string why;  // the host's reason: "" when the filter answered
      std::string error;
   };
   const std::string held = "another process holds /d.vmdk open";
   const Case cases[] = {
      {11, held, "open failed with status 11 (EWOULDBLOCK: held by another process): " + held},
      {11, "", "open failed with status 11 (EAGAIN: Resource temporarily unavailable)"},
      {5, "cannot lock /d-flat.vmdk: Input/output error",
       "open failed with status 5 (EIO: Input/output error): cannot lock /d-flat.vmdk: "
       "Input/output error"},
      {3, "", "open failed with status 3 (VMIOF_BAD_PARAM: bad argument)"},
      {999, "", "open failed with status 999 (unknown status)"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(vmx::op_error("open", c.st, c.why), c.error);
   }
}

} // namespace
