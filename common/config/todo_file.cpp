#include "common/config/todo_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/cg_text.h"
#include "common/config/conf_folder.h"
#include "common/errno_words.h"
#include "common/debug.h"
#include "common/uuid.h"

namespace {

constexpr size_t ID_LEN = ZU_TODO_ID_LEN - 1;

// out := the lower-case text of the identity in text.  False (logged) when
// text is not an identity.
bool canonical_id(const char *text, const char *what, char *out)
{
   zu_uuid_t uuid;
   if (text == nullptr || zu_string_to_uuid(text, &uuid) != 0) {
      ZU_LOG_ERR("invalid %s %s for the task file", what, text != nullptr ? text : "(null)");
      return false;
   }
   zu_uuid_to_string(&uuid, out);
   return true;
}

// The task file of the VM: its name in the folder and its full path (for the
// log lines).
struct todo_path_t {
   char dir[ZU_CONF_PATH_MAX];
   char name[64];
   char path[ZU_CONF_PATH_MAX + 64];
};

bool todo_path(const char *vm, todo_path_t *p)
{
   if (zu_conf_dir_path(p->dir, sizeof p->dir) != 0) {
      ZU_LOG_ERR("config folder path is too long");
      return false;
   }
   snprintf(p->name, sizeof p->name, "todo_%s.conf", vm);
   snprintf(p->path, sizeof p->path, "%s/%s", p->dir, p->name);
   return true;
}

// Opens the folder; logs what zu_trusted_dir_open leaves to its caller.
int open_dir(const todo_path_t *p)
{
   int dfd = zu_trusted_dir_open(p->dir);
   if (dfd < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EPERM) {
      int e = errno;
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", p->dir, e,
                 zu_errno_words(e).text);
      errno = e;
   }
   return dfd;
}

// Reads up to len bytes; fewer only at the end of the file or on an error.
size_t read_full(int fd, void *buf, size_t len)
{
   char *p = static_cast<char *>(buf);
   size_t done = 0;
   while (done < len) {
      ssize_t n = read(fd, p + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      done += static_cast<size_t>(n);
   }
   return done;
}

// dst (size bytes) := src cut to size - 1 characters, NUL-padded.
void copy_padded(char *dst, size_t size, const char *src)
{
   memset(dst, 0, size);
   if (src != nullptr) {
      memcpy(dst, src, strnlen(src, size - 1));
   }
}

// The record zu_add_task_todofile appends for these (canonical) identities.
zu_todo_rec_t task_record(const char *vm_id, const char *cg_id, const char *gw_ip, uint32_t task,
                          uint32_t ru_count)
{
   zu_todo_rec_t rec;
   memset(&rec, 0, sizeof rec);
   memcpy(rec.cg_id, cg_id, ID_LEN);
   memcpy(rec.vm_id, vm_id, ID_LEN);
   rec.task = task;
   copy_padded(rec.gw_ip, sizeof rec.gw_ip, gw_ip);
   if (task == TASK_UPDATE_RU_COUNT) {
      rec.ru_count = ru_count;
   }
   return rec;
}

// "todo_<vm>.conf": a task file's name.
bool is_task_file_name(const char *name)
{
   const size_t len = strlen(name);
   return len == 5 + ID_LEN + 5 && strncmp(name, "todo_", 5) == 0 &&
          strcmp(name + len - 5, ".conf") == 0;
}

// The lower-case text of the identity in a record's field; empty when it
// is not one.
std::string id_of_field(const char *field)
{
   char text[ZU_TODO_ID_LEN];
   memcpy(text, field, ID_LEN);
   text[ID_LEN] = '\0';
   zu_uuid_t uuid;
   if (zu_string_to_uuid(text, &uuid) != 0) {
      return std::string();
   }
   char canonical[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&uuid, canonical);
   return canonical;
}

// The records of the task file `name` in the folder dfd, appended to out.
// Never follows a link nor blocks on what is not a regular file.
void read_task_ids(int dfd, const char *name, std::vector<zu_stored_task> *out)
{
   const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return;
   }
   struct stat st;
   zu_todo_rec_t rec;
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      while (read_full(fd, &rec, sizeof rec) == sizeof rec) {
         zu_stored_task t{id_of_field(rec.vm_id), id_of_field(rec.cg_id)};
         if (!t.vm.empty() && !t.cg.empty()) {
            out->push_back(std::move(t));
         }
      }
   }
   close(fd);
}

} // namespace

