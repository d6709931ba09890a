// No-op mode through the disk's real no-op timer, and the host alerts read
// back from the stand-in's alerts file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "filter/host_alert.h"
#include "filter/noop_mode.h"
#include "tests/filter/filter_disk.h"
#include "tests/support/eventually.h"

namespace filtertest {
namespace {

using zutest::eventually;

class NoopMode : public FilterDiskTest {
protected:
   static std::string noop_message() { return std::string(ZU_ALERT_NOOP) + ", vm_uuid:" + kVm; }

   // A tapped write in flight, as the tap would queue it.
   struct InFlight {
      explicit InFlight(zu_instance_id_t *p) : p_id(p)
      {
         zu_nolock_queue_entry_init(&entry);
         zu_queue_add_entry(&p_id->p_svd_ctxt->iotrackq, &entry);
      }
      void complete() { zu_queue_delete_this_entry(&p_id->p_svd_ctxt->iotrackq, &entry); }
      zu_instance_id_t *p_id;
      zu_queue_entry_t entry;
   };

   static uint32_t li_state(zu_instance_id_t *p_id, uint32_t *pause_type)
   {
      ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
      pthread_mutex_lock(&svd->li_state_mutex);
      const uint32_t s = svd->li_state;
      *pause_type = svd->pause_type;
      pthread_mutex_unlock(&svd->li_state_mutex);
      return s;
   }

   static bool timer_armed(zu_instance_id_t *p_id)
   {
      pthread_mutex_lock(&p_id->noop_mutex);
      const bool armed = p_id->noop_timer_handle != nullptr;
      pthread_mutex_unlock(&p_id->noop_mutex);
      return armed;
   }
};

TEST_F(NoopMode, SecondRequestArmsOneTimerAndOneAlertFollowsTheDrain)
{
   VMIOF_DiskHandle d = open_disk();
   zu_instance_id_t *p_id = zu_disk_instance(d);
   InFlight write(p_id);
   const uint32_t timers = vmiofHostTimersLive();

   zu_set_li_mode_noop_timer(p_id, "first.cpp", 11);
   zu_set_li_mode_noop_timer(p_id, "second.cpp", 22);
   EXPECT_EQ(vmiofHostTimersLive(), timers + 1);

   // The first tick stops tracking and pauses the LI; the write in flight
   // keeps the disk draining, one tick after the other.
   ASSERT_TRUE(eventually([&] { return log.matching("waiting for pending IOs to finish, io_cnt 1").size() >= 2; }));
   EXPECT_TRUE(log.contains("zu_li_mode_noop_timer called file second.cpp line 22"));
   EXPECT_EQ(zu_li_mode(p_id), static_cast<uint32_t>(LI_NOOP));
   EXPECT_TRUE(zu_is_li_mode_noop(d));
   // The pause is a quiesce task of its own: it lands shortly after.
   EXPECT_TRUE(eventually([&] {
      uint32_t pause = 0;
      return li_state(p_id, &pause) == LI_STATE_PAUSED && pause == PAUSE_EVENT;
   }));
   EXPECT_TRUE(alerts().empty());

   write.complete();
   ASSERT_TRUE(eventually([&] { return !timer_armed(p_id) && vmiofHostTimersLive() == timers; }));
   const auto raised = alerts();
   ASSERT_EQ(raised.size(), 1u);
   EXPECT_EQ(raised[0].code, 3u);
   EXPECT_STREQ(raised[0].component, "io filter");
   EXPECT_EQ(raised[0].message, noop_message());

   // Close finds nothing pending and raises nothing more.
   EXPECT_EQ(vmiofHostOpClose(d), 0);
   EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(NoopMode, CloseEndsAPendingRequestWithOneAlert)
{
   VMIOF_DiskHandle d = open_disk();
   zu_instance_id_t *p_id = zu_disk_instance(d);
   InFlight write(p_id);
   ZU_REQUEST_NOOP(p_id);
   ASSERT_TRUE(eventually([&] { return log.contains("waiting for pending IOs to finish"); }));
   write.complete();
   // Close may race the last tick; either way exactly one alert.
   EXPECT_EQ(vmiofHostOpClose(d), 0);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), 0u);
   EXPECT_EQ(alerts().size(), 1u);
}

// A tick of the no-op timer that is switching the disk (here held in the
// host's alert call, which a FIFO as the alerts file keeps waiting for a
// reader) uses the instance to its end: close waits for that tick before it
// frees the instance, and does not switch the disk a second time.
TEST_F(NoopMode, CloseWaitsForATickThatIsSwitchingTheDisk)
{
   VMIOF_DiskHandle d = open_disk();
   zu_instance_id_t *p_id = zu_disk_instance(d);
   const std::string fifo = root.path() + "/alerts.fifo";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   vmkuserSetAlertsFile(fifo.c_str());
   ZU_REQUEST_NOOP(p_id);
   ASSERT_TRUE(eventually([&] { return log.contains("about to raise the alert"); }));

   std::atomic<bool> closed{false};
   std::thread closer([&] {
      EXPECT_EQ(vmiofHostOpClose(d), 0);
      closed = true;
   });
   ASSERT_TRUE(eventually([&] { return closed.load() || log.contains("is switching the disk, waiting for it"); }));
   EXPECT_FALSE(closed.load()) << "close returned while a tick was switching the disk";

   // The alert goes on, and so do the tick and close.
   const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   std::string got;
   ASSERT_TRUE(eventually([&] {
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
         got.append(buf, static_cast<size_t>(n));
      }
      return got.find('\n') != std::string::npos;
   }));
   closer.join();
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), 0u);
   char more[512];
   while (true) {
      const ssize_t n = read(fd, more, sizeof more);
      if (n <= 0) {
         break;
      }
      got.append(more, static_cast<size_t>(n));
   }
   close(fd);
   vmkuserAlert a;
   EXPECT_EQ(vmkuserAlertParse(got.c_str(), &a), 0) << got;
   EXPECT_EQ(a.message, noop_message());
   EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << "one alert only: " << got;
}

