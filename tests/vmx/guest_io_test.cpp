// The guest's writes through vmx: where their bytes land, the checksum, the
// workloads, and how stun and close hold and drain them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/data_sum.h"
#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

// Plain sessions with no filter library unless a test passes one.
class VmxGuestIO : public VmxTest {};

TEST_F(VmxGuestIO, WrittenBytesLandAtTheDisksOffsetsInTheFlatFile)
{
   // The disk's data starts 8 sectors into its flat file.
   const uint64_t cap = 1 << 20;
   const DiskFiles d = make_disk("d", cap, 8);
   auto vmx = session({d.descriptor});
   struct Write {
      uint64_t offset;
      uint64_t length;
      uint64_t seed;
   };
   // The writes overlap on purpose: 1536+1536 and 2048+512 fall inside the first 4 KiB. Applying
   // them to image in order gives the bytes the last writer left; the seed-0 write sends no seed
   // and expects pattern 0.
   const Write writes[] = {
      {0, 4096, 1}, {1536, 1536, 2}, {cap - 512, 512, 3}, {65536, 65536, 0}, {2048, 512, 4}};
   std::string image(cap, '\0');
   for (const Write &w : writes) {
      std::ostringstream cmd;
      cmd << "write " << d.descriptor << " " << w.offset << " " << w.length;
      if (w.seed != 0) {
         cmd << " " << w.seed;
      }
      ASSERT_EQ(vmx->ask(cmd.str()), "ok") << cmd.str();
      image.replace(w.offset, w.length, pattern(w.seed, w.offset, w.length));
   }
   // Each write is on the disk once answered.
   EXPECT_EQ(data(d), image);
   // The bytes before d.start keep their fill byte, so no write landed in front of the data.
   EXPECT_EQ(read_file(d.flat).substr(0, d.start), std::string(d.start, '\x5a'));
   // With a data offset, the checksum covers only the disk's bytes, not the area in front of them.
   EXPECT_EQ(vmx->ask("checksum " + d.descriptor), "ok " + sha256_hex(image));
   quit(*vmx);
   EXPECT_EQ(data(d), image);
}

TEST_F(VmxGuestIO, TheChecksumIsTheSha256OfTheFlatFile)
{
   const DiskFiles d = make_disk("d", 3 << 20);
   auto vmx = session({d.descriptor});
   ASSERT_EQ(vmx->ask("workload " + d.descriptor + " rand 4k-64k 4 300 9"), "ok");
   // A prefix check, because the byte total of random sizes varies.
   ASSERT_EQ(vmx->ask("wait-idle").rfind("ok workloads=1 writes=300 ", 0), 0u);
   EXPECT_EQ(vmx->ask("checksum " + d.descriptor), "ok " + sha256_hex(read_file(d.flat)));
   quit(*vmx);
}

TEST_F(VmxGuestIO, ASequentialWorkloadWritesItsSeedsPatternInOrder)
{
   const DiskFiles d = make_disk("d", 256 * 1024);
   auto vmx = session({d.descriptor});
   // 80 writes of 4 KiB on a 64-block disk: the last 16 wrap to the start.
   ASSERT_EQ(vmx->ask("workload " + d.descriptor + " seq 4k 1 80 7"), "ok");
   EXPECT_EQ(vmx->ask("wait-idle"), "ok workloads=1 writes=80 bytes=327680 failed=0");
   std::string image(256 * 1024, '\0');
   for (uint64_t n = 0; n < 80; n++) {
      // Sequential offsets wrap every 64 blocks, so n = 70 goes to 6 × 4096 = 24576. Replacing in
      // n order leaves each block with the last write's seed.
      const uint64_t offset = n % 64 * 4096;
      image.replace(offset, 4096, pattern(vmx::workload_write_seed(7, n), offset, 4096));
   }
   EXPECT_EQ(data(d), image);
   quit(*vmx);
}

