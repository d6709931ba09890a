/*
 * Helpers behind the end-to-end fixture: a checksum of a disk file, a teardown that stops the
 * programs and prints their logs on failure, and the steps that build disks, write and register
 * the CG text, and start the gateway, daemon and vmx. start_all runs those steps in that order,
 * and the port the gateway reports becomes gateway_port, which add_cg writes into the CG text and
 * restart_gateway listens on again. replicas_equal polls until every disk matches its replica
 * image at the gateway or its deadline passes.
 */
#include "tests/e2e/e2e_system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/cg_texts.h"
#include "tests/support/files.h"

namespace e2etest {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

} // namespace

// Hashes the first `size` bytes with the FNV offset basis and prime, reading a MiB at a time. Any
// bytes the file lacks count as zeros. Returns 0 when the file cannot be opened or a read fails.
uint64_t file_checksum(const std::string &path, uint64_t size)
{
   const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return 0;
   }
   uint64_t h = 1469598103934665603ull;
   std::string buf(kMiB, '\0');
   for (uint64_t off = 0; off < size; off += kMiB) {
      ssize_t n = 0;
      // Keeps reading after short reads, at off + n, until the MiB is full or pread returns 0 at
      // end of file.
      for (ssize_t r; static_cast<size_t>(n) < kMiB &&
                      (r = pread(fd, buf.data() + n, kMiB - static_cast<size_t>(n),
                                 static_cast<off_t>(off) + n)) != 0;) {
         if (r < 0) {
            n = -1;
            break;
         }
         n += r;
      }
      if (n < 0) {
         close(fd);
         return 0;
      }
      // Zeroes what the read did not fill, so a short file hashes as if padded with zeros and no
      // bytes of the previous MiB carry over. For size 1.5 MiB and a 1 MiB file, the second round
      // reads n = 0 and hashes 0.5 MiB of zeros.
      memset(buf.data() + n, 0, kMiB - static_cast<size_t>(n));
      // Eight bytes a step: byte steps took seconds a file under the
      // thread checker.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kMiB, size - off));
      // Mixes whole eight-byte words first, then the tail a byte at a time. A len of 13 takes one
      // word and five bytes.
      size_t i = 0;
      for (uint64_t word; i + sizeof word <= len; i += sizeof word) {
         memcpy(&word, buf.data() + i, sizeof word);
         h = (h ^ word) * 1099511628211ull;
      }
      for (; i < len; i++) {
         h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
      }
   }
   close(fd);
   return h;
}

void E2eTest::TearDown()
{
   // An orderly stop, the VM first: under the leak checker each program
   // checks its leaks as it exits and fails its exit code with them, which a
   // program killed by the harness never does.
   for (auto p : {E2eHarness::Vmx, E2eHarness::Daemon, E2eHarness::Gateway, E2eHarness::Gateway2}) {
      // Only programs still running are stopped, so one a test already stopped or killed is not
      // stopped twice.
      if (h.running(p)) {
         EXPECT_EQ(h.stop(p), 0) << "program " << p << " did not stop cleanly; stderr:\n" << h.err(p);
      }
   }
   // Whatever failed, the logs tell why.
   if (HasFailure()) {
      for (auto p : {E2eHarness::Daemon, E2eHarness::Vmx, E2eHarness::Gateway, E2eHarness::Gateway2}) {
         const std::string log = h.log(p);
         // Prints only the tail of each log, so a long run does not flood the failure output.
         ADD_FAILURE() << "log of program " << p << " (last 3000 bytes):\n"
                       << log.substr(log.size() > 30000 ? log.size() - 30000 : 0)
                       << "\nstderr:\n" << h.err(p);
      }
   }
}

void E2eTest::make_disks(uint64_t prefill)
{
   for (unsigned n = 0; n < disk_count; n++) {
      TestDisk d;
      // make_disk answers an error text, empty on success. A failing disk ends the loop, and the
      // disks made before it stay in `disks`.
      const std::string err = zudemo::make_disk(h.root() + "/vm", n, kDiskSize, prefill, &d);
      ASSERT_EQ(err, "");
      disks.push_back(d);
   }
}

