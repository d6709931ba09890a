// Test roots and the segment keys drawn from them: a segment left behind by a
// test that was killed must not stand in the way of a later test whose root
// the file system gives the same inode.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

#include "tests/support/temp_root.h"

namespace {

struct SegmentGuard {
   int id = -1;
   ~SegmentGuard()
   {
      if (id >= 0) {
         shmctl(id, IPC_RMID, nullptr);
      }
   }
};

TEST(TempRootKeys, ARootNeverDrawsTheKeyOfASegmentLeftBehind)
{
   key_t leaked = -1;
   SegmentGuard segment;
   {
      zutest::TempRoot gone;
      leaked = ftok((gone.path() + "/tmp/").c_str(), 0);
      ASSERT_NE(leaked, -1);
      segment.id = shmget(leaked, 4096, IPC_CREAT | IPC_EXCL | 0600);
      ASSERT_GE(segment.id, 0) << "errno " << errno;
   }
   // The root is gone, its segment is not.  File systems that hand a freed
   // inode out again at once give the next roots the same ftok identity.
   for (int i = 0; i < 20; i++) {
      zutest::TempRoot next;
      const std::string tmp = next.path() + "/tmp/";
      for (int seq = 0; seq < 256; seq++) {
         ASSERT_NE(ftok(tmp.c_str(), seq), leaked) << "root " << i << ", seq " << seq;
      }
   }
}

} // namespace
