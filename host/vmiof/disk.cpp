// Disks: a descriptor file and the flat data file it names, with the disk's
// identity (the descriptor's ddb.uuid), capacity, filter and the filter's
// private word.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "host/vmiof.h"
#include "host/vmiof/descriptor.h"
#include "host/vmiof/diskio.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"
#include "host/vmiof_status_words.h"

struct VMIOF_Disk {
   std::string path;       // the descriptor
   std::string data_path;  // the flat file
   int fd = -1;            // the flat file
   uint64_t base = 0;      // where the disk starts in the flat file
   std::atomic<uint64_t> capacity{0};
   std::atomic<uintptr_t> private_data{0};
   std::atomic<const VMIOF_DiskFilterClass *> filter{nullptr};
   // Serialises the host's rewrites of the descriptor; guards desc.
   std::mutex desc_mu;
   vmiofi::Descriptor desc;
   // Guards the identity and the I/O count.
   std::mutex mu;
   bool uuid_set = false;
   VMIOF_UUID uuid = {};
   std::condition_variable idle_cv;
   uint32_t inflight = 0;
   std::unordered_set<VMIOF_SidecarHandle> sidecars;  // open ones
   uint32_t guest_outstanding = 0;  // guest I/Os issued and not yet completed
   std::condition_variable slot_cv;
   vmiofi::GuestList guests;
   // The hold the handle's opens share (hold.cpp), under hold_mu: taken by
   // the first and given back when the last is closed, so that the disk stays
   // held while the filter has it open through the handle.
   std::mutex hold_mu;
   uint32_t opens = 0;
   vmiofi::DiskHold open_hold;
   // Holds vmiofHostDiskHold took for the caller, under hold_mu.
   uint32_t caller_holds = 0;
   vmiofi::DiskHold caller_hold;
};

namespace vmiofi {

int disk_fd(VMIOF_DiskHandle disk)
{
   return disk->fd;
}

uint64_t disk_data_offset(VMIOF_DiskHandle disk)
{
   return disk->base;
}

uint64_t disk_capacity(VMIOF_DiskHandle disk)
{
   return disk->capacity.load(std::memory_order_acquire);
}

const char *disk_path(VMIOF_DiskHandle disk)
{
   return disk->path.c_str();
}

const VMIOF_DiskFilterClass *disk_filter(VMIOF_DiskHandle disk)
{
   return disk->filter.load(std::memory_order_acquire);
}

GuestList *disk_guests(VMIOF_DiskHandle disk)
{
   return &disk->guests;
}

void disk_io_begin(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   disk->inflight++;
}

void disk_io_end(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   if (--disk->inflight == 0) {
      disk->idle_cv.notify_all();
   }
}

void disk_guest_slot_take(VMIOF_DiskHandle disk)
{
   std::unique_lock<std::mutex> lock(disk->mu);
   disk->slot_cv.wait(lock, [disk] {
      return disk->guest_outstanding < VMIOF_DiskMaxOutstandingIOsGet();
   });
   disk->guest_outstanding++;
}

void disk_guest_slot_give(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   disk->guest_outstanding--;
   disk->slot_cv.notify_one();
}

void disk_sidecar_opened(VMIOF_DiskHandle disk, VMIOF_SidecarHandle sidecar)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   disk->sidecars.insert(sidecar);
}

void disk_sidecar_closed(VMIOF_DiskHandle disk, VMIOF_SidecarHandle sidecar)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   disk->sidecars.erase(sidecar);
}

void disk_reread(VMIOF_DiskHandle disk);

namespace {

// One more hold of the disk for the process: 0, or the refusal, logged, and
// its reason kept for vmiofHostOpWhy.
VMIOF_Status take_hold(VMIOF_DiskHandle disk, bool shared, DiskHold *hold)
{
   const int err = hold_take(disk->fd, shared, hold);
   if (err == EWOULDBLOCK) {
      const std::string why = "another process holds " + disk->path + " open" +
                              (shared ? ", not shared" : "");
      op_why_set(why);
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: another process holds it open%s\n",
                disk->path.c_str(), shared ? ", not shared" : "");
      return err;
   }
   if (err != 0) {
      op_why_set("cannot lock " + disk->data_path + ": " + strerror(err));
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: cannot lock its data file %s: %s\n",
                disk->path.c_str(), disk->data_path.c_str(), strerror(err));
      return err;
   }
   // Another process may have rewritten the descriptor (adopted the disk,
   // grown it) since the handle read it, and let the disk go before this
   // hold.  While the process held it already, no other could.
   if (hold->first) {
      disk_reread(disk);
   }
   return VMIOF_SUCCESS;
}

} // namespace