std::string E2eTest::write_cg_text(const std::string &gw_ip, int port)
{
   // A port of 0 means the fixture's own gateway_port.
   std::string keys = zutest::cg_key_lines(kCg, kVm, kLocalCg, gw_ip,
                                           static_cast<unsigned>(port != 0 ? port : gateway_port),
                                           static_cast<unsigned>(disks.size()));
   const std::string memory = "VM_MEMORY_MB = 4096";
   // The key text must hold exactly "VM_MEMORY_MB = 4096". Otherwise find gives npos and replace
   // throws std::out_of_range.
   keys.replace(keys.find(memory), memory.size(), "VM_MEMORY_MB = " + std::to_string(vm_memory_mb));
   std::string text =
      "CG_START\n" + keys + "\tFEATURE_SUPPORT = " + std::to_string(feature_support) + "\n";
   for (const TestDisk &d : disks) {
      text += "\tRU_START\n\t\tRU_ID = " + d.unit_uuid + "\n\t\tVMDK_ID = " + d.vmdk_uuid +
              "\n\t\tVMDK_PATH = " + d.descriptor + "\n\t\tRU_SIZE = " +
              std::to_string(kDiskSize) + "\n\tRU_END\n";
   }
   text += "CG_END\n";
   const std::string conf = h.root() + "/cg.conf";
   zutest::write_file(conf, text);
   return conf;
}

void E2eTest::add_cg(const std::string &gw_ip, int port)
{
   const std::string conf = write_cg_text(gw_ip, port);
   const E2eHarness::CimResult r = h.cim({"add_cg", "payload=@" + conf, "vm_instance_uuid=" + kVm,
                                         "cgid=" + kCg, "vm_name=e2e"});
   ASSERT_EQ(r.code, 0) << r.out;
}

void E2eTest::start_vmx()
{
   std::vector<std::string> names;
   for (const TestDisk &d : disks) {
      names.push_back(d.descriptor);
   }
   ASSERT_TRUE(h.start_vmx(kVm, names, vmx_args)) << h.err(E2eHarness::Vmx);
}

void E2eTest::start_all(const std::vector<std::string> &gateway_args)
{
   if (disks.empty()) {
      ASSERT_NO_FATAL_FAILURE(make_disks());
   }
   ASSERT_TRUE(h.start_gateway(gateway_args)) << h.err(E2eHarness::Gateway);
   // Read once the gateway listens and before add_cg, which writes this port into the CG text.
   gateway_port = h.gateway_port();
   ASSERT_TRUE(h.start_daemon(daemon_args)) << h.err(E2eHarness::Daemon);
   ASSERT_NO_FATAL_FAILURE(add_cg());
   ASSERT_NO_FATAL_FAILURE(start_vmx());
}

void E2eTest::restart_gateway(const std::vector<std::string> &args)
{
   // Listens again on the same port, so the CG the daemon already holds still names the gateway.
   std::vector<std::string> all = {"--listen", "127.0.0.1:" + std::to_string(gateway_port)};
   all.insert(all.end(), args.begin(), args.end());
   ASSERT_TRUE(h.start_gateway(all)) << h.err(E2eHarness::Gateway);
}

void E2eTest::start_workload(double seconds, uint64_t seed, const std::string &sizes,
                             unsigned depth)
{
   char amount[32];
   // The workload length is scaled by kSpeed and written with two decimals. Each disk gets its own
   // seed: seed 71 with two disks gives 71 and 72.
   snprintf(amount, sizeof amount, "%.2fs", seconds * kSpeed);
   for (size_t i = 0; i < disks.size(); i++) {
      ASSERT_EQ(h.vmx("workload " + disks[i].descriptor + " rand " + sizes + " " +
                      std::to_string(depth) + " " + amount + " " + std::to_string(seed + i)),
                "ok");
   }
}

std::string E2eTest::wait_idle(int timeout_ms)
{
   return h.vmx("wait-idle", timeout_ms);
}

::testing::AssertionResult E2eTest::replicas_equal(int timeout_ms, E2eHarness::Program gateway)
{
   // Polls every 200 ms. On timeout, the failure names only what differed in the last round,
   // including any comparison error.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   std::string why;
   for (;;) {
      why.clear();
      for (const TestDisk &d : disks) {
         const zudemo::Comparison c =
            zudemo::compare_with_replica(d, h.replica_dir(gateway) + "/" + d.unit_uuid + ".img");
         if (!c.error.empty()) {
            why += c.error + "; ";
         } else if (!c.equal) {
            why += d.descriptor + ": " + std::to_string(c.differing_mib) +
                   " MiB differ from its replica, the first at byte " +
                   std::to_string(c.first_difference) + "; ";
         }
      }
      if (why.empty()) {
         return ::testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() > deadline) {
         return ::testing::AssertionFailure() << why;
      }
      pause_ms(200);
   }
}

::testing::AssertionResult E2eTest::all_running()
{
   std::string down;
   // names[p] relies on Daemon, Vmx and Gateway having the values 0, 1 and 2, in this order.
   const char *names[] = {"iofilterd", "vmx", "zu-gateway"};
   for (auto p : {E2eHarness::Daemon, E2eHarness::Vmx, E2eHarness::Gateway}) {
      if (!h.running(p)) {
         down += std::string(names[p]) + " ";
      }
   }
   if (down.empty()) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "not running: " << down;
}

} // namespace e2etest
