// The links of staged per-disk files: their names, and the start's settling
// of what a dead daemon left.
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

#include "common/config/cg_text.h"
#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"

namespace {

constexpr char kPlaced[] = "_placed_";
constexpr char kKept[] = "_kept_";
constexpr char kCommit[] = "_commit_";
constexpr size_t ID_LEN = ZU_UUID_STR_LEN - 1;

// Reads n decimal numbers joined by '_', and nothing else.
bool read_tag(const char *p, uint64_t *out, int n)
{
   for (int i = 0; i < n; i++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      char *end = nullptr;
      errno = 0;
      out[i] = strtoull(p, &end, 10);
      if (errno != 0 || *end != (i < n - 1 ? '_' : '\0')) {
         return false;
      }
      p = end + (i < n - 1 ? 1 : 0);
   }
   return true;
}

// The VM identity text of a per-disk file's name.
std::string vm_of_unit_file(const std::string &file)
{
   return file.substr(4, ID_LEN);
}

// What the folder holds of one commit: its links, and the files they are
// of.
struct commit {
   std::vector<std::string> links;
   std::vector<std::string> files;
   uint64_t count = 0;
};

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

// Carries a commit whose files all have their links through: the VM's
// files it does not replace go, and each file still staged goes in place
// (one gone from its staged name went in place before the kill, and may
// have been taken by a disk since).  A commit that cannot be carried
// through is left as a failed commit leaves the VM's files (logged): a
// later start must not try again, since the staged files go with this
// start's sweep, and requests may have replaced the VM's files meanwhile.
void carry_through(int dfd, const char *dir, const commit &c)
{
   const std::string vm = vm_of_unit_file(c.files.front());
   char err[ZU_POLICY_ERR_MAX] = "";
   const bool removed = zu_remove_vmdk_config_files_except(vm.c_str(), c.files, err) == 0;
   bool done = removed;
   for (const std::string &file : c.files) {
      if (!removed) {
         break;
      }
      const std::string staged = file + "_tmp";
      if (renameat(dfd, staged.c_str(), dfd, file.c_str()) == 0) {
         ZU_LOG_INFO("Putting in place vmdk config file %s/%s of a commit that did not finish",
                     dir, file.c_str());
      } else if (errno != ENOENT) {
         ZU_LOG_ERR("failed to rename VMDK tmp config file %s/%s to config file %s/%s, errno %d "
                    "(%s)",
                    dir, staged.c_str(), dir, file.c_str(), errno, zu_errno_words(errno).text);
         done = false;
      }
   }
   if (!done) {
      ZU_LOG_ERR("the commit of vmdk config files of VM %s that did not finish could not be "
                 "carried through; the VM's files stay as they are",
                 vm.c_str());
   }
}

// Reads the folder's links, grouped: commits by their tag, placings by
// their file and tag.  False when the folder cannot be read (logged).
bool read_links(int dfd, const char *dir, std::map<std::string, commit> *commits,
                std::map<std::pair<std::string, std::string>, placing> *placings)
{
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
      return false;
   }
   while (struct dirent64 *entry = readdir64(d)) {
      zu_vmdk_stage_mark mark;
      if (!zu_parse_vmdk_stage_mark(entry->d_name, &mark)) {
         continue;
      }
      if (mark.kind == zu_vmdk_stage_mark::COMMIT) {
         commit &c = (*commits)[mark.tag];
         c.links.push_back(entry->d_name);
         c.files.push_back(mark.file);
         c.count = mark.count;
         continue;
      }
      placing &p = (*placings)[{mark.file, mark.tag}];
      p.file = mark.file;
      p.task = mark.task;
      (mark.kind == zu_vmdk_stage_mark::KEPT ? p.kept : p.placed) = entry->d_name;
   }
   closedir(d);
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

std::string zu_vmdk_placing_link_name(const std::string &file, bool kept, pid_t pid, unsigned n,
                                      const zu_task_file_mark &task)
{
   return file + (kept ? kKept : kPlaced) + std::to_string(static_cast<long>(pid)) + "_" +
          std::to_string(n) + "_" + std::to_string(task.ino) + "_" + std::to_string(task.size);
}

std::string zu_vmdk_commit_link_name(const std::string &file, pid_t pid, unsigned n, size_t count)
{
   return file + kCommit + std::to_string(static_cast<long>(pid)) + "_" + std::to_string(n) +
          "_" + std::to_string(count);
}

bool zu_parse_vmdk_stage_mark(const char *name, zu_vmdk_stage_mark *out)
{
   if (strlen(name) <= ZU_VMDK_FILE_NAME_LEN || !zu_begins_as_vmdk_file_name(name)) {
      return false;
   }
   const char *rest = name + ZU_VMDK_FILE_NAME_LEN;
   static const struct {
      const char *word;
      size_t len;
      zu_vmdk_stage_mark::kind_t kind;
      int numbers;
   } kinds[] = {
      {kPlaced, sizeof kPlaced - 1, zu_vmdk_stage_mark::PLACED, 4},
      {kKept, sizeof kKept - 1, zu_vmdk_stage_mark::KEPT, 4},
      {kCommit, sizeof kCommit - 1, zu_vmdk_stage_mark::COMMIT, 3},
   };
   for (const auto &k : kinds) {
      uint64_t numbers[4];
      if (strncmp(rest, k.word, k.len) != 0 || !read_tag(rest + k.len, numbers, k.numbers)) {
         continue;
      }
      out->file.assign(name, ZU_VMDK_FILE_NAME_LEN);
      out->tag = rest + k.len;
      out->kind = k.kind;
      if (k.kind == zu_vmdk_stage_mark::COMMIT) {
         out->count = numbers[2];
      } else {
         out->task.ino = numbers[2];
         out->task.size = numbers[3];
      }
      return true;
   }
   return false;
}

void zu_settle_dead_vmdk_stagings(int dfd, const char *dir)
{
   // Read whole before anything is renamed or removed: a walk need not see
   // the folder's changes in the middle of it.
   std::map<std::string, commit> commits;
   std::map<std::pair<std::string, std::string>, placing> placings;
   if (!read_links(dfd, dir, &commits, &placings)) {
      return;
   }
   for (const auto &[tag, c] : commits) {
      // Links missing: the kill came while they were made, before the
      // VM's files were touched (the staged files go with the sweep), or
      // while they went, after the commit.
      if (c.links.size() == c.count) {
         carry_through(dfd, dir, c);
      }
      for (const std::string &link : c.links) {
         remove_link(dfd, dir, link);
      }
   }
   for (auto &[key, p] : placings) {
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
