// The links a unit file put in place beside a VM's other files goes with
// until its request ends (zu_vmdk_files_stage::commit_beside,
// common/config/vmdk_files.h), and what a daemon's start does with those a
// dead daemon left.
//
// For each file put in place under the per-disk name <name>:
//   "<name>_placed_<tag>"  a hard link of the file put in place;
//   "<name>_kept_<tag>"    a hard link of the file it replaced, when the
//                          name held one;
// tag "<pid>_<n>_<ino>_<size>": the daemon's process id and its serial
// number of placings, which keep one placing's links apart from another's,
// and the inode number and size of the VM's task file noted before anything
// was put in place (zu_task_file_mark, common/config/todo_file.h).  The file
// put in place stands once the request's task record is appended after
// that mark; until then, and again once the request took its record back,
// it is the request's to withdraw.  The links go when the request ends.
#ifndef ZU_CONFIG_VMDK_STAGE_MARKS_H
#define ZU_CONFIG_VMDK_STAGE_MARKS_H

#include <string>
#include <sys/types.h>

#include "common/config/todo_file.h"

// Room a placing's link names take beyond the per-disk name.
#define ZU_VMDK_STAGE_MARK_MAX 96

struct zu_vmdk_stage_mark {
   std::string file;        // the per-disk file's name
   std::string tag;         // "<pid>_<n>_<ino>_<size>"
   bool kept = false;       // the replaced file's link, else the placed file's
   zu_task_file_mark task;  // the task file's mark the tag carries
};

// Whether name begins with a per-disk file's name ("src_" or "tgt_", the
// VM's and the disk's identities, ".conf"), as the names of the files a
// writer stages, a filter takes and a placing links do.
bool zu_begins_as_vmdk_file_name(const char *name);

// The name of a placing's link of the per-disk file `file`.
std::string zu_vmdk_stage_mark_name(const std::string &file, bool kept, pid_t pid, unsigned n,
                                    const zu_task_file_mark &task);

// Reads a placing's link name; false for any other name.
bool zu_parse_vmdk_stage_mark(const char *name, zu_vmdk_stage_mark *out);

// At a daemon's start, in the configuration folder dfd (path dir, for the
// log lines): every placing's link is a dead daemon's (one daemon at a time
// serves a root, and gives it up only once its last request has ended, or
// by dying).  A placing whose task record does not stand is withdrawn as
// the request would have withdrawn it -- where the name still holds the
// file put in place, the file it replaced goes back over it, or, where none
// was replaced, it is removed; a name whose file a disk took meanwhile is
// left -- and then every link goes.  Failures are logged.
void zu_settle_dead_vmdk_placings(int dfd, const char *dir);

#endif
