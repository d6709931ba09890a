// The guest's commands: write, workload, checksum, wait-idle.
#include <cinttypes>
#include <cstdio>

#include "host/vmx/checksum.h"
#include "host/vmx/commands.h"
#include "host/vmx/numbers.h"
#include "host/vmx/vm.h"

namespace vmx {

std::string cmd_write(Session &s, const Args &a)
{
   uint64_t offset = 0;
   uint64_t length = 0;
   uint64_t seed = 0;
   // OFFSET and LENGTH take size suffixes ("1m"), while SEED is plain decimal and stays 0 when
   // omitted.
   if (!parse_size(a[1], &offset)) {
      return error("bad OFFSET: " + a[1]);
   }
   if (!parse_size(a[2], &length)) {
      return error("bad LENGTH: " + a[2]);
   }
   if (a.size() > 3 && !parse_u64(a[3], &seed)) {
      return error("bad SEED: " + a[3]);
   }
   const std::string err = s.vm.write(Vm::disk_name(a[0]), offset, length, seed);
   return err.empty() ? ok() : error(err);
}

std::string cmd_workload(Session &s, const Args &a)
{
   WorkloadPlan plan;
   if (a[1] == "rand") {
      plan.kind = WorkloadKind::Random;
   } else if (a[1] == "seq") {
      plan.kind = WorkloadKind::Sequential;
   } else {
      return error("the workload is rand or seq, not " + a[1]);
   }
   uint64_t depth = 0;
   // SIZE is one size or a "MIN-MAX" range, and DEPTH must lie from 1 to kMaxDepth.
   if (!parse_size_range(a[2], &plan.size_min, &plan.size_max)) {
      return error("bad SIZE: " + a[2]);
   }
   if (!parse_u64(a[3], &depth) || depth == 0 || depth > kMaxDepth) {
      return error("bad DEPTH: " + a[3]);
   }
   plan.depth = static_cast<uint32_t>(depth);
   const std::string &amount = a[4];
   // A trailing 's' makes the amount a duration ("2.5s" is 2.5 seconds); otherwise it is a nonzero
   // write count ("1000").
   if (!amount.empty() && amount.back() == 's') {
      if (!parse_seconds(std::string_view(amount).substr(0, amount.size() - 1), &plan.seconds)) {
         return error("bad SECONDS: " + amount);
      }
   } else if (!parse_u64(amount, &plan.count) || plan.count == 0) {
      return error("bad COUNT: " + amount);
   }
   if (a.size() > 5 && !parse_u64(a[5], &plan.seed)) {
      return error("bad SEED: " + a[5]);
   }
   // RATE takes a size suffix here, and a zero is not refused by this test.
   if (a.size() > 6 && !parse_size(a[6], &plan.rate_bytes)) {
      return error("bad RATE: " + a[6]);
   }
   const std::string err = s.vm.start_workload(Vm::disk_name(a[0]), plan);
   return err.empty() ? ok() : error(err);
}

std::string cmd_checksum(Session &, const Args &a)
{
   std::string hex;
   // Checksums the disk by name, without the Vm; the hex digest is the answer's detail.
   const std::string err = disk_sha256(Vm::disk_name(a[0]), &hex);
   return err.empty() ? ok(hex) : error(err);
}

std::string cmd_wait_idle(Session &s, const Args &)
{
   WorkloadTotals ended;
   // ended receives the totals of the workloads that ended, which the Vm fills while it waits.
   s.vm.wait_idle(&ended);
   char detail[160];
   // 160 bytes hold the four labels and four numbers of at most 20 digits each.
   snprintf(detail, sizeof detail,
            "workloads=%" PRIu64 " writes=%" PRIu64 " bytes=%" PRIu64 " failed=%" PRIu64,
            ended.workloads, ended.writes, ended.bytes, ended.failed);
   return ok(detail);
}

} // namespace vmx