int zu_add_task_todofile(const char *vm, const char *cg, const char *gw_ip, uint32_t task,
                         uint32_t ru_count)
{
   char vm_id[ZU_UUID_STR_LEN];
   char cg_id[ZU_UUID_STR_LEN];
   if (!canonical_id(vm, "VM UUID", vm_id) || !canonical_id(cg, "CG UUID", cg_id)) {
      return -1;
   }
   todo_path_t p;
   if (!todo_path(vm_id, &p)) {
      return 1;
   }
   if (mkdir(p.dir, 0700) != 0 && errno != EEXIST) {
      ZU_LOG_ERR("failed to create directory %s, errno=%d (%s)", p.dir, errno,
                 zu_errno_words(errno).text);
      return 1;
   }
   int dfd = open_dir(&p);
   if (dfd < 0) {
      return 1;
   }
   ZU_LOG_INFO("Creating todo  file %s", p.path);
   if (task != TASK_UPDATE_RU_COUNT && task != TASK_UPDATE_GW_IP) {
      // Refused before the file is opened, so nothing is created for it.
      ZU_LOG_ERR("Not a valid task %s, task  %d", p.path, static_cast<int>(task));
      close(dfd);
      return -1;
   }
   int fd = openat(dfd, p.name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
   close(dfd);
   if (fd < 0) {
      ZU_LOG_ERR("failed to open task file %s, errno %d (%s)", p.path, errno,
                 zu_errno_words(errno).text);
      return -1;
   }

   const zu_todo_rec_t rec = task_record(vm_id, cg_id, gw_ip, task, ru_count);
   if (task == TASK_UPDATE_RU_COUNT) {
      ZU_LOG_INFO("TASK_UPDATE_RU_COUNT: Added todo record. CGID: %s, VM InstanceUUID: %s RU count: %d, GW IP: %s",
                  cg_id, vm_id, static_cast<int>(ru_count), rec.gw_ip);
   } else {
      ZU_LOG_INFO("TASK_UPDATE_GW_IP: Added todo record. CGID: %s, VM InstanceUUID: %s GW IP: %s",
                  cg_id, vm_id, rec.gw_ip);
   }

   const size_t n = zu_conf_write_all(fd, &rec, sizeof rec);
   if (n != sizeof rec) {
      int e = errno;
      // A piece of a record would shift every record appended after it:
      // cut the file back to where this record began.
      if (n > 0) {
         off_t end = lseek(fd, 0, SEEK_CUR);
         if (end < static_cast<off_t>(n) || ftruncate(fd, end - static_cast<off_t>(n)) != 0) {
            ZU_LOG_ERR("failed to undo partial record in task file %s, errno %d (%s)", p.path,
                       errno, zu_errno_words(errno).text);
         }
      }
      ZU_LOG_ERR("failed to write task file %s, errno %d (%s)", p.path, e, zu_errno_words(e).text);
      close(fd);
      return -1;
   }
   close(fd);
   return 0;
}

int zu_take_back_task_todofile(const char *vm, const char *cg, const char *gw_ip, uint32_t task,
                               uint32_t ru_count)
{
   char vm_id[ZU_UUID_STR_LEN];
   char cg_id[ZU_UUID_STR_LEN];
   todo_path_t p;
   if (!canonical_id(vm, "VM UUID", vm_id) || !canonical_id(cg, "CG UUID", cg_id) ||
       !todo_path(vm_id, &p)) {
      return -1;
   }
   const zu_todo_rec_t rec = task_record(vm_id, cg_id, gw_ip, task, ru_count);
   const int dfd = open_dir(&p);
   const int fd = dfd >= 0 ? openat(dfd, p.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
   if (fd < 0 && errno == ENOENT) {
      // Removed with every record in it (its CG went to connect to its
      // gateway): nothing is left to take back.
      ZU_LOG_INFO("Task file %s not found, nothing to take back", p.path);
      if (dfd >= 0) {
         close(dfd);
      }
      return 0;
   }
   int rc = -1;
   int e = 0;
   struct stat st;
   zu_todo_rec_t last;
   const off_t rec_size = static_cast<off_t>(sizeof rec);
   if (fd < 0 || fstat(fd, &st) != 0) {
      e = errno;
   } else if (!S_ISREG(st.st_mode) || st.st_size < rec_size ||
              pread(fd, &last, sizeof last, st.st_size - rec_size) != rec_size ||
              memcmp(&last, &rec, sizeof rec) != 0) {
      ZU_LOG_ERR("the last record of task file %s is not the one to take back", p.path);
   } else if (ftruncate(fd, st.st_size - rec_size) != 0) {
      e = errno;
   } else {
      rc = 0;
      ZU_LOG_INFO("Took back the last record of task file %s", p.path);
      // A file without records tells the LIs what no file does.
      if (st.st_size == rec_size && unlinkat(dfd, p.name, 0) == 0) {
         ZU_LOG_INFO("Removed file %s", p.path);
      }
   }
   if (e != 0) {
      ZU_LOG_ERR("failed to take back the last record of task file %s, errno %d (%s)", p.path, e,
                 zu_errno_words(e).text);
   }
   if (fd >= 0) {
      close(fd);
   }
   if (dfd >= 0) {
      close(dfd);
   }
   return rc;
}

namespace {

// The VM's task file as it stands: *st, with 0 when it is a regular file; 1
// when there is none (or something else under its name, which no append
// goes to); -1 when it cannot be looked at (logged).
int stat_task_file(const char *vm, struct stat *st)
{
   char vm_id[ZU_UUID_STR_LEN];
   todo_path_t p;
   if (!canonical_id(vm, "VM UUID", vm_id) || !todo_path(vm_id, &p)) {
      return -1;
   }
   const int dfd = open_dir(&p);
   if (dfd < 0) {
      return errno == ENOENT ? 1 : -1;
   }
   int rc = 0;
   if (fstatat(dfd, p.name, st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
         rc = 1;
      } else {
         ZU_LOG_ERR("failed to look at task file %s, errno %d (%s)", p.path, errno,
                    zu_errno_words(errno).text);
         rc = -1;
      }
   } else if (!S_ISREG(st->st_mode)) {
      rc = 1;
   }
   close(dfd);
   return rc;
}

} // namespace

int zu_mark_task_todofile(const char *vm, zu_task_file_mark *mark)
{
   *mark = zu_task_file_mark{};
   struct stat st;
   const int rc = stat_task_file(vm, &st);
   if (rc == 0) {
      mark->ino = static_cast<uint64_t>(st.st_ino);
      mark->size = static_cast<uint64_t>(st.st_size);
   }
   return rc < 0 ? -1 : 0;
}

bool zu_task_todofile_appended_since(const char *vm, const zu_task_file_mark &mark)
{
   struct stat st;
   if (stat_task_file(vm, &st) != 0) {
      return false;
   }
   const uint64_t size = static_cast<uint64_t>(st.st_size);
   if (static_cast<uint64_t>(st.st_ino) != mark.ino) {
      return size >= sizeof(zu_todo_rec_t);
   }
   return size >= mark.size + sizeof(zu_todo_rec_t);
}

int zu_list_stored_tasks(std::vector<zu_stored_task> *out, char *err)
{
   out->clear();
   char dir[ZU_CONF_PATH_MAX] = "";
   const int dfd = zu_conf_dir_open(dir, sizeof dir);
   DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
   if (d == nullptr) {
      const int e = errno;
      if (dfd >= 0) {
         close(dfd);
      }
      if (e == ENOENT) {
         return 0;
      }
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, e, zu_errno_words(e).text);
      if (err != nullptr) {
         snprintf(err, ZU_POLICY_ERR_MAX, "failed to open config folder %s, errno %d", dir, e);
      }
      return -1;
   }
   while (struct dirent64 *entry = readdir64(d)) {
      if (is_task_file_name(entry->d_name)) {
         read_task_ids(dirfd(d), entry->d_name, out);
      }
   }
   closedir(d);
   return 0;
}

int zu_search_task_in_todofile(const char *vm, const char *cg, char *gw_ip, int32_t *ru_count)
{
   char vm_id[ZU_UUID_STR_LEN];
   char cg_id[ZU_UUID_STR_LEN];
   todo_path_t p;
   if (gw_ip == nullptr || ru_count == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   if (!canonical_id(vm, "VM UUID", vm_id) || !canonical_id(cg, "CG UUID", cg_id) ||
       !todo_path(vm_id, &p)) {
      return -1;
   }
   int dfd = open_dir(&p);
   struct stat64 st;
   if (dfd < 0 || fstatat64(dfd, p.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ZU_LOG_INFO("Task file %s not found", p.path);
      if (dfd >= 0) {
         close(dfd);
      }
      return -1;
   }
   ZU_LOG_INFO("Searching task in file %s", p.path);
   int fd = openat(dfd, p.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   close(dfd);
   if (fd < 0) {
      ZU_LOG_ERR("failed to open task file %s, errno %d (%s)", p.path, errno,
                 zu_errno_words(errno).text);
      ZU_LOG_ERR("error or task not found in file %s", p.path);
      return -1;
   }

   bool matched = false;
   zu_todo_rec_t rec;
   // A trailing piece shorter than a record is one being appended (or cut
   // short): it is not a task yet.
   while (read_full(fd, &rec, sizeof rec) == sizeof rec) {
      if (strncmp(rec.vm_id, vm_id, ID_LEN) != 0 || strncmp(rec.cg_id, cg_id, ID_LEN) != 0) {
         continue;
      }
      matched = true;
      rec.gw_ip[sizeof rec.gw_ip - 1] = '\0';
      if (rec.task == TASK_UPDATE_RU_COUNT) {
         *ru_count = static_cast<int32_t>(rec.ru_count);
         memcpy(gw_ip, rec.gw_ip, sizeof rec.gw_ip);
         ZU_LOG_INFO("Task(TASK_UPDATE_RU_COUNT) found in todo file. RU count : %d, GW IP:%s",
                     static_cast<int>(rec.ru_count), rec.gw_ip);
      } else if (rec.task == TASK_UPDATE_GW_IP) {
         memcpy(gw_ip, rec.gw_ip, sizeof rec.gw_ip);
         ZU_LOG_INFO("Task(TASK_UPDATE_GW_IP) found in todo file. GW IP:%s", rec.gw_ip);
      }
   }
   close(fd);
   if (!matched) {
      ZU_LOG_INFO("error or task not found in file %s", p.path);
      return -1;
   }
   return 0;
}

void zu_remove_todofile(const char *vm)
{
   char vm_id[ZU_UUID_STR_LEN];
   todo_path_t p;
   if (!canonical_id(vm, "VM UUID", vm_id) || !todo_path(vm_id, &p)) {
      return;
   }
   int dfd = open_dir(&p);
   int e = 0;
   if (dfd < 0) {
      e = errno;
   } else if (unlinkat(dfd, p.name, 0) == 0) {
      ZU_LOG_INFO("Removed file %s", p.path);
   } else {
      e = errno;
   }
   if (dfd >= 0) {
      close(dfd);
   }
   if (e == ENOENT) {
      // The usual case: the VM has no task waiting (each connection to the
      // gateway and each delete of a CG remove the file, whether or not
      // there is one).
      ZU_LOG_DEBUG(58, "no task file %s to remove", p.path);
   } else if (e != 0) {
      ZU_LOG_ERR("failed to remove config file %s, errno %d (%s)", p.path, e,
                 zu_errno_words(e).text);
   }
}

bool zu_todofile_exists(const char *vm)
{
   char vm_id[ZU_UUID_STR_LEN];
   todo_path_t p;
   if (!canonical_id(vm, "VM UUID", vm_id) || !todo_path(vm_id, &p)) {
      return false;
   }
   int dfd = open_dir(&p);
   if (dfd < 0) {
      return false;
   }
   const bool exists = faccessat(dfd, p.name, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
   close(dfd);
   return exists;
}
