// The links a request's staged per-disk files go with while the request
// puts them in place (zu_vmdk_files_stage, common/config/vmdk_files.h), and
// what a daemon's start does with those a dead daemon left.
//
// A unit file put in place beside a VM's other files (commit_beside), under
// the per-disk name <name>:
//   "<name>_placed_<tag>"  a hard link of the file put in place;
//   "<name>_kept_<tag>"    a hard link of the file it replaced, when the
//                          name held one;
// tag "<pid>_<n>_<ino>_<size>": the daemon's process id and its serial
// number of placings, which keep one placing's links apart from another's,
// and the inode number and size of the VM's task file noted before anything
// was put in place (zu_task_file_mark, common/config/todo_file.h).  The file
// put in place stands once the request's task record is appended after
// that mark; until then, and again once the request took its record back,
// it is the request's to withdraw.
//
// A VM's files replaced as a whole (commit), each staged file under
// "<name>_tmp":
//   "<name>_commit_<pid>_<n>_<count>"  a hard link of the staged file, made
//                          for every file of the commit before any of the
//                          VM's files is removed or replaced; count is the
//                          number of files of the commit.
// Once every file of a commit has its link, the commit has begun or may
// begin, and is carried through whole; until then it has not begun.
//
// The links go when the request ends.
#ifndef ZU_CONFIG_VMDK_STAGE_MARKS_H
#define ZU_CONFIG_VMDK_STAGE_MARKS_H

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "common/config/todo_file.h"

struct zu_vmdk_stage_mark {
   enum kind_t { PLACED, KEPT, COMMIT };
   std::string file;        // the per-disk file's name
   std::string tag;         // what follows the kind in the name
   kind_t kind = PLACED;
   zu_task_file_mark task;  // PLACED, KEPT: the task file's mark
   uint64_t count = 0;      // COMMIT: the files of the commit
};

// Whether name begins with a per-disk file's name ("src_" or "tgt_", the
// VM's and the disk's identities, ".conf"), as the names of the files a
// writer stages, a filter takes and these links do.
bool zu_begins_as_vmdk_file_name(const char *name);

// The name of a placing's link of the per-disk file `file`.
std::string zu_vmdk_placing_link_name(const std::string &file, bool kept, pid_t pid, unsigned n,
                                      const zu_task_file_mark &task);

// The name of a commit's link of the per-disk file `file`.
std::string zu_vmdk_commit_link_name(const std::string &file, pid_t pid, unsigned n,
                                     size_t count);

// Reads a link's name; false for any other name.
bool zu_parse_vmdk_stage_mark(const char *name, zu_vmdk_stage_mark *out);

// At a daemon's start, in the configuration folder dfd (path dir, for the
// log lines), before the staged names are removed: every link is a dead
// daemon's (one daemon at a time serves a root, and gives it up only once
// its last request has ended, or by dying).
// A commit whose files all have their links is carried through as the
// request would have: the VM's files it does not replace are removed, and
// each file still staged is renamed over its name.
// A placing whose task record does not stand is withdrawn as the request
// would have withdrawn it: where the name still holds the file put in
// place, the file it replaced goes back over it, or, where none was
// replaced, it is removed; a name whose file a disk took meanwhile is left.
// Then every link goes, but those of a placing whose replaced file could
// not be put back, for the next start.  A commit that could not be carried
// through is not tried again: the staged files go with the start's sweep,
// and later requests may replace the VM's files.  Failures are logged.
void zu_settle_dead_vmdk_stagings(int dfd, const char *dir);

#endif
