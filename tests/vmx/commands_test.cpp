// vmx's command language: each command's answers, good and bad.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

// Adds nothing to VmxTest; the tests run under a suite name of their own.
class VmxCommands : public VmxTest {};

// text with each {KEY} of the table replaced.
std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>> &table)
{
   for (const auto &[key, value] : table) {
      // Replaces every occurrence, searching from the start each time, in table order: "write {D}
      // 0" becomes "write " + d.descriptor + " 0".
      for (size_t at; (at = text.find(key)) != std::string::npos;) {
         text.replace(at, key.size(), value);
      }
   }
   return text;
}

TEST_F(VmxCommands, EachCommandAnswersOkOrSaysWhatIsWrong)
{
   // 1 << 20 is the 1048576 bytes the "ends beyond" answer names; "write {D} 1044480 4k" ends
   // exactly there, 1044480 + 4096 = 1048576.
   const DiskFiles d = make_disk("d", 1 << 20);
   // A name with a space, reachable only through the quoted write case.
   const DiskFiles spaced = make_disk("sp ace", 1 << 20);
   // Exists but is no descriptor, so it gets "not a disk (status 3)" where a missing file gets "no
   // disk".
   write_file(root_.path() + "/junk.vmdk", "not a descriptor\n");
   // Both disks start open, hence "open {D}" answers that it is already open.
   auto vmx = session({d.descriptor, spaced.descriptor});

   struct Case {
      const char *command;
      const char *answer;  // what the answer starts with
   };
   // The cases share one vmx and run in order: the first wait-idle counts the two workloads before
   // it, 10 and 3 writes making 13; the second sees only the timed seq workload; the third finds
   // none. close {D} makes the next close fail, and opening {R}/./d.vmdk brings the same disk back
   // for unstun {D}.
   const Case cases[] = {
      {"write {D} 0 4096 7", "ok"},
      {"write {D} 1044480 4k", "ok"},
      {"write \"{S}\" 512 512", "ok"},
      {"write {D} x 4096", "error: bad OFFSET: x"},
      {"write {D} 0 -1", "error: bad LENGTH: -1"},
      {"write {D} 0 4096 s", "error: bad SEED: s"},
      {"write {D} 100 4096", "error: the offset and length must be multiples of 512"},
      {"write {D} 0 0", "error: the offset and length must be multiples of 512"},
      {"write {D} 1m 512", "error: the write ends beyond the disk's 1048576 bytes"},
      {"write {D} 0 128m", "error: a write is at most 67108864 bytes"},
      {"write {R}/none.vmdk 0 512", "error: {R}/none.vmdk is not open"},
      {"write {D} 0", "error: usage: write DISK OFFSET LENGTH [SEED]"},
      {"workload {D} rand 4k 2 10", "ok"},
      {"workload {D} seq 1k-8k 2 3 4", "ok"},
      {"workload {D} zig 4k 2 10", "error: the workload is rand or seq, not zig"},
      {"workload {D} rand 4k-1k 2 10", "error: bad SIZE: 4k-1k"},
      {"workload {D} rand 4k 0 10", "error: bad DEPTH: 0"},
      {"workload {D} rand 4k 2 ten", "error: bad COUNT: ten"},
      {"workload {D} rand 4k 2 0", "error: bad COUNT: 0"},
      {"workload {D} rand 4k 2 xs", "error: bad SECONDS: xs"},
      {"workload {D} rand 1000 2 10", "error: write sizes must be multiples of 512"},
      {"workload {D} rand 2m 2 10", "error: the write size is larger than {D}"},
      {"workload {D} rand 4k 2", "error: usage: workload DISK rand|seq SIZE DEPTH"},
      {"wait-idle", "ok workloads=2 writes=13 bytes="},
      {"workload {D} seq 4k 1 0.01s", "ok"},
      {"wait-idle", "ok workloads=1 writes="},
      {"wait-idle", "ok workloads=0 writes=0 bytes=0 failed=0"},
      {"checksum {R}/none.vmdk", "error: no disk {R}/none.vmdk"},
      {"checksum {R}/junk.vmdk", "error: cannot open {R}/junk.vmdk (status 3)"},
      {"open {D}", "error: {D} is already open"},
      {"open {R}/none.vmdk", "error: no disk {R}/none.vmdk"},
      {"open {R}/junk.vmdk", "error: {R}/junk.vmdk is not a disk (status 3)"},
      {"open {D} sideways", "error: unknown open flag: sideways"},
      {"close {R}/none.vmdk", "error: {R}/none.vmdk is not open"},
      {"stun {R}/none.vmdk", "error: {R}/none.vmdk is not open"},
      {"unstun {R}/none.vmdk", "error: {R}/none.vmdk is not open"},
      {"detach {D} maybe", "error: detach takes \"delete\" or nothing after the disk, not maybe"},
      {"attach {R}/none.vmdk", "error: no disk {R}/none.vmdk"},
      {"attach {D}", "ok"},
      {"detach {R}/junk.vmdk", "error: {R}/junk.vmdk is not a disk"},
      {"stun {D}", "ok"},
      {"unstun {D}", "ok"},
      {"close {D}", "ok"},
      {"close {D}", "error: {D} is not open"},
      {"open {R}/./d.vmdk", "ok"},
      {"unstun {D}", "ok"},
      {"detach {D} delete", "ok"},
      {"frobnicate {D}", "error: unknown command: frobnicate"},
      {"wait-idle now", "error: usage: wait-idle"},
      {"quit now", "error: usage: quit"},
      {"write \"{D} 0 512", "error: a double quote is not closed"},
   };
   const std::vector<std::pair<std::string, std::string>> paths = {
      {"{D}", d.descriptor}, {"{S}", spaced.descriptor}, {"{R}", root_.path()}};
   for (const Case &c : cases) {
      const std::string command = substitute(c.command, paths);
      const std::string expected = substitute(c.answer, paths);
      const std::string answer = vmx->ask(command);
      // Only the prefix must match, since some answers go on with counts and sizes.
      EXPECT_EQ(answer.compare(0, expected.size(), expected), 0)
         << command << "\n  answered: " << answer << "\n  expected: " << expected;
      if (expected == "ok") {
         // An "ok" case must match exactly, so no text may follow it.
         EXPECT_EQ(answer, "ok") << command;
      }
   }
   quit(*vmx);
}

