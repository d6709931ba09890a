// A placing's links: their names, and the start's settling of a dead
// daemon's placings.
#include "common/config/vmdk_stage_marks.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"

namespace {

constexpr char kPlaced[] = "_placed_";
constexpr char kKept[] = "_kept_";
constexpr size_t ID_LEN = ZU_UUID_STR_LEN - 1;

// Reads "<a>_<b>_<c>_<d>", four decimal numbers and nothing else.
bool read_tag(const char *p, uint64_t out[4])
{
   for (int i = 0; i < 4; i++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      char *end = nullptr;
      errno = 0;
      out[i] = strtoull(p, &end, 10);
      if (errno != 0 || *end != (i < 3 ? '_' : '\0')) {
         return false;
      }
      p = end + (i < 3 ? 1 : 0);
   }
   return true;
}

// The VM identity text of a per-disk file's name.
std::string vm_of_unit_file(const std::string &file)
{
   return file.substr(4, ID_LEN);
}

// What the folder holds of one placing.
struct placing {
   std::string file;
   std::string placed;  // its links' names, empty when absent
   std::string kept;
   zu_task_file_mark task;
};

bool same_file(int dfd, const std::string &a, const std::string &b)
{
   struct stat sa;
   struct stat sb;
   return fstatat(dfd, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
          fstatat(dfd, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
          sa.st_ino == sb.st_ino;
}

void remove_link(int dfd, const char *dir, const std::string &name)
{
   if (name.empty()) {
      return;
   }
   ZU_LOG_INFO("Removing stale temporary VMDK config file %s/%s", dir, name.c_str());
   if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      ZU_LOG_ERR("failed to remove temporary VMDK config file %s/%s, errno %d (%s)", dir,
                 name.c_str(), errno, zu_errno_words(errno).text);
   }
}

// Withdraws the file of a placing whose record does not stand.  False when
// its kept file could not be put back: both links then stay, for the next
// start to try again.
bool withdraw(int dfd, const char *dir, placing *p)
{
   const char *file = p->file.c_str();
   if (!same_file(dfd, p->file, p->placed)) {
      // A disk took it (or it never went in place): what the name holds stands.
      ZU_LOG_INFO("vmdk config file %s/%s is not the one put in place any more, leaving it", dir,
                  file);
      return true;
   }
   if (!p->kept.empty()) {
      if (renameat(dfd, p->kept.c_str(), dfd, file) != 0) {
         ZU_LOG_ERR("failed to put back config file %s/%s from %s, errno %d (%s)", dir, file,
                    p->kept.c_str(), errno, zu_errno_words(errno).text);
         return false;
      }
      ZU_LOG_INFO("Putting back vmdk config file %s/%s replaced by a request that did not finish",
                  dir, file);
      p->kept.clear();
      return true;
   }
   if (unlinkat(dfd, file, 0) == 0) {
      ZU_LOG_INFO("Removing vmdk config file %s/%s put in place by a request that did not finish",
                  dir, file);
   } else if (errno != ENOENT) {
      ZU_LOG_ERR("failed to remove config file %s/%s, errno %d (%s)", dir, file, errno,
                 zu_errno_words(errno).text);
   }
   return true;
}

} // namespace

bool zu_begins_as_vmdk_file_name(const char *name)
{
   if (strlen(name) < ZU_VMDK_FILE_NAME_LEN ||
       (strncmp(name, "src_", 4) != 0 && strncmp(name, "tgt_", 4) != 0) ||
       name[4 + ID_LEN] != '_' || strncmp(name + ZU_VMDK_FILE_NAME_LEN - 5, ".conf", 5) != 0) {
      return false;
   }
   zu_uuid_t uuid;
   return zu_string_to_uuid(std::string(name + 4, ID_LEN).c_str(), &uuid) == 0 &&
          zu_string_to_uuid(std::string(name + 5 + ID_LEN, ID_LEN).c_str(), &uuid) == 0;
}

std::string zu_vmdk_stage_mark_name(const std::string &file, bool kept, pid_t pid, unsigned n,
                                    const zu_task_file_mark &task)
{
   return file + (kept ? kKept : kPlaced) + std::to_string(static_cast<long>(pid)) + "_" +
          std::to_string(n) + "_" + std::to_string(task.ino) + "_" + std::to_string(task.size);
}

bool zu_parse_vmdk_stage_mark(const char *name, zu_vmdk_stage_mark *out)
{
   if (strlen(name) <= ZU_VMDK_FILE_NAME_LEN || !zu_begins_as_vmdk_file_name(name)) {
      return false;
   }
   const char *rest = name + ZU_VMDK_FILE_NAME_LEN;
   bool kept;
   if (strncmp(rest, kPlaced, sizeof kPlaced - 1) == 0) {
      kept = false;
      rest += sizeof kPlaced - 1;
   } else if (strncmp(rest, kKept, sizeof kKept - 1) == 0) {
      kept = true;
      rest += sizeof kKept - 1;
   } else {
      return false;
   }
   uint64_t numbers[4];
   if (!read_tag(rest, numbers)) {
      return false;
   }
   out->file.assign(name, ZU_VMDK_FILE_NAME_LEN);
   out->tag = rest;
   out->kept = kept;
   out->task.ino = numbers[2];
   out->task.size = numbers[3];
   return true;
}

void zu_settle_dead_vmdk_placings(int dfd, const char *dir)
{
   // Read whole before anything is renamed or removed: a walk need not see
   // the folder's changes in the middle of it.
   std::map<std::pair<std::string, std::string>, placing> found;
   // A descriptor of its own: a dup would share the caller's place in the
   // folder's entries.
   const int walk_fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   DIR *d = walk_fd >= 0 ? fdopendir(walk_fd) : nullptr;
   if (d == nullptr) {
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, errno,
                 zu_errno_words(errno).text);
      if (walk_fd >= 0) {
         close(walk_fd);
      }
      return;
   }
   while (struct dirent64 *entry = readdir64(d)) {
      zu_vmdk_stage_mark mark;
      if (!zu_parse_vmdk_stage_mark(entry->d_name, &mark)) {
         continue;
      }
      placing &p = found[{mark.file, mark.tag}];
      p.file = mark.file;
      p.task = mark.task;
      (mark.kept ? p.kept : p.placed) = entry->d_name;
   }
   closedir(d);

   for (auto &[key, p] : found) {
      // A kept file without its placed one: the request ended, or had not
      // put its file in place; the name's file stands either way.
      if (!p.placed.empty() &&
          !zu_task_todofile_appended_since(vm_of_unit_file(p.file).c_str(), p.task) &&
          !withdraw(dfd, dir, &p)) {
         continue;
      }
      remove_link(dfd, dir, p.placed);
      remove_link(dfd, dir, p.kept);
   }
}
