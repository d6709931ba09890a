// Writing per-disk configuration files: the atomic writer and the splitter
// that turns a CG text into one file per unit.
#include "common/config/vmdk_files.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/cg.h"
#include "common/config/cg_text.h"
#include "common/config/conf_lines.h"
#include "common/config/vmdk_stage_marks.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"

namespace {

constexpr const char *NO_SPACE_NOTE =
   "No space left on device. Free some space on /tmp and retry the operation";

// A failure of the writer: its text, followed by the note when the device is
// full, goes into err (cut to ZU_CONF_ERR_MAX bytes) and is logged.
int write_failed(char *err, int e, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int write_failed(char *err, int e, const char *fmt, ...)
{
   char text[ZU_CONF_ERR_MAX];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   std::string full = text;
   if (e == ENOSPC) {
      full = full + ", error_msg (" + NO_SPACE_NOTE + ")";
   }
   ZU_LOG_ERR("%s", full.c_str());
   if (err != nullptr) {
      snprintf(err, ZU_CONF_ERR_MAX, "%s", full.c_str());
   }
   return -1;
}

// The one-unit text of unit ru of cg in the canonical layout into buf
// (ZU_VMDK_CONF_BUF_SIZE bytes).  False when it does not fit.
bool build_unit_text(const zu_cg_t *cg, const zu_ru_t *ru, const char *cg_id, const char *vm_id,
                     const char *local_cg_id, char *buf)
{
   char ru_id[ZU_UUID_STR_LEN];
   char vmdk_id[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&ru->ru_uuid, ru_id);
   zu_uuid_to_string(&ru->vmdk_uuid, vmdk_id);
   int n = snprintf(buf, ZU_VMDK_CONF_BUF_SIZE,
                    "CG_START\n"
                    "\tCG_ID = %s\n"
                    "\tVM_UUID = %s\n"
                    "\tVM_PATH_FILE = %s\n"
                    "\tVM_VCPU = %u\n"
                    "\tVM_MEMORY_MB = %u\n"
                    "\tLOCAL_CG_ID = %s\n"
                    "\tGATEWAY_IP = %s\n"
                    "\tGATEWAY_PORT = %u\n"
                    "\tRU_COUNT = %u\n"
                    "\tFEATURE_SUPPORT = %u\n"
                    "\tRU_START\n"
                    "\t\tRU_ID = %s\n"
                    "\t\tVMDK_ID = %s\n"
                    "\t\tVMDK_PATH = %s\n"
                    "\t\tRU_SIZE = %lld\n"
                    "\t\tDISK_TYPE = %d\n"
                    "\tRU_END\n"
                    "CG_END\n",
                    cg_id, vm_id, cg->vm_path, cg->vm_vcpu, cg->vm_memory_mb, local_cg_id,
                    cg->gw_config->gw_ip, cg->gw_config->gw_port, cg->n_rus, cg->feature_support,
                    ru_id, vmdk_id, ru->vmdk_path, static_cast<long long>(ru->svd_size),
                    ru->disk_type);
   return n >= 0 && n < ZU_VMDK_CONF_BUF_SIZE;
}

// The identity texts of a parsed CG, as its per-disk files carry them.
struct cg_id_texts {
   char cg[ZU_UUID_STR_LEN];
   char vm[ZU_UUID_STR_LEN];
   char local_cg[ZU_UUID_STR_LEN];
};

cg_id_texts id_texts_of(const zu_cg_t *cg)
{
   cg_id_texts ids;
   zu_uuid_to_string(&cg->cg_uuid, ids.cg);
   zu_uuid_to_string(&cg->vm_uuid, ids.vm);
   zu_uuid_to_string(&cg->local_cg_uuid, ids.local_cg);
   return ids;
}

// The file of unit ru of cg in the folder dir: its name into *name and its
// text into buf (ZU_VMDK_CONF_BUF_SIZE bytes).  0, or -1 with the reason in
// err when either does not fit.
int unit_file(const zu_cg_t *cg, const zu_ru_t *ru, const cg_id_texts &ids, int is_target,
              const char *dir, char *buf, std::string *name, char *err)
{
   char vmdk_id[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&ru->vmdk_uuid, vmdk_id);
   if (!build_unit_text(cg, ru, ids.cg, ids.vm, ids.local_cg, buf)) {
      return zu_conf_fail(err, "configuration of VMDK %s does not fit in %d bytes", vmdk_id,
                          ZU_VMDK_CONF_BUF_SIZE);
   }
   *name = std::string(is_target != 0 ? "tgt" : "src") + "_" + ids.vm + "_" + vmdk_id + ".conf";
   if (strlen(dir) + 1 + name->size() >= ZU_CONF_PATH_MAX) {
      return zu_conf_fail(err, "config file path for VMDK %s is too long", vmdk_id);
   }
   return 0;
}

// Writes the file of every unit slot 0..RU_COUNT-1 that holds a unit.
int write_unit_files(const zu_cg_t *cg, char *buf, int is_target, char *err)
{
   const cg_id_texts ids = id_texts_of(cg);
   char dir[ZU_CONF_PATH_MAX];
   if (zu_conf_dir_path(dir, sizeof dir) != 0) {
      return zu_conf_fail(err, "config folder path is too long");
   }
   for (uint32_t i = 0; i < cg->n_rus && i < ZU_MAX_RUS; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         continue;
      }
      std::string name;
      if (unit_file(cg, ru, ids, is_target, dir, buf, &name, err) != 0) {
         return -1;
      }
      const std::string path = std::string(dir) + "/" + name;
      if (zu_write_vmdk_config(path.c_str(), buf, err) != 0) {
         return -1;
      }
   }
   return 0;
}

// Writes text into the new file tmp_base of the folder dfd (path tmp): a
// stale one is removed first, the file created afresh with mode 0600, never
// through a link, and synced.  0, or -1 with the writer's text in err (the
// file may stay).
int write_synced_tmp(int dfd, const std::string &tmp_base, const std::string &tmp,
                     const char *text, char *err)
{
   int fd = -1;
   // The folder is ours alone, so a leftover temporary file (or anything
   // else under that name) is ours to remove.
   if (unlinkat(dfd, tmp_base.c_str(), 0) == 0 || errno == ENOENT) {
      fd = openat(dfd, tmp_base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
   }
   if (fd < 0) {
      int e = errno;
      return write_failed(err, e, "failed to open temporary VMDK config file %s, errno %d",
                          tmp.c_str(), e);
   }
   int rc = -1;
   ZU_LOG_INFO("Config to be written in VMDK config file [%s]", text);
   const size_t len = strlen(text);
   if (zu_conf_write_all(fd, text, len) != len) {
      int e = errno;
      write_failed(err, e, "failed to write VMDK config file %s, errno %d", tmp.c_str(), e);
   } else if (int r = zu_conf_fsync_fn(fd); r != 0) {
      int e = errno;
      write_failed(err, e, "failed to sync VMDK config file %s, errno %d, ret %d", tmp.c_str(), e,
                   r);
   } else {
      rc = 0;
   }
   close(fd);
   return rc;
}

// Renames the written tmp_base over base in the folder dfd (paths tmp and
// path).  0, or -1 with the writer's text in err.
int rename_tmp(int dfd, const std::string &tmp_base, const std::string &base,
               const std::string &tmp, const std::string &path, char *err)
{
   if (int r = renameat(dfd, tmp_base.c_str(), dfd, base.c_str()); r != 0) {
      int e = errno;
      return write_failed(err, e,
                          "failed to rename VMDK tmp config file %s to config file %s, errno %d, "
                          "ret %d",
                          tmp.c_str(), path.c_str(), e, r);
   }
   ZU_LOG_INFO("Successfully wrote VMDK config file %s", path.c_str());
   return 0;
}

} // namespace

int zu_write_vmdk_config(const char *path, const char *text, char *err)
{
   if (path == nullptr || text == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return write_failed(err, EINVAL, "invalid VMDK config file arguments");
   }
   ZU_LOG_INFO("Writing VMDK configuration to file %s", path);
   const std::string tmp = std::string(path) + "_tmp";
   const std::string_view whole(path);
   const size_t slash = whole.rfind('/');
   std::string dir;
   std::string base;
   if (slash == std::string_view::npos) {
      dir = ".";
      base = whole;
   } else {
      dir = slash == 0 ? std::string("/") : std::string(whole.substr(0, slash));
      base = whole.substr(slash + 1);
   }
   const std::string tmp_base = base + "_tmp";

   int dfd = zu_trusted_dir_open(dir.c_str());
   if (dfd < 0) {
      int e = errno;
      return write_failed(err, e, "failed to open temporary VMDK config file %s, errno %d",
                          tmp.c_str(), e);
   }
   int rc = write_synced_tmp(dfd, tmp_base, tmp, text, err);
   if (rc == 0) {
      rc = rename_tmp(dfd, tmp_base, base, tmp, path, err);
   }
   close(dfd);
   return rc;
}

int zu_write_cg_config_buf_to_vmdk_config_files(VMIOF_HeapHandle heap, const char *text,
                                                int is_target, int flags, char *err)
{
   auto *cg = static_cast<zu_cg_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_cg_t)));
   if (cg == nullptr) {
      return zu_conf_fail(err, "failed to allocate memory for cg structure");
   }
   memset(static_cast<void *>(cg), 0, sizeof *cg);
   auto *gw = static_cast<zu_gw_config_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_gw_config_t)));
   if (gw == nullptr) {
      VMIOF_HeapFree(heap, cg);
      return zu_conf_fail(err, "failed to allocate memory for gw config structure");
   }
   memset(static_cast<void *>(gw), 0, sizeof *gw);
   cg->gw_config = gw;

   int rc = -1;
   char *buf = nullptr;
   if (zu_parse_cg_configuration_from_memory(heap, text, cg, flags, err) == 0) {
      ZU_LOG_INFO("vmdk_config_buf_size %d", ZU_VMDK_CONF_BUF_SIZE);
      buf = static_cast<char *>(VMIOF_HeapAllocate(heap, ZU_VMDK_CONF_BUF_SIZE));
      if (buf == nullptr) {
         zu_conf_fail(err, "failed to allocate memory for vmdk_conf_buf, buf_size %d",
                      ZU_VMDK_CONF_BUF_SIZE);
      } else {
         rc = write_unit_files(cg, buf, is_target, err);
      }
   }
   if (buf != nullptr) {
      VMIOF_HeapFree(heap, buf);
   }
   zu_free_cg_struct(heap, cg);
   return rc;
}