VMIOF_Status disk_call_hold(VMIOF_DiskHandle disk, DiskHold *hold)
{
   return take_hold(disk, false, hold);
}

VMIOF_Status disk_open_hold(VMIOF_DiskHandle disk, bool shared)
{
   std::lock_guard<std::mutex> lock(disk->hold_mu);
   if (disk->opens == 0) {
      const VMIOF_Status st = take_hold(disk, shared, &disk->open_hold);
      if (st != VMIOF_SUCCESS) {
         return st;
      }
   }
   disk->opens++;
   return VMIOF_SUCCESS;
}

void disk_open_unhold(VMIOF_DiskHandle disk, bool all)
{
   std::lock_guard<std::mutex> lock(disk->hold_mu);
   if (disk->opens == 0) {
      return;
   }
   disk->opens = all ? 0 : disk->opens - 1;
   if (disk->opens == 0) {
      hold_give(disk->open_hold);
   }
}

VMIOF_Status disk_caller_hold(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->hold_mu);
   const VMIOF_Status st = take_hold(disk, false, &disk->caller_hold);
   if (st == VMIOF_SUCCESS) {
      disk->caller_holds++;
   }
   return st;
}

void disk_caller_unhold(VMIOF_DiskHandle disk, bool all)
{
   std::lock_guard<std::mutex> lock(disk->hold_mu);
   const uint32_t gone = all || disk->caller_holds == 0 ? disk->caller_holds : 1;
   for (uint32_t i = 0; i < gone; i++) {
      hold_give(disk->caller_hold);
   }
   disk->caller_holds -= gone;
}

} // namespace vmiofi

namespace {

using vmiofi::Descriptor;

// Why this thread's last vmiofHostDiskNew failed, as its log line says.
thread_local std::string t_new_why;

// Logs the line and keeps why for vmiofHostDiskNewWhy.
VMIOF_Status refuse(VMIOF_Status st, const std::string &why, const std::string &line)
{
   t_new_why = why;
   VMIOF_Log(VMIOF_LOG_ERROR, "%s\n", line.c_str());
   return st;
}

VMIOF_Status refuse_descriptor(const char *path, const std::string &why)
{
   return refuse(VMIOF_BAD_PARAM, why,
                 std::string("vmiof: ") + path + " is not a disk descriptor: " + why);
}

// Grows the file to at least `size` bytes; never shrinks it, so that data
// past a smaller capacity is kept.
int extend_file(int fd, uint64_t size)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return errno;
   }
   if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return errno;
   }
   return 0;
}

// The descriptor's text: 0, ENOENT when there is none, 3 (logged) for a file
// that is no descriptor, or the errno of the failed read.
VMIOF_Status read_descriptor(const char *path, std::string *text)
{
   const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) {
      return errno;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return err;
   }
   if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > vmiofi::kDescriptorMax) {
      close(fd);
      return refuse_descriptor(path, S_ISREG(st.st_mode) ? "longer than a descriptor's 64 KiB"
                                                         : "not a regular file");
   }
   text->assign(static_cast<size_t>(st.st_size), '\0');
   size_t done = 0;
   while (done < text->size()) {
      const ssize_t n = read(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         const int err = n < 0 ? errno : EIO;
         close(fd);
         const std::string why = std::string("cannot read it: ") + strerror(err);
         return refuse(err, why, std::string("vmiof: ") + path + ": " + why);
      }
      done += static_cast<size_t>(n);
   }
   close(fd);
   return VMIOF_SUCCESS;
}

} // namespace

