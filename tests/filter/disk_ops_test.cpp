// Attach, open, close and detach through the host's operation calls on real
// disks of the stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/filter/filter_disk.h"
#include "tests/support/eventually.h"

namespace filtertest {
namespace {

using zutest::eventually;

// Fixture with two helpers that build the argument records for the host's detach and open calls,
// so each test changes only the field it cares about.
class DiskOps : public FilterDiskTest {
protected:
   // Zero-initialised so that only the flags differ between cases; the tests pass either 0 or
   // VMIOF_DETACH_DELETE.
   static VMIOF_DiskDetachInfo detach_info(uint32_t flags)
   {
      VMIOF_DiskDetachInfo info = {};
      info.flags = flags;
      return info;
   }
   // Open with the disk's own path replaced by link.
   static VMIOF_Status open_as(VMIOF_DiskHandle d, const std::string &link, uint8_t flags = 0)
   {
      const char *links[1] = {link.c_str()};
      // The capacity is read back from the host's own disk, so the only difference from a plain
      // open is the single link name, which can point at another folder.
      VMIOF_DiskInfo info = {};
      info.capacity = vmiofHostDiskCapacity(d);
      info.numLinks = 1;
      info.linkNames = links;
      info.openFlags = flags;
      return vmiofHostOpOpenInfo(d, &info);
   }
};

// A chain of two links, the disk's own path plus a base disk, is refused at attach time.
TEST_F(DiskOps, AttachWithTwoLinksIsRefusedAndLeavesNoSidecar)
{
   VMIOF_DiskHandle d = make_disk();
   const std::string own = vmiofHostDiskPath(d);
   const char *links[2] = {own.c_str(), "/vmfs/volumes/ds1/vm/base.vmdk"};
   VMIOF_DiskInfo info = {};
   info.capacity = kGiB;
   info.numLinks = 2;
   info.linkNames = links;
   // The refusal shows in three ways: the status is 1, no sidecar is left on the disk, and the
   // error line is logged.
   EXPECT_EQ(vmiofHostOpAttachInfo(d, &info), 1);
   EXPECT_EQ(sidecars_present(d), 0);
   EXPECT_TRUE(log.contains("ERR too many links in chain! Failing attach."));
}

TEST_F(DiskOps, OpenBuildsTheRecordsAndCountsTheOpen)
{
   // The live timer count is taken before the first open, so the log reload timer that open
   // creates shows up as exactly one more.
   const uint32_t timers = vmiofHostTimersLive();
   VMIOF_DiskHandle d = open_disk();
   zu_instance_id_t *p_id = zu_disk_instance(d);
   // A fresh instance starts at stun level -1 and is paused, with no daemon socket. Its capacity
   // is the kGiB disk that open_disk makes.
   EXPECT_EQ(p_id->stunLevel, -1);
   EXPECT_EQ(p_id->svd_ndx, -1);
   EXPECT_EQ(p_id->n_scars, 5);
   EXPECT_EQ(p_id->li_mode, static_cast<uint32_t>(LI_HEALTHY));
   EXPECT_EQ(p_id->p_svd_ctxt->li_state, static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(p_id->p_svd_ctxt->pause_type, static_cast<uint32_t>(PAUSE_NONE));
   EXPECT_EQ(p_id->p_svd_ctxt->daemon_sockfd, -1);
   EXPECT_EQ(p_id->p_svd_ctxt->capacity, kGiB);
   EXPECT_NE(p_id->drl_wg, nullptr);
   EXPECT_NE(p_id->handshake_wg, nullptr);
   EXPECT_STREQ(p_id->curr_vmdk_path, vmiofHostDiskPath(d));
   // The open is counted twice: once in the config header on disk and once in the global
   // zu_li_open_cnt.
   EXPECT_EQ(header(d).open_count, 1u);
   EXPECT_EQ(zu_li_open_cnt, 1);
   EXPECT_EQ(vmiofHostTimersLive(), timers + 1);  // the reload timer
   EXPECT_TRUE(log.contains("setting up log reload timer, zu_quick_logreload 0"));

   // A second open changes nothing.
   EXPECT_EQ(vmiofHostOpOpen(d, 0), 0);
   // The same instance pointer after a reopen shows that the records were reused, not rebuilt, so
   // neither count moves.
   EXPECT_EQ(zu_disk_instance(d), p_id);
   EXPECT_TRUE(log.contains("re-opening the disk"));
   EXPECT_EQ(header(d).open_count, 1u);
   EXPECT_EQ(zu_li_open_cnt, 1);
}

// Each case makes one step of open fail. Open must still return 0 and leave ZU_NOOP_MARK as the
// disk's private data, so the disk passes I/O through.
TEST_F(DiskOps, FailedOpenFallsBackToNoopAndStillSucceeds)
{
   // call names a host function to fault, with skip passed to the fault hook. any_disk arms the
   // fault for every disk rather than only for d. corrupt_key2 damages sidecar key 2 instead of
   // faulting a call.
   struct Case {
      const char *name;
      const char *call;  // a fault of this call, or null
      uint32_t skip;
      bool any_disk;
      bool corrupt_key2;
      const char *line;     // logged
      uint64_t open_count;  // on disk afterwards: written before the later steps
   };
   const Case cases[] = {
      {"bad magic on key 2", nullptr, 0, false, true, "sidecar#1 is corrupted", 0},
      {"heap", "VMIOF_HeapCreate", 0, true, false, "Creating filter heap failed with error (5)", 0},
      {"instance", "VMIOF_HeapAllocate", 0, true, false, "zu_disk_open encountered error 0.", 0},
      {"sidecar open", "VMIOF_DiskSidecarOpen", 5, false, false, "Sidecar#4 open failed with error (5)", 0},
      {"sidecar read", "VMIOF_DiskSidecarRead", 1, false, false, "Reading sidecar#3 data failed with error (5)", 0},
      {"header write", "VMIOF_DiskSidecarWrite", 0, false, false,
       "Writing updated config sidecar failed with error (5)", 0},
      {"disk uuid", "VMIOF_DiskUuidGet", 0, false, false, "failed to get disk uuid, res 5", 0},
      {"handshake work group", "VMIOF_WorkGroupAlloc", 1, true, false, "Creating handshake work group failed", 1},
      {"sync buffer", "VMIOF_HeapAllocate", 2, true, false, "Failed to initialize SVD with error (2)", 1},
      {"chunk pool", "VMIOF_HeapAllocateAligned", 5, true, false, "failed to initialize CG with error (2)", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      log.clear();
      VMIOF_DiskHandle d = attached_disk(next_name());
      if (c.corrupt_key2) {
         // Text written over the start of key 2 breaks it, so open takes the corrupted-sidecar
         // path without any host fault.
         put_file_bytes(sidecar_path(d, 2), 0, "XORINSIDECAR");
      }
      if (c.call != nullptr) {
         // The last argument, 5, is the status the faulted call returns, which reappears as "error
         // (5)" in most of the expected lines.
         ASSERT_EQ(c.any_disk ? vmiofHostFaultSet(c.call, c.skip, 1, 5) : vmiofHostFaultSetDisk(c.call, d, c.skip, 1, 5),
                   0);
      }
      // The counts are taken after attach and after arming the fault, so the equality checks below
      // show that the failed open freed every heap and timer it made.
      const uint32_t heaps = vmiofHostHeapsLive();
      const uint32_t timers = vmiofHostTimersLive();
      EXPECT_EQ(vmiofHostOpOpen(d, 0), 0);
      // Faults are cleared right after open so that the close below runs unfaulted.
      vmiofHostFaultClear();
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_TRUE(log.contains("Filter will now go in NOOP mode"));
      EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
      // Nothing of the open is left or counted, and key 1 is as it was.
      EXPECT_EQ(vmiofHostHeapsLive(), heaps);
      EXPECT_EQ(vmiofHostTimersLive(), timers);
      EXPECT_EQ(zu_li_open_cnt, 0);
      // Failures after the header write expect 1 here: the NOOP fallback frees memory but does not
      // undo the count already written to the disk.
      EXPECT_EQ(header(d).open_count, c.open_count);
      EXPECT_EQ(sidecars_present(d), ZU_N_SIDECARS);
      // Close leaves the mark; the disk stays a pass-through.
      EXPECT_EQ(vmiofHostOpClose(d), 0);
      EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
      EXPECT_TRUE(log.contains("disk_close returning due to we are in NOOP, res 0"));
   }
}

// Read-only opens never change the header. A writable open counts the open, and the clean close is
// counted only when the disk was unstunned before close.
TEST_F(DiskOps, OpenCountAndCleanCloseFollowFlagsAndStunLevel)
{
   struct Case {
      uint8_t flags;
      bool unstun;
      uint64_t open_count;
      uint64_t clean_close_count;
   };
   const Case cases[] = {
      {VMIOF_OPEN_READ_ONLY, false, 0, 0},
      {VMIOF_OPEN_READ_ONLY, true, 0, 0},
      {0, false, 1, 0},  // closed at stun level -1: no header write
      {0, true, 1, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << ", unstun " << c.unstun);
      VMIOF_DiskHandle d = attached_disk(next_name());
      ASSERT_EQ(vmiofHostOpOpen(d, c.flags), 0);
      ASSERT_NE(zu_disk_instance(d), nullptr);
      if (c.unstun) {
         // Unstun moves stunLevel from -1 to 0. Only a close at that level writes the header; the
         // third case closes at -1 and keeps clean_close_count at 0.
         vmiofHostOpUnstun(d);
         EXPECT_EQ(zu_disk_instance(d)->stunLevel, 0);
      }
      EXPECT_EQ(vmiofHostOpClose(d), 0);
      // A private data of 0 after close shows the instance records were released.
      EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), 0u);
      const ZU_SIDECAR hdr = header(d);
      EXPECT_EQ(hdr.open_count, c.open_count);
      EXPECT_EQ(hdr.clean_close_count, c.clean_close_count);
   }
}

// Migration is flagged only when the link is in another folder, the uuid in key 1 matches the
// disk, and the open is writable.
TEST_F(DiskOps, StorageMigrationIsSeenWhenTheFolderMovedWithTheSameDisk)
{
   struct Case {
      const char *name;
      bool moved;
      bool same_uuid;
      uint8_t flags;
      uint32_t migration;
   };
   const Case cases[] = {
      {"moved", true, true, 0, 1},
      {"same folder", false, true, 0, 0},
      {"another disk", true, false, 0, 0},
      {"moved, read only", true, true, VMIOF_OPEN_READ_ONLY, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      log.clear();
      VMIOF_DiskHandle d = attached_disk(next_name());
      if (!c.same_uuid) {
         // Sixteen 0x01 bytes over disk_uuid in key 1 make the recorded uuid differ from the
         // disk's.
         put_file_bytes(sidecar_path(d, 1), offsetof(ZU_SIDECAR, disk_uuid), std::string(16, '\x01'));
      }
      const std::string own = vmiofHostDiskPath(d);
      // For example, an own path ending in "/x.vmdk" becomes "/vmfs/volumes/ds2/vm/x.vmdk": the
      // same file name in another datastore folder.
      const std::string link = c.moved ? "/vmfs/volumes/ds2/vm/" + own.substr(own.rfind('/') + 1) : own;
      ASSERT_EQ(open_as(d, link, c.flags), 0);
      zu_instance_id_t *p_id = zu_disk_instance(d);
      ASSERT_NE(p_id, nullptr);
      EXPECT_EQ(p_id->is_storage_migration, c.migration);
      // The event line is logged exactly when the flag is set.
      EXPECT_EQ(log.contains("Event ==> We are in storage migration"), c.migration == 1);
      EXPECT_EQ(vmiofHostOpClose(d), 0);
   }
}

// A single reload timer is shared by all open disks. It is created by the first open and removed
// only when zu_li_open_cnt falls back to 0.
TEST_F(DiskOps, ReloadTimerLivesFromTheFirstOpenToTheLastClose)
{
   const uint32_t timers = vmiofHostTimersLive();
   VMIOF_DiskHandle a = open_disk("a.vmdk");
   VMIOF_DiskHandle b = open_disk("b.vmdk");
   EXPECT_EQ(zu_li_open_cnt, 2);
   EXPECT_EQ(vmiofHostTimersLive(), timers + 1);
   EXPECT_EQ(vmiofHostOpClose(a), 0);
   // After a closes, b is still open (count 1), so the timer must survive.
   EXPECT_EQ(vmiofHostTimersLive(), timers + 1);
   EXPECT_FALSE(log.contains("removing log reload timer"));
   EXPECT_EQ(vmiofHostOpClose(b), 0);
   EXPECT_EQ(zu_li_open_cnt, 0);
   EXPECT_EQ(vmiofHostTimersLive(), timers);
   EXPECT_TRUE(log.contains("removing log reload timer"));
}

TEST_F(DiskOps, QuickReloadTunableRereadsTheFilesEvery30Seconds)
{
   // The tunable file turns on quick reload. zu_msg_set(57, true) enables the debug line that each
   // reload logs, and the check below counts those lines.
   zutest::write_file(root.host_path(ZU_TUNABLE_FILE), "zu_quick_logreload=1\n");
   zu_msg_set(57, true);
   VMIOF_DiskHandle d = open_disk();
   EXPECT_TRUE(log.contains("setting up log reload timer, zu_quick_logreload 1"));
   // 30 s at the test's timer scale: several reloads in well under the wait.
   EXPECT_TRUE(eventually([&] { return log.matching("DEBUG-57 called").size() >= 3; }));
   EXPECT_EQ(vmiofHostOpClose(d), 0);
}

TEST_F(DiskOps, DetachDeletesTheSidecarsAndAlertsUnlessTheDiskIsDeleted)
{
   struct Case {
      uint32_t flags;
      size_t alerts;
   };
   // A plain detach expects one alert; a detach with VMIOF_DETACH_DELETE expects none.
   for (const Case &c : {Case{0, 1}, Case{VMIOF_DETACH_DELETE, 0}}) {
      SCOPED_TRACE(c.flags);
      // The counts are taken per case so that the assertions measure only this disk's detach and
      // close.
      const size_t before = alerts().size();
      const uint32_t heaps = vmiofHostHeapsLive();
      VMIOF_DiskHandle d = open_disk(next_name());
      const VMIOF_DiskDetachInfo info = detach_info(c.flags);
      EXPECT_EQ(vmiofHostOpDetach(d, &info), 0);
      EXPECT_EQ(sidecars_present(d), 0);
      const auto raised = alerts();
      ASSERT_EQ(raised.size(), before + c.alerts);
      if (c.alerts == 1) {
         // The alert carries code 3 and a message that ends with the VM's uuid.
         EXPECT_EQ(raised.back().code, 3u);
         EXPECT_EQ(std::string(raised.back().message), "iofilter-qorin is detached, vm_uuid:" + kVm);
      } else {
         EXPECT_TRUE(log.contains("not raising filter detach alert"));
      }
      // The instance stays until close; a second detach is skipped.
      EXPECT_TRUE(zu_detach_called(zu_disk_instance(d)));
      // The repeated detach with the same info still returns 0, but it is skipped and raises no
      // second alert.
      EXPECT_EQ(vmiofHostOpDetach(d, &info), 0);
      EXPECT_TRUE(log.contains("disk_detach skipping"));
      EXPECT_EQ(alerts().size(), before + c.alerts);
      EXPECT_EQ(vmiofHostOpClose(d), 0);
      EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), 0u);
      // The heap count returning to its start shows that close freed the instance detach had left
      // behind.
      EXPECT_EQ(vmiofHostHeapsLive(), heaps);
      EXPECT_EQ(zu_li_open_cnt, 0);
   }
}

// Detach at any stun level marks the disk detached: the operations that
// follow pass through, and close frees the records once.
TEST_F(DiskOps, DetachAtAnyStunLevelPassesTheDiskThrough)
{
   // The first unstun takes the level from -1 to 0, and each stun after it adds one, so the loop
   // covers levels 0, 1 and 2.
   for (int stuns : {0, 1, 2}) {
      SCOPED_TRACE(stuns);
      const uint32_t heaps = vmiofHostHeapsLive();
      VMIOF_DiskHandle d = open_disk("d" + std::to_string(stuns) + ".vmdk");
      vmiofHostOpUnstun(d);
      for (int i = 0; i < stuns; i++) {
         EXPECT_EQ(vmiofHostOpStun(d, nullptr), 0);
      }
      zu_instance_id_t *p_id = zu_disk_instance(d);
      EXPECT_EQ(p_id->stunLevel, stuns);
      EXPECT_EQ(vmiofHostOpDetach(d, nullptr), 0);
      EXPECT_TRUE(zu_detach_called(p_id));
      EXPECT_EQ(sidecars_present(d), 0);
      // Detach closes every sidecar handle and frees both work groups, even though the instance
      // itself lives on until close.
      for (const VMIOF_SidecarHandle h : p_id->sidecar_hdl) {
         EXPECT_EQ(h, nullptr);
      }
      EXPECT_EQ(p_id->drl_wg, nullptr);
      EXPECT_EQ(p_id->handshake_wg, nullptr);

      log.clear();
      // Setting a property, a stun and an unstun each log the pass-through line once, which gives
      // the count of 3.
      VMIOF_DiskFilterProperty p = {"encoding", "4"};
      VMIOF_DiskFilterProperty *list[] = {&p, nullptr};
      EXPECT_EQ(vmiofHostOpSetProperties(d, list), 0);
      EXPECT_EQ(vmiofHostOpStun(d, nullptr), 0);
      vmiofHostOpUnstun(d);
      EXPECT_EQ(log.matching("detach called moving to passthru").size(), 3u);
      EXPECT_EQ(sidecars_present(d), 0);

      EXPECT_EQ(vmiofHostOpClose(d), 0);
      // No config header write at close, since the sidecars were already deleted by detach.
      EXPECT_FALSE(log.contains("config sidecar write"));
      EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), 0u);
      EXPECT_EQ(vmiofHostHeapsLive(), heaps);
   }
}