zu_vmdk_files_stage::~zu_vmdk_files_stage()
{
   settle();
   discard();
}

namespace {

// Serial numbers of this process's placings and commits.
std::atomic<unsigned> g_placing_serial{0};

// A link refused because the folder's file system has no hard links.
bool no_hard_links(int e)
{
   return e == EPERM || e == EOPNOTSUPP;
}

} // namespace

void zu_vmdk_files_stage::settle()
{
   for (const placed_file &p : placed_) {
      for (const std::string *link : {&p.placed, &p.kept}) {
         if (!link->empty() && unlinkat(dfd_, link->c_str(), 0) != 0 && errno != ENOENT) {
            ZU_LOG_ERR("failed to remove temporary VMDK config file %s/%s, errno %d (%s)",
                       dir_.c_str(), link->c_str(), errno, zu_errno_words(errno).text);
         }
      }
   }
   placed_.clear();
}

// Links, not renames: the name holds a file throughout, for a disk
// attaching meanwhile.
int zu_vmdk_files_stage::link_placing(const std::string &name, const zu_task_file_mark &task,
                                      placed_file *p, char *err)
{
   const std::string tmp_base = name + "_tmp";
   const pid_t pid = getpid();
   int e = 0;
   const char *what = "put in place";
   for (int tries = 0; tries < 100; tries++) {
      const unsigned n = g_placing_serial.fetch_add(1);
      p->placed = zu_vmdk_placing_link_name(name, false, pid, n, task);
      p->kept = zu_vmdk_placing_link_name(name, true, pid, n, task);
      // A name left by a dead daemon whose pid this process has now is
      // passed over.
      if (linkat(dfd_, tmp_base.c_str(), dfd_, p->placed.c_str(), 0) != 0) {
         e = errno;
         if (e == EEXIST) {
            continue;
         }
         struct stat st;
         if (no_hard_links(e) && fstatat(dfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
             errno == ENOENT) {
            // Nothing to keep: the file goes in place as it did before it
            // had links, which a daemon's next start then cannot withdraw.
            ZU_LOG_INFO("VMDK config file %s/%s is put in place without links, errno %d (%s)",
                        dir_.c_str(), name.c_str(), e, zu_errno_words(e).text);
            p->placed.clear();
            p->kept.clear();
            return 0;
         }
         if (no_hard_links(e)) {
            // The file it replaces could not be put back.
            what = "keep";
         }
         break;
      }
      if (linkat(dfd_, name.c_str(), dfd_, p->kept.c_str(), 0) == 0) {
         return 0;
      }
      e = errno;
      if (e == ENOENT) {
         p->kept.clear();
         return 0;
      }
      unlinkat(dfd_, p->placed.c_str(), 0);
      what = "keep";
      if (e != EEXIST) {
         break;
      }
   }
   p->placed.clear();
   p->kept.clear();
   const std::string path = dir_ + "/" + name;
   return write_failed(err, e, "failed to %s VMDK config file %s, errno %d (%s)", what,
                       path.c_str(), e, zu_errno_words(e).text);
}

void zu_vmdk_files_stage::discard()
{
   for (const std::string &name : names_) {
      const std::string tmp_base = name + "_tmp";
      if (unlinkat(dfd_, tmp_base.c_str(), 0) != 0 && errno != ENOENT) {
         ZU_LOG_ERR("failed to remove temporary VMDK config file %s/%s, errno %d (%s)",
                    dir_.c_str(), tmp_base.c_str(), errno, zu_errno_words(errno).text);
      }
   }
   names_.clear();
   if (dfd_ >= 0) {
      close(dfd_);
      dfd_ = -1;
   }
}

int zu_vmdk_files_stage::write(VMIOF_HeapHandle heap, const zu_cg_t *cg, int is_target,
                               char *err)
{
   settle();
   discard();
   char dir[ZU_CONF_PATH_MAX];
   if (zu_conf_dir_path(dir, sizeof dir) != 0) {
      return zu_conf_fail(err, "config folder path is too long");
   }
   dir_ = dir;
   vm_ = id_texts_of(cg).vm;
   ZU_LOG_INFO("vmdk_config_buf_size %d", ZU_VMDK_CONF_BUF_SIZE);
   auto *buf = static_cast<char *>(VMIOF_HeapAllocate(heap, ZU_VMDK_CONF_BUF_SIZE));
   if (buf == nullptr) {
      return zu_conf_fail(err, "failed to allocate memory for vmdk_conf_buf, buf_size %d",
                          ZU_VMDK_CONF_BUF_SIZE);
   }
   const cg_id_texts ids = id_texts_of(cg);
   int rc = 0;
   for (uint32_t i = 0; i < cg->n_rus && i < ZU_MAX_RUS && rc == 0; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         continue;
      }
      std::string name;
      rc = unit_file(cg, ru, ids, is_target, dir, buf, &name, err);
      if (rc != 0) {
         break;
      }
      const std::string path = dir_ + "/" + name;
      const std::string tmp = path + "_tmp";
      ZU_LOG_INFO("Writing VMDK configuration to file %s", path.c_str());
      if (dfd_ < 0) {
         dfd_ = zu_trusted_dir_open(dir);
         if (dfd_ < 0) {
            int e = errno;
            rc = write_failed(err, e, "failed to open temporary VMDK config file %s, errno %d",
                              tmp.c_str(), e);
            break;
         }
      }
      // Named before it is written: a failed write is removed with the others.
      names_.push_back(name);
      rc = write_synced_tmp(dfd_, name + "_tmp", tmp, buf, err);
   }
   VMIOF_HeapFree(heap, buf);
   if (rc != 0) {
      discard();
   }
   return rc;
}