namespace {

// The descriptor as it is now, taken as the handle's when it still names the
// handle's extent; kept as it was when it cannot be read.  The capacity only
// ever goes up here.  Under desc_mu.
void refresh_locked(VMIOF_DiskHandle disk)
{
   std::string text;
   Descriptor d;
   std::string why;
   if (read_descriptor(disk->path.c_str(), &text) != VMIOF_SUCCESS ||
       !vmiofi::descriptor_parse(text, &d, &why) || d.extent_file != disk->desc.extent_file ||
       d.extent_offset != disk->desc.extent_offset) {
      return;
   }
   disk->desc = d;
   if (d.sectors * vmiofi::kSectorSize > disk->capacity.load()) {
      disk->capacity.store(d.sectors * vmiofi::kSectorSize, std::memory_order_release);
   }
   std::lock_guard<std::mutex> id_lock(disk->mu);
   if (d.has_uuid) {
      disk->uuid = d.uuid;
      disk->uuid_set = true;
   }
}

// A turn at changing the disk's descriptor or its flat file's length.  The
// handles and processes of a disk take turns, so that each change starts
// from what the one before left: a grow the filter refuses then gives back
// only the room it made itself, and no rewrite puts back a descriptor
// another has replaced.  The turn is an exclusive flock of the descriptor
// file, opened anew for each turn, so that two handles or threads of one
// process wait for each other as two processes do; the flat file's locks
// are the holds' (hold.cpp).  A rewrite replaces the descriptor by a rename,
// so a turn is had only on the file the path names once the lock is held; a
// waiter woken on a file a rename has replaced tries again on the new one.
// Hence the last change a turn makes is its rename: whoever comes next on
// the new file must find every change made.
class DescriptorTurn {
public:
   DescriptorTurn() = default;
   DescriptorTurn(const DescriptorTurn &) = delete;
   DescriptorTurn &operator=(const DescriptorTurn &) = delete;
   ~DescriptorTurn()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }

   // Waits for the turn; 0, or the errno (logged) when it cannot be had.
   int take(VMIOF_DiskHandle disk)
   {
      bool said = false;
      for (;;) {
         const int fd = open(disk->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
         if (fd < 0) {
            return failed(disk, errno);
         }
         int rc = flock(fd, LOCK_EX | LOCK_NB);
         if (rc != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            if (!said) {
               VMIOF_Log(VMIOF_LOG_INFO,
                         "vmiof: disk %s: another change of its size or descriptor is under "
                         "way, waiting for it to end\n",
                         disk->path.c_str());
               said = true;
            }
            while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
         }
         struct stat held;
         struct stat named;
         if (rc != 0 || fstat(fd, &held) != 0) {
            const int err = errno;
            close(fd);
            return failed(disk, err);
         }
         if (lstat(disk->path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
             named.st_ino == held.st_ino) {
            fd_ = fd;
            return 0;
         }
         close(fd);
      }
   }

private:
   static int failed(VMIOF_DiskHandle disk, int err)
   {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: cannot lock its descriptor for a change: errno %d (%s)\n",
                disk->path.c_str(), err, vmiof_errno_words(err).text);
      return err;
   }

   int fd_ = -1;
};

// Stores text as the disk's descriptor and takes it as the current one.
VMIOF_Status store_descriptor_locked(VMIOF_DiskHandle disk, const std::string &text)
{
   Descriptor d;
   std::string why;
   if (!vmiofi::descriptor_parse(text, &d, &why)) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: rewriting the descriptor broke it: %s\n",
                disk->path.c_str(), why.c_str());
      return VMIOF_FAILURE;
   }
   if (int err = vmiofi::descriptor_store(disk->path, text); err != 0) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: cannot store its descriptor: %s\n",
                disk->path.c_str(), strerror(err));
      return err;
   }
   disk->desc = d;
   return VMIOF_SUCCESS;
}

} // namespace

void vmiofi::disk_reread(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->desc_mu);
   refresh_locked(disk);
}

VMIOF_Status vmiofi::disk_adopt(VMIOF_DiskHandle disk)
{
   {
      std::lock_guard<std::mutex> lock(disk->desc_mu);
      if (disk->desc.has_uuid) {
         return VMIOF_SUCCESS;
      }
   }
   DescriptorTurn turn;
   if (const int err = turn.take(disk); err != 0) {
      return err;
   }
   std::lock_guard<std::mutex> lock(disk->desc_mu);
   // Another handle may have adopted it meanwhile.
   refresh_locked(disk);
   if (disk->desc.has_uuid) {
      return VMIOF_SUCCESS;
   }
   const VMIOF_UUID uuid = vmiofi::descriptor_fresh_uuid();
   if (const VMIOF_Status st =
          store_descriptor_locked(disk, vmiofi::descriptor_with_uuid(disk->desc, uuid));
       st != VMIOF_SUCCESS) {
      return st;
   }
   {
      std::lock_guard<std::mutex> id_lock(disk->mu);
      disk->uuid = uuid;
      disk->uuid_set = true;
   }
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: disk %s adopted with uuid %s\n", disk->path.c_str(),
             vmiofi::descriptor_uuid_text(uuid).c_str());
   return VMIOF_SUCCESS;
}