TEST_F(VmxGuestIO, TheRecordHasEveryWriteWithItsDiskAndRange)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   const std::string record = root_.path() + "/writes";
   auto vmx = session({d.descriptor}, {"--record", record});
   ASSERT_EQ(vmx->ask("workload " + d.descriptor + " rand 1k-8k 8 200 3"), "ok");
   ASSERT_EQ(vmx->ask("write " + d.descriptor + " 512 512"), "ok");
   ASSERT_EQ(vmx->ask("wait-idle").rfind("ok workloads=1 writes=200 ", 0), 0u);
   quit(*vmx);

   // The host gave the disk its uuid when vmx attached it.
   const std::string descriptor = read_file(d.descriptor);
   // The 12 characters of `ddb.uuid = "` are skipped, and the hex digits up to the closing quote
   // are kept.
   const size_t at = descriptor.find("ddb.uuid = \"");
   ASSERT_NE(at, std::string::npos);
   std::string uuid_hex;
   for (size_t i = at + 12; descriptor[i] != '"'; i++) {
      if (isxdigit(static_cast<unsigned char>(descriptor[i]))) {
         uuid_hex.push_back(descriptor[i]);
      }
   }
   std::istringstream lines(read_file(record));
   int count = 0;
   int short_writes = 0;
   uint64_t total = 0;
   std::set<uint64_t> orders;
   bool command_seen = false;
   for (std::string line; std::getline(lines, line); count++) {
      std::istringstream f(line);
      double when = 0;
      std::string uuid;
      uint64_t offset = 0;
      uint64_t length = 0;
      int status = -1;
      std::string kind;
      uint64_t order = 0;
      std::string sum;
      std::string path;
      // Record fields: time, uuid, offset, length, status, kind, order and sum, with the rest of
      // the line as the path.
      f >> when >> uuid >> offset >> length >> status >> kind >> order >> sum;
      std::getline(f >> std::ws, path);
      // With no daemon to replicate to there are no sync reads: every line
      // is a write, each with its own place in the order of transfers.
      EXPECT_EQ(kind, "write") << line;
      // insert().second is false on a repeat, so each order value must be new and nonzero.
      EXPECT_TRUE(order > 0 && orders.insert(order).second) << line;
      if (offset == 512 && length == 512) {
         command_seen = true;
         // The command's write had no seed, so its bytes are pattern 0, and the sum is data_sum as
         // 16 hex digits.
         const std::string bytes = pattern(0, 512, 512);
         char want[17];
         snprintf(want, sizeof want, "%016llx",
                  static_cast<unsigned long long>(zuhost::data_sum(bytes.data(), bytes.size())));
         EXPECT_EQ(sum, want) << line;
      }
      // A value above 1e9 is an absolute Unix time, not an offset from the start.
      EXPECT_GT(when, 1e9) << line;
      std::string plain;
      // The record's uuid has dashes and the descriptor's does not, so both are reduced to hex
      // digits.
      for (char c : uuid) {
         if (c != '-') {
            plain.push_back(c);
         }
      }
      EXPECT_EQ(plain, uuid_hex) << line;
      EXPECT_EQ(status, 0) << line;
      EXPECT_EQ(path, d.descriptor) << line;
      EXPECT_EQ(offset % 512, 0u) << line;
      EXPECT_TRUE(length % 512 == 0 && length <= 8192 && offset + length <= (1u << 20)) << line;
      total += length;
      // Workload writes are at least 1 KiB, so only the 512-byte command write counts as short.
      short_writes += length < 1024 ? 1 : 0;
   }
   // The workload's 200 of 1 KiB or more, and the write command's.
   EXPECT_EQ(count, 201);
   EXPECT_TRUE(command_seen);
   EXPECT_EQ(short_writes, 1);
   EXPECT_GT(total, 200u * 1024);
}