int zu_vmdk_files_stage::commit(const char *vm, char *err)
{
   std::vector<std::string> links;
   const int rc = commit_linked(vm, &links, err);
   // Whatever became of it, the request's outcome stands now.
   for (const std::string &link : links) {
      if (unlinkat(dfd_, link.c_str(), 0) != 0 && errno != ENOENT) {
         ZU_LOG_ERR("failed to remove temporary VMDK config file %s/%s, errno %d (%s)",
                    dir_.c_str(), link.c_str(), errno, zu_errno_words(errno).text);
      }
   }
   return rc;
}

int zu_vmdk_files_stage::commit_linked(const char *vm, std::vector<std::string> *links, char *err)
{
   // Before any of the VM's files is touched: a daemon killed from here on
   // leaves its next start a commit to carry through, not half of one.
   const pid_t pid = getpid();
   const unsigned n = g_placing_serial.fetch_add(1);
   for (const std::string &name : names_) {
      const std::string link = zu_vmdk_commit_link_name(name, pid, n, names_.size());
      if (linkat(dfd_, (name + "_tmp").c_str(), dfd_, link.c_str(), 0) != 0) {
         const int e = errno;
         if (links->empty() && no_hard_links(e)) {
            // The commit goes as it did before it had links: a daemon
            // killed in its middle leaves the VM's files half replaced.
            ZU_LOG_INFO("VMDK config files of VM %s are committed without links, errno %d (%s)",
                        vm, e, zu_errno_words(e).text);
            break;
         }
         const std::string path = dir_ + "/" + name;
         return write_failed(err, e, "failed to link VMDK tmp config file %s_tmp, errno %d (%s)",
                             path.c_str(), e, zu_errno_words(e).text);
      }
      links->push_back(link);
   }
   if (zu_remove_vmdk_config_files_except(vm, names_, err) != 0) {
      return -1;
   }
   for (const std::string &name : names_) {
      const std::string path = dir_ + "/" + name;
      // A failure leaves the files not yet renamed to discard(); those
      // renamed are gone from their temporary names.
      if (rename_tmp(dfd_, name + "_tmp", name, path + "_tmp", path, err) != 0) {
         return -1;
      }
   }
   names_.clear();
   return 0;
}