// A progress timer whose call is running when close removes it: its callback
// takes the progress mutex, so close must not hold that mutex while the
// removal waits for the call.
TEST_F(DiskOps, CloseRemovesProgressTimersWithTheirMutexReleased)
{
   // tick marks itself started, then sleeps so that close reaches the timer removal while tick is
   // still running, and only then takes the progress mutex.
   struct Progress {
      static void tick(void *data)
      {
         auto *p = static_cast<Progress *>(data);
         p->started.store(true);
         usleep(100000);  // close reaches the removal meanwhile
         pthread_mutex_lock(&p->progress->mutex);
         p->ticks++;
         pthread_mutex_unlock(&p->progress->mutex);
      }
      zu_event_progress_t *progress;
      std::atomic<bool> started{false};
      int ticks = 0;
   };
   // Runs once with the snapshot progress record and once with the migration record.
   for (bool snapshot : {true, false}) {
      SCOPED_TRACE(snapshot);
      VMIOF_DiskHandle d = open_disk(snapshot ? "s.vmdk" : "m.vmdk");
      zu_instance_id_t *p_id = zu_disk_instance(d);
      Progress prog;
      prog.progress = snapshot ? &p_id->snap_progress : &p_id->migr_progress;
      const uint32_t timers = vmiofHostTimersLive();
      // The timer is added under the progress mutex, and its handle is stored in the record's
      // timer_handle, where close looks for it.
      pthread_mutex_lock(&prog.progress->mutex);
      ASSERT_EQ(VMIOF_TimerAdd(1000, Progress::tick, &prog, &prog.progress->timer_handle), 0);
      pthread_mutex_unlock(&prog.progress->mutex);
      // Waiting until tick has started makes close race with a running call.
      ASSERT_TRUE(eventually([&] { return prog.started.load(); }));
      EXPECT_EQ(vmiofHostOpClose(d), 0);  // hangs if the removal waits under the mutex
      // The count was taken after open, so it already includes the reload timer. The progress
      // timer made it timers + 1, and close removes both, which leaves timers - 1.
      EXPECT_EQ(vmiofHostTimersLive(), timers - 1);  // the progress timer and the reload timer gone
      // At least one tick means the running call got the mutex and finished.
      EXPECT_GE(prog.ticks, 1);
   }
}

// Detach must still delete every sidecar when there is no instance: one disk was never opened, and
// the other fell back to NOOP.
TEST_F(DiskOps, DetachWithoutAnInstanceStillDeletesEverySidecar)
{
   VMIOF_DiskHandle closed = attached_disk("closed.vmdk");
   EXPECT_EQ(vmiofHostOpDetach(closed, nullptr), 0);
   EXPECT_EQ(sidecars_present(closed), 0);

   VMIOF_DiskHandle marked = attached_disk("marked.vmdk");
   // One byte over the start of key 1 corrupts it, so open falls back to ZU_NOOP_MARK.
   put_file_bytes(sidecar_path(marked, 1), 0, "X");
   ASSERT_EQ(vmiofHostOpOpen(marked, 0), 0);
   ASSERT_EQ(VMIOF_DiskFilterPrivateDataGet(marked), ZU_NOOP_MARK);
   EXPECT_EQ(vmiofHostOpDetach(marked, nullptr), 0);
   EXPECT_EQ(sidecars_present(marked), 0);
   // Neither instance-less detach raises an alert.
   EXPECT_TRUE(alerts().empty());
}

} // namespace
} // namespace filtertest
