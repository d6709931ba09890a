// A gateway that misbehaves as real ones do -- it acknowledges twice or late,
// asks for flow control, stops reading -- while the guest writes: every
// replica ends equal to its disk, and acknowledgements that match nothing
// cost no connection.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

// The connection numbers of the gateway's lines "connection N<after>".
std::set<int> connections_with(const std::string &log, const std::string &after)
{
   std::set<int> out;
   std::istringstream in(log);
   const std::string prefix = "zu-gateway: connection ";
   for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(prefix);
      if (at == std::string::npos) {
         continue;
      }
      size_t end = at + prefix.size();
      const int n = atoi(line.c_str() + end);
      while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) {
         end++;
      }
      if (line.compare(end, after.size(), after) == 0) {
         out.insert(n);
      }
   }
   return out;
}

class MisbehavingGatewayTest : public E2eTest {
protected:
   // The guest writes for 3 s after the first sync, against a gateway
   // started with args: the replicas end equal to the disks over the
   // daemon's first and only connection.
   void replicate_over_one_connection(const std::vector<std::string> &args)
   {
      ASSERT_NO_FATAL_FAILURE(start_all(args));
      ASSERT_TRUE(first_sync_ended());
      ASSERT_NO_FATAL_FAILURE(start_workload(3, 81));
      EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
      EXPECT_TRUE(replicas_equal());
      EXPECT_EQ(connections_with(h.log(E2eHarness::Gateway), " from "), std::set<int>{1});
      EXPECT_TRUE(all_running());
   }
};

// Every IO acknowledged twice: the second copies are ignored.
TEST_F(MisbehavingGatewayTest, DuplicateAcknowledgementsCostNoConnection)
{
   ASSERT_NO_FATAL_FAILURE(replicate_over_one_connection({"--duplicate-acks"}));
   EXPECT_NE(h.log_count(E2eHarness::Daemon, "ignoring..."), 0u);
}

// Every IO acknowledged 300 ms late.
TEST_F(MisbehavingGatewayTest, LateAcknowledgementsCostNoConnection)
{
   ASSERT_NO_FATAL_FAILURE(replicate_over_one_connection({"--ack-delay-ms", "300"}));
}

// Two seconds after each sync the gateway asks for flow control, and closes
// the connection once its late acknowledgements (1 s late) have gone out.
// The daemon pauses, flushes its ring, ignores the acknowledgements that come
// after the flush, connects again when the gateway has closed and catches up
// with a differential sync.  The daemon itself ends a connection only for a
// message the flush left half sent, never for an acknowledgement.
TEST_F(MisbehavingGatewayTest, FlowControlPausesTheCgUntilTheGatewayConnectsAgain)
{
   ASSERT_NO_FATAL_FAILURE(start_all({"--flow-control-every", "2", "--ack-delay-ms", "1000"}));
   ASSERT_TRUE(first_sync_ended());
   // Small writes, so that a message is seldom left half sent.
   ASSERT_NO_FATAL_FAILURE(start_workload(8, 91, "4k", 1));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "connection 2: handshake"));
   EXPECT_TRUE(replicas_equal(60000));
   EXPECT_NE(h.log_count(E2eHarness::Daemon, "received flow control from gateway"), 0u);
   EXPECT_NE(h.log_count(E2eHarness::Daemon, "ignoring...") +
                h.log_count(E2eHarness::Daemon, "no iomsg in shared memory to delete"),
             0u);
   const std::string log = h.log(E2eHarness::Gateway);
   const std::set<int> closed = connections_with(log, " closed: ");
   const std::set<int> by_gateway = connections_with(log, ": closing after flow control");
   EXPECT_FALSE(closed.empty());
   size_t by_daemon = 0;
   for (int n : closed) {
      by_daemon += by_gateway.count(n) == 0 ? 1 : 0;
   }
   EXPECT_LE(by_daemon, h.log_count(E2eHarness::Daemon, "is left partly sent, dropping the link"));
   EXPECT_TRUE(all_running());
}

// The gateway stops reading its first connection in the middle of the
// writes while it still heart-beats.  The guest is never held; once the VM
// stops, the daemon gives the gateway its budget (2 s here) to take the
// CG's last records, then drops the link and tears the CG down, so that the
// VM, started again, replicates over a new connection and its replicas catch
// up.
TEST_F(MisbehavingGatewayTest, AGatewayThatStopsReadingIsLeftWhenTheVmStops)
{
   daemon_args = {"--gw-finish-budget-s", "2"};
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   h.kill(E2eHarness::Gateway);
   ASSERT_NO_FATAL_FAILURE(restart_gateway({"--sync", "diff", "--stop-reading-after", "40"}));
   ASSERT_TRUE(h.wait_log(E2eHarness::Gateway, "marker DRL_SYNC_END", 1, 30000));
   // Writes by count, not by time: however slow the machine, the guest
   // writes far more (about 80 MiB) than the socket buffers between the
   // daemon and the gateway take once the gateway stops reading, so records
   // are still in the ring when the VM stops.
   for (size_t i = 0; i < disks.size(); i++) {
      ASSERT_EQ(h.vmx("workload " + disks[i].descriptor + " rand 4k-64k 8 1200 " +
                      std::to_string(101 + i)),
                "ok");
   }
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "connection 1: stopped reading after 40 IO"));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   const E2eHarness::CimResult list = h.cim({"get_cg_list"});
   EXPECT_EQ(list.code, 0) << list.out;

   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
   // A control message caught by the full link waits its own budget (60 s).
   ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, ": cleanup done", 1, 90000));
   EXPECT_TRUE(h.wait_log(E2eHarness::Daemon, "while the CG's last records go, dropping the link"));
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "connection 2: handshake", 1, 30000));
   EXPECT_TRUE(replicas_equal(60000));
   EXPECT_TRUE(all_running());
}

// For 4 s from its first handshake the gateway closes each link as soon as
// the daemon's start marker has followed the handshake, while the guest
// writes.  The daemon waits before each next connection, longer each time
// (50 ms, 100 ms and so on up to the gateway timer's 1.5 s here, where
// timers run 20 times faster), instead of connecting again a few
// milliseconds later, hundreds of times a second: the window sees a handful
// of links.  Once the gateway keeps its links, every replica ends equal to
// its disk.
TEST_F(MisbehavingGatewayTest, AGatewayThatDropsEachLinkAtOnceIsNotRushed)
{
   ASSERT_NO_FATAL_FAILURE(start_all({"--close-after-handshake", "4"}));
   ASSERT_TRUE(h.wait_log(E2eHarness::Gateway, ": closing after its handshake"));
   ASSERT_NO_FATAL_FAILURE(start_workload(3, 111));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   ASSERT_TRUE(h.wait_log(E2eHarness::Gateway, "_SYNC_END", 1, 60000));
   const std::string log = h.log(E2eHarness::Gateway);
   const std::set<int> dropped = connections_with(log, ": closing after its handshake");
   EXPECT_GE(dropped.size(), 2u) << log;
   EXPECT_LE(dropped.size(), 10u);
   EXPECT_NE(h.log_count(E2eHarness::Daemon, "ms after its handshake, the next connection waits"),
             0u);
   EXPECT_TRUE(replicas_equal(60000));
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
