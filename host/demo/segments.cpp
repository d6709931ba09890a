/*
 * Reads one decimal key per line from the root's keys file and deletes each segment the kernel
 * reports as having no process attached, returning how many it deleted.
 */
#include "host/demo/segments.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <fstream>

namespace zudemo {

int remove_left_segments(const std::string &root)
{
   int removed = 0;
   std::ifstream in(root + "/etc/zu_shm_keys.txt");
   for (std::string line; std::getline(in, line);) {
      char *end = nullptr;
      const long key = strtol(line.c_str(), &end, 10);
      // A line with no leading number, or the private key, names no segment to look up.
      if (end == line.c_str() || key == IPC_PRIVATE) {
         continue;
      }
      const int id = shmget(static_cast<key_t>(key), 0, 0);
      struct shmid_ds ds;
      if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0 &&
          shmctl(id, IPC_RMID, nullptr) == 0) {
         removed++;
      }
   }
   return removed;
}

} // namespace zudemo