// A request whose timer cannot be armed must not run the tick on the
// requester's thread, which may hold li_state_mutex (the tick takes it).
TEST_F(NoopMode, RequestWhoseTimerCannotBeArmedIsDeferredNotRunInline)
{
   for (uint32_t failures : {1u, 2u}) {
      SCOPED_TRACE(failures);
      VMIOF_DiskHandle d = open_disk("disk" + std::to_string(failures) + ".vmdk");
      zu_instance_id_t *p_id = zu_disk_instance(d);
      const size_t before = alerts().size();
      ASSERT_EQ(vmiofHostFaultSet("VMIOF_TimerAdd", 0, failures, VMIOF_NO_MEMORY), 0);
      pthread_mutex_lock(&p_id->p_svd_ctxt->li_state_mutex);
      ZU_REQUEST_NOOP(p_id);  // returns: it hangs here if the tick runs inline
      pthread_mutex_unlock(&p_id->p_svd_ctxt->li_state_mutex);
      EXPECT_TRUE(log.contains("failed to setup noop timer, error (2)"));
      // Once on the handshake group: re-armed, or (second failure) ticks
      // there until the pause is done and nothing is in flight.
      ASSERT_TRUE(eventually([&] { return alerts().size() == before + 1 && !timer_armed(p_id); }));
      EXPECT_EQ(alerts().back().message, noop_message());
      EXPECT_EQ(vmiofHostOpClose(d), 0);
      EXPECT_EQ(alerts().size(), before + 1);
   }
}

TEST_F(NoopMode, SwitchWithoutInstanceMarksTheDiskAndNamesTheHostVm)
{
   VMIOF_DiskHandle d = attached_disk();

   zu_set_li_mode_noop(d);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
   EXPECT_TRUE(zu_is_li_mode_noop(d));
   ASSERT_EQ(alerts().size(), 1u);
   EXPECT_EQ(alerts()[0].message, noop_message());

   // Already marked: nothing more.
   zu_set_li_mode_noop(d);
   EXPECT_EQ(alerts().size(), 1u);
   EXPECT_TRUE(log.contains("already in noop mode"));

   // And an open then changes nothing.
   EXPECT_EQ(vmiofHostOpOpen(d, 0), 0);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
   EXPECT_EQ(zu_li_open_cnt, 0);
}

TEST_F(NoopMode, WithoutTheVmUuidNoAlertIsRaised)
{
   VMIOF_DiskHandle d = make_disk();
   vmiofHostSetVmUuid(nullptr);
   zu_set_li_mode_noop(d);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
   EXPECT_TRUE(alerts().empty());
   EXPECT_TRUE(log.contains("vm_uuid can not be obtained"));
}

TEST_F(NoopMode, AlertRecordCodesAndMessageCut)
{
   zu_uuid_t vm = zutest::uuid_of(kVm);
   struct Case {
      int kind;
      uint32_t code;
   };
   for (const Case &c : {Case{0, 1}, Case{1, 2}, Case{2, 3}, Case{3, 0}, Case{-1, 0}}) {
      zu_raise_alert(ZU_ALERT_FEW_SIDECARS, &vm, c.kind, nullptr);
      ASSERT_FALSE(alerts().empty());
      EXPECT_EQ(alerts().back().code, c.code) << c.kind;
   }
   EXPECT_EQ(alerts().back().message, std::string(ZU_ALERT_FEW_SIDECARS) + ", vm_uuid:" + kVm);
   EXPECT_STREQ(alerts().back().link, ZU_ALERT_LINK);

   // A text longer than its room is cut so that the uuid still fits whole in
   // the 166-byte message.
   const std::string longtext(300, 'x');
   zu_raise_alert(longtext.c_str(), &vm, 2, nullptr);
   const std::string msg = alerts().back().message;
   EXPECT_EQ(msg.size(), 165u);
   EXPECT_EQ(msg, std::string(119, 'x') + ", vm_uuid:" + kVm);
}

TEST_F(NoopMode, RefusedAlertIsOnlyLogged)
{
   zu_uuid_t vm = zutest::uuid_of(kVm);
   ASSERT_EQ(vmiofHostFaultSet("VmkuserVob_Notify", 0, 1, 5), 0);
   zu_raise_alert(ZU_ALERT_DETACHED, &vm, 2, nullptr);
   EXPECT_TRUE(alerts().empty());
   EXPECT_TRUE(log.contains("raising alert 'iofilter-qorin is detached' failed", VMIOF_LOG_ERROR));
}

} // namespace
} // namespace filtertest