TEST_F(VmxCommands, BlankAndCommentLinesGetNoAnswer)
{
   // No disks are open; the checksum below names a disk made after the start.
   auto vmx = session({});
   // Were the blank or comment lines answered, checksum would read their answer.
   const DiskFiles d = make_disk("d", 4096);
   // All lines go in one send, and the 4096 bytes of a fresh disk read as zeros.
   EXPECT_EQ(vmx->ask("\n   \n# a comment\n\t# another\nchecksum " + d.descriptor),
             "ok " + sha256_hex(std::string(4096, '\0')));
   quit(*vmx);
}

TEST_F(VmxCommands, CommandsComeFromAFileAndItsEndQuits)
{
   const DiskFiles d = make_disk("d", 64 * 1024);
   const std::string commands = root_.path() + "/commands";
   // The first line ends in \r\n and the last has no newline; the output shows both are read as
   // commands.
   write_file(commands, "write " + d.descriptor + " 0 4096 3\r\nchecksum " + d.descriptor +
                           "\nbogus");
   auto vmx = run({"--commands", commands, d.descriptor});
   // The exit code is 0 although the last command failed; the end of the file ends the run.
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   // The seed-3 pattern on the first 4096 bytes, then 60 KiB of zeros: the whole 64 KiB disk.
   std::string image = pattern(3, 0, 4096) + std::string(60 * 1024, '\0');
   EXPECT_EQ(vmx->out(), "vmx: ready\nok\nok " + sha256_hex(image) +
                            "\nerror: unknown command: bogus\n");
   EXPECT_EQ(data(d), image);
}

} // namespace
} // namespace zutest