namespace {

std::string dir_of(const std::string &path)
{
   const size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The flat file's path: the extent's name taken from the descriptor's folder.
std::string data_path_of(const std::string &path, const std::string &extent_file)
{
   if (!extent_file.empty() && extent_file[0] == '/') {
      return extent_file;
   }
   const std::string dir = dir_of(path);
   return dir == "/" ? "/" + extent_file : dir + "/" + extent_file;
}

// "disk.vmdk" has its data in "disk-flat.vmdk", anything else in "<name>-flat".
std::string flat_name_for(const std::string &path)
{
   const std::string base = base_of(path);
   const std::string ext = ".vmdk";
   if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
      return base.substr(0, base.size() - ext.size()) + "-flat.vmdk";
   }
   return base + "-flat";
}

// A new disk: its sparse flat file, then its descriptor.
VMIOF_Status create_disk(const char *path, uint64_t capacity, const VMIOF_UUID *uuid,
                         std::string *text)
{
   const std::string disk = std::string("vmiof: disk ") + path + ": ";
   if (capacity == 0 || capacity % vmiofi::kSectorSize != 0 ||
       capacity > INT64_MAX / 2) {
      const std::string why = "there is none, and capacity " + std::to_string(capacity) +
                              " is not a whole number of 512-byte sectors";
      return refuse(VMIOF_BAD_PARAM, why, disk + why);
   }
   const std::string flat_name = flat_name_for(path);
   const std::string flat = data_path_of(path, flat_name);
   const int fd = open(flat.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      const int err = errno;
      const std::string why = "cannot create its data file " + flat + ": " + strerror(err);
      return refuse(err, why, disk + why);
   }
   int err = ftruncate(fd, static_cast<off_t>(capacity)) == 0 ? 0 : errno;
   close(fd);
   if (err == 0) {
      *text = vmiofi::descriptor_new_text(flat_name, capacity / vmiofi::kSectorSize, uuid);
      err = vmiofi::descriptor_store(path, *text);
   }
   if (err != 0) {
      unlink(flat.c_str());
      return refuse(err, std::string("cannot create it: ") + strerror(err),
                    disk + "cannot create it: " + strerror(err));
   }
   return err;
}

// The disk at capacity, with uuid when not null: the flat file extended when
// shorter, then the descriptor rewritten, once, when it changes.  Under the
// disk's turn and desc_mu.
VMIOF_Status set_size_locked(VMIOF_DiskHandle disk, uint64_t capacity, const VMIOF_UUID *uuid)
{
   if (capacity == 0 || capacity % vmiofi::kSectorSize != 0 ||
       capacity > INT64_MAX / 2 - disk->base) {
      return VMIOF_BAD_PARAM;
   }
   if (int err = extend_file(disk->fd, disk->base + capacity); err != 0) {
      return err;
   }
   const uint64_t sectors = capacity / vmiofi::kSectorSize;
   std::string text = disk->desc.text;
   if (sectors != disk->desc.sectors) {
      text = vmiofi::descriptor_with_sectors(disk->desc, sectors);
   }
   const bool new_uuid = uuid != nullptr && (!disk->desc.has_uuid ||
                                             memcmp(disk->desc.uuid.bytes, uuid->bytes,
                                                    sizeof uuid->bytes) != 0);
   if (new_uuid) {
      Descriptor sized;
      std::string why;
      if (!vmiofi::descriptor_parse(text, &sized, &why)) {
         VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: rewriting the descriptor broke it: %s\n",
                   disk->path.c_str(), why.c_str());
         return VMIOF_FAILURE;
      }
      text = vmiofi::descriptor_with_uuid(sized, *uuid);
   }
   if (text != disk->desc.text) {
      const VMIOF_Status st = store_descriptor_locked(disk, text);
      if (st != VMIOF_SUCCESS) {
         return st;
      }
   }
   disk->capacity.store(capacity, std::memory_order_release);
   if (new_uuid) {
      std::lock_guard<std::mutex> id_lock(disk->mu);
      disk->uuid = *uuid;
      disk->uuid_set = true;
   }
   return VMIOF_SUCCESS;
}

// The flat file's length; 0 or the errno.
int file_length(int fd, uint64_t *length)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return errno;
   }
   *length = static_cast<uint64_t>(st.st_size);
   return 0;
}

} // namespace

