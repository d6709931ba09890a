// Management requests on a CG whose VM runs or has just stopped, with the
// real programs: what an operator is told matches what the CG then does.
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

// The sidecars of a disk, which keep its CG's configuration.
void remove_sidecars(const TestDisk &d)
{
   for (int n = 1; n <= 5; n++) {
      std::filesystem::remove(d.descriptor + "-sidecar" + std::to_string(n));
   }
}

// The VM stops while its CG's last records still go to a slow gateway (it
// applies an IO message every 200 ms, and the VM wrote 600 of them).  The
// CG is deleted: the delete drops what the ring still holds, says so, and
// answers success only with the CG gone.  Moving the CG to another gateway
// then works at once, as the README tells it: the disks' sidecars removed,
// the CG made again with the other gateway's port, the VM started again,
// which replicates there, every replica equal to its disk.
TEST_F(E2eTest, ADeletedCgIsGoneAtOnceAndTheVmMovesToAnotherGateway)
{
   disk_count = 1;
   ASSERT_NO_FATAL_FAILURE(start_all({"--apply-delay-ms", "200"}));
   ASSERT_TRUE(first_sync_ended());
   ASSERT_EQ(h.vmx("workload " + disks[0].descriptor + " seq 64k 8 600"), "ok");
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
   ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, "all LIs disconnected"));

   const E2eHarness::CimResult del =
      h.cim({"del_cg", "vm_instance_uuid=" + kVm, "cgid=" + kCg, "vm_name=e2e"});
   EXPECT_EQ(del.code, 0) << del.out;
   EXPECT_EQ(h.log_count(E2eHarness::Daemon, "the CG was deleted while its last records were "
                                             "still going to the gateway, dropping them"),
             1u);
   EXPECT_EQ(h.log_count(E2eHarness::Daemon, ": cleanup done"), 1u)
      << "a delete that answered success left its CG behind";
   const E2eHarness::CimResult list = h.cim({"get_cg_list"});
   EXPECT_EQ(list.code, 0) << list.out;
   EXPECT_EQ(list.out, "");

   remove_sidecars(disks[0]);
   ASSERT_TRUE(h.start_gateway({}, 20000, E2eHarness::Gateway2)) << h.err(E2eHarness::Gateway2);
   ASSERT_NO_FATAL_FAILURE(add_cg("127.0.0.1", h.gateway_port(E2eHarness::Gateway2)));
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway2, "marker FULL_SYNC_END", 1, 90000));
   ASSERT_EQ(h.vmx("workload " + disks[0].descriptor + " rand 4k-64k 8 200 7"), "ok");
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal(60000, E2eHarness::Gateway2));
}

class GatewayAddressChange : public E2eTest,
                             public ::testing::WithParamInterface<AddressChange> {};

// A running CG, after its first sync, is given a new gateway address while
// the old gateway still answers: the CG's link moves to the new gateway (its
// handshake asks for a full sync there, a gateway new to the CG), every
// write that follows reaches it, and the CG's info names the address of the
// link it shows as connected.
TEST_P(GatewayAddressChange, TheLinkMovesToTheNewAddressWhileTheOldGatewayStillAnswers)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   const std::string port = std::to_string(h.gateway_port());
   ASSERT_TRUE(h.start_gateway({"--listen", "127.0.0.2:" + port}, 20000, E2eHarness::Gateway2))
      << h.err(E2eHarness::Gateway2);

   if (GetParam() == AddressChange::ChangeGwIp) {
      const E2eHarness::CimResult r =
         h.cim({"change_gw_ip", "payload=127.0.0.2", "vm_instance_uuid=" + kVm, "cgid=" + kCg,
                "vm_name=e2e"});
      ASSERT_EQ(r.code, 0) << r.out;
   } else {
      ASSERT_NO_FATAL_FAILURE(add_cg("127.0.0.2"));
   }
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway2, "connection 1: handshake", 1, 30000))
      << "the link stays with the old gateway";
   ASSERT_NO_FATAL_FAILURE(start_workload(2.0, 31));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal(60000, E2eHarness::Gateway2));

   const E2eHarness::CimResult info = h.cim({"get_cg_info", "cgid=" + kCg});
   EXPECT_EQ(info.code, 0) << info.out;
   EXPECT_NE(info.out.find("\"gw_ip\":\"127.0.0.2\""), std::string::npos) << info.out;
   EXPECT_NE(info.out.find("\"gw_conn_state\":\"Connected\""), std::string::npos) << info.out;
   EXPECT_TRUE(all_running());
}

INSTANTIATE_TEST_SUITE_P(By, GatewayAddressChange,
                         ::testing::Values(AddressChange::ChangeGwIp, AddressChange::AddCg),
                         address_change_name);

} // namespace
} // namespace e2etest
