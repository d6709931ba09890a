#include "common/shmem/segment.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cerrno>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/infra/root.h"
#include "common/shmem/ring.h"

uint64_t zu_min_shm_sz = 256ull << 20;
std::atomic<int> zu_shmid{-1};
std::mutex zu_shm_file_mut;

namespace {

int default_shmget(key_t key, size_t size, int flags)
{
   return shmget(key, size, flags);
}

void *default_shmat(int shmid, const void *addr, int flags)
{
   return shmat(shmid, addr, flags);
}

std::mutex g_key_mut;
int g_key_seq;  // n of the next ftok, 0 to 255

// A new segment's pages cost a fault each on first touch (tens of
// microseconds per 4 KiB page), which held the first lap of a fresh ring far
// below the guest's write rate, so that the ring filled and the disks paused.
// The creator has the kernel allocate every page now and the attacher maps
// them all now.  A kernel or headers without these advices leave the pages to
// first touch, and so does the 32-bit build (the provider's platform, whose
// tests run under emulation).
void populate(void *addr, uint64_t size, bool create)
{
#if defined(MADV_POPULATE_WRITE) && defined(MADV_POPULATE_READ) && UINTPTR_MAX > 0xffffffffu
   if (madvise(addr, static_cast<size_t>(size), create ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) !=
       0) {
      ZU_LOG_INFO("shared mem not populated, errno = %d (%s): pages come at first touch", errno,
                  zu_errno_words(errno).text);
   }
#else
   (void)addr;
   (void)size;
   (void)create;
#endif
}

} // namespace

zu_shmget_fn zu_shmget_call = default_shmget;
zu_shmat_fn zu_shmat_call = default_shmat;

key_t zu_get_shared_mem_key(const char *path)
{
   char rooted[ZU_HOST_PATH_MAX];
   if (zu_host_path(rooted, sizeof rooted, path) != 0) {
      ZU_LOG_ERR("ftok failed errno = %d (%s)", ENAMETOOLONG, zu_errno_words(ENAMETOOLONG).text);
      errno = ENAMETOOLONG;  // the caller's own line names it
      return -1;
   }
   std::lock_guard<std::mutex> lock(g_key_mut);
   key_t key = ftok(rooted, g_key_seq);
   if (key == -1) {
      const int e = errno;
      ZU_LOG_ERR("ftok failed errno = %d (%s)", e, zu_errno_words(e).text);
      errno = e;  // the caller's own line names it
      return -1;
   }
   g_key_seq = (g_key_seq + 1) % 256;
   if (key == IPC_PRIVATE) {
      // Key 0 would name a fresh private segment, never a shared one.
      key = ftok(rooted, g_key_seq);
      if (key == -1) {
         ZU_LOG_ERR("ftok failed errno = %d (%s)", errno, zu_errno_words(errno).text);
         return -1;
      }
      g_key_seq = (g_key_seq + 1) % 256;
   }
   return key;
}

uint64_t zu_shm_size_for_ram(uint64_t ram_mb)
{
   uint64_t size = (ram_mb / 10) << 20;
   if (ram_mb / 10 > (zu_max_shm_sz >> 20)) {
      size = zu_max_shm_sz;
   }
   if (size < zu_min_shm_sz) {
      size = zu_min_shm_sz;
   }
   return size;
}