TEST_F(VmxGuestIO, AStunDrainsHeldWritesAndParksTheWorkloadUntilTheUnstun)
{
   // The filter holds each write 2 ms before it passes it on.
   const DiskFiles d = make_disk("d", 1 << 20);
   auto vmx = session({d.descriptor}, {"--library", kOpLogFilter}, {"OP_LOG_HOLD=1"});
   // 400 sequential 4 KiB writes at depth 4, with seed 5.
   ASSERT_EQ(vmx->ask("workload " + d.descriptor + " seq 4k 4 400 5"), "ok");
   ASSERT_EQ(vmx->ask("stun " + d.descriptor), "ok");
   EXPECT_EQ(vmx->ask("write " + d.descriptor + " 0 512"),
             "error: " + d.descriptor + " is stunned");
   // Nothing moves while the disk is stunned, and wait-idle does not wait
   // for a workload that waits for the unstun.
   const std::string stunned = data(d);
   // Gives a workload that was not parked time to change the data before the comparison.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   // The parked workload is not counted, so wait-idle returns at once.
   EXPECT_EQ(vmx->ask("wait-idle"), "ok workloads=0 writes=0 bytes=0 failed=0");
   EXPECT_EQ(data(d), stunned);
   ASSERT_EQ(vmx->ask("unstun " + d.descriptor), "ok");
   // 400 × 4096 = 1638400 bytes once the unstun releases it.
   EXPECT_EQ(vmx->ask("wait-idle"), "ok workloads=1 writes=400 bytes=1638400 failed=0");
   quit(*vmx);
}

TEST_F(VmxGuestIO, TheGuestRunsOnlyOnceEveryStunIsUndone)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   auto vmx = session({d.descriptor});
   const std::string write = "write " + d.descriptor + " 0 512";
   const std::string stunned = "error: " + d.descriptor + " is stunned";
   // Stuns nest: two stuns need two unstuns. A third unstun with no stun left still answers ok,
   // and the next single stun is undone by a single unstun, so the surplus leaves no debt.
   const std::pair<std::string, std::string> steps[] = {
      {"stun", stunned}, {"stun", stunned}, {"unstun", stunned}, {"unstun", "ok"},
      {"unstun", "ok"},  {"stun", stunned}, {"unstun", "ok"},
   };
   for (const auto &[op, after] : steps) {
      ASSERT_EQ(vmx->ask(op + " " + d.descriptor), "ok") << op;
      EXPECT_EQ(vmx->ask(write), after) << "after " << op;
   }
   // An opened disk waits for its first unstun.
   const DiskFiles e = make_disk("e", 1 << 20);
   ASSERT_EQ(vmx->ask("open " + e.descriptor), "ok");
   EXPECT_EQ(vmx->ask("write " + e.descriptor + " 0 512"),
             "error: " + e.descriptor + " is stunned");
   ASSERT_EQ(vmx->ask("unstun " + e.descriptor), "ok");
   EXPECT_EQ(vmx->ask("write " + e.descriptor + " 0 512"), "ok");
   quit(*vmx);
}

TEST_F(VmxGuestIO, CloseStopsTheDisksWorkloadAndWaitsForItsWrites)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   auto vmx = session({d.descriptor}, {"--library", kOpLogFilter}, {"OP_LOG_HOLD=1"});
   // A 60 s workload of held writes; the sleep lets some be in flight before the close.
   ASSERT_EQ(vmx->ask("workload " + d.descriptor + " rand 4k 4 60s"), "ok");
   std::this_thread::sleep_for(std::chrono::milliseconds(30));
   // close answers ok only after the workload is stopped and its writes are drained.
   ASSERT_EQ(vmx->ask("close " + d.descriptor, 10000), "ok");
   const std::string idle = vmx->ask("wait-idle");
   // The stopped workload still shows in wait-idle, with none of its writes failed.
   EXPECT_EQ(idle.rfind("ok workloads=1 writes=", 0), 0u) << idle;
   EXPECT_NE(idle.find(" failed=0"), std::string::npos) << idle;
   // Nothing is logged after the close, so no write reached the filter after it.
   EXPECT_EQ(op_names().back(), "close");
   quit(*vmx);
}

} // namespace
} // namespace zutest