extern "C" VMIOF_Status vmiofHostDiskNew(const char *path, uint64_t capacity,
                                         const VMIOF_UUID *uuid, VMIOF_DiskHandle *disk)
{
   t_new_why.clear();
   if (path == nullptr || path[0] == '\0' || disk == nullptr) {
      t_new_why = "no path or no handle given";
      return VMIOF_BAD_PARAM;
   }
   std::string text;
   VMIOF_Status st = read_descriptor(path, &text);
   if (st == ENOENT) {
      st = create_disk(path, capacity, uuid, &text);
   } else if (st != VMIOF_SUCCESS && t_new_why.empty()) {
      t_new_why = std::string("cannot open it: ") + strerror(st);
   }
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   Descriptor d;
   std::string why;
   if (!vmiofi::descriptor_parse(text, &d, &why)) {
      return refuse_descriptor(path, why);
   }
   const std::string data_path = data_path_of(path, d.extent_file);
   const int flags = d.extent_access == "RDONLY" ? O_RDONLY : O_RDWR;
   const int fd = open(data_path.c_str(), flags | O_CLOEXEC);
   if (fd < 0) {
      const int err = errno;
      const std::string why = "cannot open its data file " + data_path + ": " + strerror(err);
      return refuse(err, why, std::string("vmiof: disk ") + path + ": " + why);
   }
   VMIOF_Disk *dd = new (std::nothrow) VMIOF_Disk;
   if (dd == nullptr) {
      close(fd);
      return VMIOF_NO_MEMORY;
   }
   dd->path = path;
   dd->data_path = data_path;
   dd->fd = fd;
   dd->base = d.extent_offset * vmiofi::kSectorSize;
   dd->desc = d;
   dd->capacity = d.sectors * vmiofi::kSectorSize;
   dd->uuid_set = d.has_uuid;
   dd->uuid = d.uuid;
   {
      // A disk as it should be is taken as it is.  Anything to change (a
      // larger capacity, the uuid, a flat file too short) waits for the
      // disk's turn and starts from the descriptor as it is then.
      uint64_t length = 0;
      const bool change =
         capacity > dd->capacity.load() || file_length(fd, &length) != 0 ||
         length < dd->base + dd->capacity.load() ||
         (uuid != nullptr &&
          (!d.has_uuid || memcmp(d.uuid.bytes, uuid->bytes, sizeof uuid->bytes) != 0));
      DescriptorTurn turn;
      if (change) {
         if (const int err = turn.take(dd); err != 0) {
            st = err;
            t_new_why = std::string("cannot lock its descriptor: ") + strerror(err);
         }
      }
      std::lock_guard<std::mutex> lock(dd->desc_mu);
      if (change && st == VMIOF_SUCCESS) {
         refresh_locked(dd);
      }
      const uint64_t current = dd->capacity.load();
      if (st == VMIOF_SUCCESS && capacity != 0 && capacity < current) {
         const std::string why = "it has " + std::to_string(current) + " bytes, more than the " +
                                 std::to_string(capacity) + " asked for";
         st = refuse(VMIOF_BAD_PARAM, why, std::string("vmiof: disk ") + path + ": " + why);
      } else if (st == VMIOF_SUCCESS && change) {
         st = set_size_locked(dd, capacity > current ? capacity : current, uuid);
      }
   }
   if (st != VMIOF_SUCCESS) {
      if (t_new_why.empty()) {
         t_new_why = "cannot give it the capacity or uuid asked for (status " +
                     std::to_string(st) + ")";
      }
      close(fd);
      delete dd;
      return st;
   }
   *disk = dd;
   return VMIOF_SUCCESS;
}

extern "C" const char *vmiofHostDiskNewWhy(void)
{
   return t_new_why.c_str();
}