int zu_vmdk_files_stage::commit_beside(char *err)
{
   if (names_.empty()) {
      return 0;
   }
   zu_task_file_mark task;
   if (zu_mark_task_todofile(vm_.c_str(), &task) != 0) {
      // Its reason is logged.
      return write_failed(err, 0, "failed to look at the task file of VM %s", vm_.c_str());
   }
   for (const std::string &name : names_) {
      const std::string path = dir_ + "/" + name;
      const std::string tmp_base = name + "_tmp";
      // A failure leaves the files not yet renamed to discard().
      struct stat st;
      if (fstatat(dfd_, tmp_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         const int e = errno;
         return write_failed(err, e,
                             "failed to look at VMDK tmp config file %s_tmp, errno %d (%s)",
                             path.c_str(), e, zu_errno_words(e).text);
      }
      // A request taken back puts back what it replaced, which may be an
      // earlier request's file whose task stays.
      placed_file p{name, "", "", static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino)};
      if (link_placing(name, task, &p, err) != 0) {
         return -1;
      }
      if (rename_tmp(dfd_, tmp_base, name, path + "_tmp", path, err) != 0) {
         unlinkat(dfd_, p.placed.c_str(), 0);
         if (!p.kept.empty()) {
            unlinkat(dfd_, p.kept.c_str(), 0);
         }
         return -1;
      }
      placed_.push_back(std::move(p));
   }
   names_.clear();
   return 0;
}

