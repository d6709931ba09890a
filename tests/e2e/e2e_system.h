// The whole system in a test: two small disks of one VM with data on them, a
// CG of both created with cim-invoke, iofilterd, zu-gateway and vmx under the
// harness's root, guest workloads, and the check that each replica equals its
// disk once the guest is idle.  Timers run 20 times faster.  Under the
// sanitizers everything is slower, so the workloads are shorter there.
#ifndef ZU_TESTS_E2E_SYSTEM_H
#define ZU_TESTS_E2E_SYSTEM_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/demo/disks.h"
#include "tests/support/e2e_harness.h"

namespace e2etest {

using zutest::E2eHarness;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSpeed = 0.4;  // what a workload does, as a share of the plain build's
#else
constexpr double kSpeed = 1.0;
#endif

using TestDisk = zudemo::DemoDisk;

class E2eTest : public ::testing::Test {
protected:
   static constexpr uint64_t kDiskSize = 64ull << 20;
   static inline const std::string kVm = "5e2e0000-0000-4000-8000-00000000a001";
   static inline const std::string kCg = "5e2e0000-0000-4000-8000-00000000c001";
   static inline const std::string kLocalCg = "5e2e0000-0000-4000-8000-00000000c002";

   // env: what every program runs with (see E2eHarness).
   E2eTest(const std::string &build_dir, std::vector<std::string> env) : h(std::move(env), build_dir) {}
   explicit E2eTest(const std::string &build_dir) : E2eTest(build_dir, {"VMIOF_TIMER_SCALE=20"}) {}
#ifdef ZU_BUILD_DIR
   E2eTest() : E2eTest(ZU_BUILD_DIR) {}
#endif
   void TearDown() override;

   // disk_count disks, each with `prefill` bytes of data in 1 MiB pieces
   // spread over it.
   void make_disks(uint64_t prefill = 8ull << 20);
   // The CG of the disks, replicating to the gateway at gw_ip and port (0:
   // the port of the running gateway); add_cg must answer success.
   void add_cg(const std::string &gw_ip = "127.0.0.1", int port = 0);
   // The text add_cg sends, written to a file under the root; its path.
   std::string write_cg_text(const std::string &gw_ip = "127.0.0.1", int port = 0);
   // Gateway (with gateway_args), daemon (with daemon_args), CG and vmx;
   // fatal failures when one does not start.
   void start_all(const std::vector<std::string> &gateway_args = {});
   void start_vmx();
   // The gateway started again on the port the CG names.
   void restart_gateway(const std::vector<std::string> &args = {});

   // A random-write workload on every disk in the background: `seconds`
   // (scaled by kSpeed) of writes of `sizes` bytes, `depth` in flight.
   void start_workload(double seconds, uint64_t seed, const std::string &sizes = "4k-64k",
                       unsigned depth = 8);
   // Waits until the guest is idle; "ok ..." from vmx.
   std::string wait_idle(int timeout_ms = 60000);
   // Lets time pass while the guest writes.
   static void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

   // Whether every replica equals its disk within timeout_ms (the guest
   // idle); what differs when not.
   ::testing::AssertionResult replicas_equal(int timeout_ms = 30000,
                                             E2eHarness::Program gateway = E2eHarness::Gateway);

   // Whether the CG's first full sync ends (the gateway's "marker
   // FULL_SYNC_END"); the bound is for a sanitizer build on a loaded machine,
   // where the sync of the disks takes tens of seconds.
   bool first_sync_ended() const
   {
      return h.wait_log(E2eHarness::Gateway, "marker FULL_SYNC_END", 1, 90000);
   }

   // Whether iofilterd, vmx and zu-gateway all still run.
   ::testing::AssertionResult all_running();

   E2eHarness h;
   std::vector<TestDisk> disks;
   unsigned disk_count = 2;
   // The VM's memory in the CG's text, which sizes the ring (a tenth of it,
   // 256 MiB at the least).
   unsigned vm_memory_mb = 4096;
   // The CG's FEATURE_SUPPORT bits (1: a disk may change size; 4: the link to
   // the gateway over TLS).
   unsigned feature_support = 0;
   // The port the CG names: the gateway's first.
   int gateway_port = 0;
   // Arguments of iofilterd in start_all.
   std::vector<std::string> daemon_args;
   // Arguments of vmx before its disks in start_vmx.
   std::vector<std::string> vmx_args;
};

// How the running CG is given a new gateway address: by change_gw_ip, or
// by add_cg with a text that names the new address; the rows' names.
enum class AddressChange { ChangeGwIp, AddCg };
inline std::string address_change_name(const ::testing::TestParamInfo<AddressChange> &i)
{
   return i.param == AddressChange::ChangeGwIp ? "change_gw_ip" : "add_cg";
}

// A checksum (64-bit FNV-1a over 8-byte words, then the bytes of a piece's
// tail) of a file's first `size` bytes, reading zeros past its end; 0 when it
// cannot be read.
uint64_t file_checksum(const std::string &path, uint64_t size);

} // namespace e2etest

#endif