extern "C" void vmiofHostDiskFree(VMIOF_DiskHandle disk)
{
   if (disk == nullptr) {
      return;
   }
   {
      std::unique_lock<std::mutex> lock(disk->mu);
      if (disk->inflight != 0) {
         VMIOF_Log(VMIOF_LOG_WARNING, "vmiof: disk %s: waiting for %u I/Os before it goes\n",
                   disk->path.c_str(), disk->inflight);
      }
      disk->idle_cv.wait(lock, [disk] { return disk->inflight == 0; });
   }
   // A sidecar whose close failed stays open; the host closes it with the disk.
   std::unordered_set<VMIOF_SidecarHandle> left;
   {
      std::lock_guard<std::mutex> lock(disk->mu);
      left.swap(disk->sidecars);
   }
   if (!left.empty()) {
      VMIOF_Log(VMIOF_LOG_WARNING, "vmiof: disk %s: closing %zu sidecars left open\n",
                disk->path.c_str(), left.size());
   }
   for (VMIOF_SidecarHandle s : left) {
      vmiofi::sidecar_drop(s);
   }
   vmiofi::disk_open_unhold(disk, true);
   vmiofi::disk_caller_unhold(disk, true);
   close(disk->fd);
   delete disk;
}

extern "C" VMIOF_Status vmiofHostDiskHold(VMIOF_DiskHandle disk)
{
   vmiofi::op_why_set("");
   return disk == nullptr ? VMIOF_BAD_PARAM : vmiofi::disk_caller_hold(disk);
}

extern "C" void vmiofHostDiskUnhold(VMIOF_DiskHandle disk)
{
   if (disk != nullptr) {
      vmiofi::disk_caller_unhold(disk, false);
   }
}

extern "C" void vmiofHostDiskSetFilter(VMIOF_DiskHandle disk, const VMIOF_DiskFilterClass *cls)
{
   if (disk != nullptr) {
      disk->filter.store(cls, std::memory_order_release);
   }
}

extern "C" VMIOF_Status vmiofHostDiskSetCapacity(VMIOF_DiskHandle disk, uint64_t capacity)
{
   if (disk == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   DescriptorTurn turn;
   if (const int err = turn.take(disk); err != 0) {
      return err;
   }
   std::lock_guard<std::mutex> lock(disk->desc_mu);
   refresh_locked(disk);
   return set_size_locked(disk, capacity, nullptr);
}

namespace {

// A grow that failed gives back the room it made: the flat file shortened to
// the length it had when the grow's turn began.  Never below what the disk
// needs now, as this handle or the descriptor on disk names it (a change
// made outside the turns, or a rewrite this handle has not seen); when the
// descriptor cannot be read the file is left longer, which loses nothing.
// Under the disk's turn and desc_mu.
void give_back_room_locked(VMIOF_DiskHandle disk, uint64_t length)
{
   std::string text;
   Descriptor d;
   std::string why;
   if (read_descriptor(disk->path.c_str(), &text) != VMIOF_SUCCESS ||
       !vmiofi::descriptor_parse(text, &d, &why) || d.extent_file != disk->desc.extent_file ||
       d.extent_offset != disk->desc.extent_offset) {
      VMIOF_Log(VMIOF_LOG_WARNING,
                "vmiof: disk %s: its descriptor cannot be read again, so its data file keeps "
                "the room the failed grow made\n",
                disk->path.c_str());
      return;
   }
   uint64_t keep = disk->base + disk->capacity.load(std::memory_order_acquire);
   keep = std::max(keep, disk->base + d.sectors * vmiofi::kSectorSize);
   keep = std::max(keep, length);
   uint64_t now = 0;
   if (file_length(disk->fd, &now) != 0 || now <= keep) {
      return;
   }
   if (ftruncate(disk->fd, static_cast<off_t>(keep)) != 0) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: cannot give its data file back its %llu bytes, errno %d (%s)\n",
                disk->path.c_str(), static_cast<unsigned long long>(keep), errno, vmiof_errno_words(errno).text);
   }
}

// The grow's extension of the data file to size bytes, from length.  An
// injected failure stops it half-way, as an allocation of the new room that
// runs out part-way leaves the file longer than it was.
int extend_for_grow(VMIOF_DiskHandle disk, uint64_t length, uint64_t size)
{
   VMIOF_Status st;
   if (vmiofi::fault_hit(VMIOF_FAULT_DISK_EXTEND, disk, &st)) {
      const uint64_t half = length + (size > length ? (size - length) / 2 : 0) /
                                        vmiofi::kSectorSize * vmiofi::kSectorSize;
      if (half > length && ftruncate(disk->fd, static_cast<off_t>(half)) != 0) {
         return errno;
      }
      return st;
   }
   return extend_file(disk->fd, size);
}

} // namespace