void zu_vmdk_files_stage::withdraw()
{
   for (placed_file &p : placed_) {
      const char *name = p.name.c_str();
      struct stat st;
      const bool ours = fstatat(dfd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        static_cast<uint64_t>(st.st_dev) == p.dev &&
                        static_cast<uint64_t>(st.st_ino) == p.ino;
      if (!ours) {
         // A disk attached meanwhile took the file: what it took stands.
         ZU_LOG_INFO("vmdk config file %s/%s is not the one put in place any more, leaving it",
                     dir_.c_str(), name);
      } else if (!p.kept.empty()) {
         if (renameat(dfd_, p.kept.c_str(), dfd_, name) == 0) {
            ZU_LOG_INFO("Putting back vmdk config file %s/%s", dir_.c_str(), name);
            p.kept.clear();
         } else {
            // Left with its links, for the daemon's next start to put back.
            ZU_LOG_ERR("failed to put back config file %s/%s from %s, errno %d (%s)",
                       dir_.c_str(), name, p.kept.c_str(), errno, zu_errno_words(errno).text);
            p.kept.clear();
            p.placed.clear();
         }
      } else if (unlinkat(dfd_, name, 0) == 0) {
         ZU_LOG_INFO("Removing vmdk config file %s/%s", dir_.c_str(), name);
      } else if (errno != ENOENT) {
         ZU_LOG_ERR("failed to remove config file %s/%s, errno %d (%s)", dir_.c_str(), name,
                    errno, zu_errno_words(errno).text);
      }
   }
   settle();
}
