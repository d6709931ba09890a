// A quiesce task that holds a disk quiesced until the test releases it: new
// writes wait in svd_waitq meanwhile.
#ifndef ZU_TEST_FILTER_QUIESCE_BLOCKER_H
#define ZU_TEST_FILTER_QUIESCE_BLOCKER_H

#include <atomic>
#include <chrono>
#include <thread>

#include "filter/disk_records.h"
#include "filter/flow/quiesce.h"

namespace filtertest {

struct Blocker {
   static int run(void *arg)
   {
      auto *b = static_cast<Blocker *>(arg);
      b->runs.fetch_add(1);
      while (!b->released.load()) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return 0;
   }
   // Queued as the instance's quiesce task: it runs once no tapped write of
   // the disk is pending.
   void queue(zu_instance_id_t *p_id) { zu_quiesce_svd(p_id, zu_create_task(run, this, p_id->heap)); }

   std::atomic<int> runs{0};
   std::atomic<bool> released{false};
};

} // namespace filtertest

#endif