extern "C" VMIOF_Status vmiofHostDiskGrow(VMIOF_DiskHandle disk, uint64_t capacity,
                                          VMIOF_EventProgressFn progress)
{
   if (disk == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   auto bad = [&](uint64_t current) {
      return capacity <= current || capacity % vmiofi::kSectorSize != 0 ||
             capacity > INT64_MAX / 2 - disk->base;
   };
   auto refuse_size = [&](uint64_t current) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: cannot grow from %llu to %llu bytes\n",
                disk->path.c_str(), static_cast<unsigned long long>(current),
                static_cast<unsigned long long>(capacity));
      return VMIOF_BAD_PARAM;
   };
   if (bad(vmiofi::disk_capacity(disk))) {
      return refuse_size(vmiofi::disk_capacity(disk));
   }
   // One grow at a time, whatever handle or process it comes through, from
   // the disk as the last change left it (see DescriptorTurn); the disk keeps
   // its size when anything below fails: the room is given back.
   DescriptorTurn turn;
   if (const int err = turn.take(disk); err != 0) {
      return err;
   }
   uint64_t current = 0;
   uint64_t length = 0;
   {
      // Room first, so that the only step left after the filter's is the
      // descriptor's rewrite.
      std::lock_guard<std::mutex> lock(disk->desc_mu);
      refresh_locked(disk);
      current = vmiofi::disk_capacity(disk);
      if (bad(current)) {
         return refuse_size(current);
      }
      int err = file_length(disk->fd, &length);
      if (err == 0) {
         err = extend_for_grow(disk, length, disk->base + capacity);
      }
      if (err != 0) {
         VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: disk %s: cannot extend its data file: %s\n",
                   disk->path.c_str(), strerror(err));
         give_back_room_locked(disk, length);
         return err;
      }
   }
   const VMIOF_DiskFilterClass *cls = vmiofi::disk_filter(disk);
   if (cls != nullptr && cls->ops != nullptr && cls->ops->grow != nullptr) {
      const VMIOF_DiskGrowInfo info = {capacity, progress};
      const VMIOF_Status st = cls->ops->grow(disk, &info);
      if (st != VMIOF_SUCCESS) {
         VMIOF_Log(VMIOF_LOG_ERROR,
                   "vmiof: disk %s: the filter refused the grow to %llu bytes, status %d (%s)\n",
                   disk->path.c_str(), static_cast<unsigned long long>(capacity), st,
                   vmiof_status_words(st).text);
         std::lock_guard<std::mutex> lock(disk->desc_mu);
         give_back_room_locked(disk, length);
         return st;
      }
   }
   std::lock_guard<std::mutex> lock(disk->desc_mu);
   const VMIOF_Status st = set_size_locked(disk, capacity, nullptr);
   if (st != VMIOF_SUCCESS) {
      VMIOF_Log(VMIOF_LOG_ERROR,
                "vmiof: disk %s: the filter has grown but the disk stays at %llu "
                "bytes, status %d (%s)\n",
                disk->path.c_str(), static_cast<unsigned long long>(current), st,
                vmiof_status_words(st).text);
      give_back_room_locked(disk, length);
      return st;
   }
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: disk %s grown from %llu to %llu bytes\n", disk->path.c_str(),
             static_cast<unsigned long long>(current), static_cast<unsigned long long>(capacity));
   return VMIOF_SUCCESS;
}

extern "C" uint64_t vmiofHostDiskCapacity(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? 0 : vmiofi::disk_capacity(disk);
}

extern "C" const char *vmiofHostDiskPath(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? nullptr : disk->path.c_str();
}

extern "C" const char *vmiofHostDiskDataPath(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? nullptr : disk->data_path.c_str();
}

extern "C" uintptr_t VMIOF_DiskFilterPrivateDataGet(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? 0 : disk->private_data.load(std::memory_order_acquire);
}

extern "C" void VMIOF_DiskFilterPrivateDataSet(VMIOF_DiskHandle disk, uintptr_t value)
{
   if (disk != nullptr) {
      disk->private_data.store(value, std::memory_order_release);
   }
}

extern "C" VMIOF_Status VMIOF_DiskUuidGet(VMIOF_DiskHandle disk, VMIOF_UUID *uuid)
{
   VMIOF_Status st;
   if (disk == nullptr || uuid == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskUuidGet", disk, &st)) {
      return st;
   }
   std::lock_guard<std::mutex> lock(disk->mu);
   if (!disk->uuid_set) {
      return VMIOF_NOT_FOUND;
   }
   *uuid = disk->uuid;
   return VMIOF_SUCCESS;
}