int zu_setup_shared_mem(int create, key_t key, zu_shm_meta_t **addr, int *shmid, uint64_t *size,
                        uint64_t ram_mb, int locked)
{
   ZU_LOG_INFO("called with shm_key %d, ram_in_mb %llu", key, static_cast<unsigned long long>(ram_mb));
   uint64_t sz = create ? zu_shm_size_for_ram(ram_mb) : *size;
   const int flags = create ? (IPC_CREAT | IPC_EXCL | 0600) : 0600;
   void *mapped = nullptr;
   int id = -1;

   for (;;) {
      bool shmat_failed = false;
      int err = 0;
      id = zu_shmget_call(key, static_cast<size_t>(sz), flags);
      zu_shmid = id;
      if (id < 0) {
         err = errno;
         if (err == EEXIST) {
            ZU_LOG_ERR("shmget failed errno = %d (%s)", err, zu_errno_words(err).text);
            return -err;
         }
         ZU_LOG_WARN("create shm of sz = %lld failed with errno = %d (%s) op = %s zu_shmid %d",
                     static_cast<long long>(sz), err, zu_errno_words(err).text, "shmget", id);
      } else {
         mapped = zu_shmat_call(id, nullptr, 0);
         if (mapped != reinterpret_cast<void *>(-1)) {
            break;
         }
         err = errno;
         if (err != ENOMEM && err != EPERM) {
            ZU_LOG_ERR("shmat failed errno = %d (%s)", err, zu_errno_words(err).text);
            zu_shmid = -1;
            return -err;
         }
         ZU_LOG_WARN("create shm of sz = %lld failed with errno = %d (%s) op = %s zu_shmid %d",
                     static_cast<long long>(sz), err, zu_errno_words(err).text, "shmat", id);
         if (zu_mark_shared_mem_for_del(id, locked) != 0) {
            ZU_LOG_ERR("shmat failed errno = %d (%s)", err, zu_errno_words(err).text);
            zu_shmid = -1;
            return -err;
         }
         shmat_failed = true;
      }
      if (!create || sz <= zu_min_shm_sz) {
         if (shmat_failed) {
            ZU_LOG_ERR("shmat failed errno = %d (%s)", err, zu_errno_words(err).text);
            zu_shmid = -1;
         } else {
            ZU_LOG_ERR("shmget failed errno = %d (%s)", err, zu_errno_words(err).text);
         }
         return -err;
      }
      sz /= 2;
   }

   ZU_LOG_INFO("shared mem size = %lld", static_cast<long long>(sz));
   populate(mapped, sz, create != 0);
   auto *meta = static_cast<zu_shm_meta_t *>(mapped);
   zu_shmem_setup_layout(meta, sz);
   shm_meta = meta;
   ZU_LOG_INFO("zu_shm_start 0x%p shmid = %d", mapped, id);
   *addr = meta;
   if (shmid != nullptr) {
      *shmid = id;
   }
   *size = sz;
   return 0;
}

int zu_detach_shared_mem(zu_shm_meta_t **addr)
{
   if (addr == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   zu_shm_meta_t *meta = *addr;
   int ret = shmdt(meta);
   if (ret != 0) {
      ZU_LOG_ERR("shmdt failed errno = %d (%s)", errno, zu_errno_words(errno).text);
   }
   // Nothing in this process may reach the unmapped segment through shm_meta.
   zu_shm_meta_t *expected = meta;
   shm_meta.compare_exchange_strong(expected, nullptr);
   *addr = nullptr;
   return ret;
}

int zu_mark_shared_mem_for_del(int shmid, int locked)
{
   ZU_LOG_INFO("shmid %d", shmid);
   std::unique_lock<std::mutex> lock = zu_shm_file_lock(locked);
   struct shmid_ds ds;
   int ret = shmctl(shmid, IPC_STAT, &ds);
   if (ret != 0) {
      int err = errno;
      ZU_LOG_ERR("shmctl failed for shmid %d, errno = %d (%s), ret = %d", shmid, err,
                 zu_errno_words(err).text, ret);
      return err;
   }
   int nattch = static_cast<int>(ds.shm_nattch);
   ZU_LOG_INFO("shmid %d, shm_nattch %d, retcode %d (0x%x)", shmid, nattch, ret,
               static_cast<unsigned>(ret));
   if (nattch > 0) {
      ZU_LOG_INFO("shared mem (shmid %d) is still in use. nattach = %d", shmid, nattch);
      return 22;
   }
   ret = shmctl(shmid, IPC_RMID, nullptr);
   if (ret != 0) {
      ZU_LOG_ERR("shmctl to del shared mem (shmid %d) failed, errno = %d (%s)", shmid, errno,
                 zu_errno_words(errno).text);
   }
   return ret;
}

int zu_mark_shared_mem_for_del_by_key(key_t key, int locked)
{
   ZU_LOG_INFO("shm_key = %d", key);
   std::unique_lock<std::mutex> lock = zu_shm_file_lock(locked);
   // IPC_PRIVATE would make a new segment rather than find one.
   int id = key == IPC_PRIVATE ? -1 : shmget(key, 0, 0);
   if (id < 0) {
      int err = key == IPC_PRIVATE ? ENOENT : errno;
      if (err == ENOENT) {
         ZU_LOG_ERR("There is no shared mem with the key %d", key);
         return 2;
      }
      ZU_LOG_ERR("shmget failed errno = %d (%s)", err, zu_errno_words(err).text);
      return err;
   }
   return zu_mark_shared_mem_for_del(id, 1);
}
