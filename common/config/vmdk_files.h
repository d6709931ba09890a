// Per-disk configuration files: one CG configuration text per replicated disk,
// kept in the configuration folder (common/config/conf_folder.h), through
// which the daemon hands a new CG's configuration to the filter of each disk.
//
// A file is named "<side>_<vm>_<vmdk>.conf": side "src" on the source host or
// "tgt" on the target side, then the VM_UUID and VMDK_ID texts in lower case,
// 82 characters in all.  Its content is the CG text in the canonical layout
// (common/config/cg_text.h) holding the CG's keys and the one RU block of the
// disk, with RU_COUNT the unit count of the whole CG.  Files change only by
// rename, so a reader always sees a whole file; nothing here takes a lock.
//
// Texts for the management client go into `err`, the caller's
// ZU_POLICY_ERR_MAX (1024) byte buffer; the writer's own texts take at most
// ZU_CONF_ERR_MAX (256) of it.
#ifndef ZU_CONFIG_VMDK_FILES_H
#define ZU_CONFIG_VMDK_FILES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/conf_folder.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_conf.h"
#include "host/vmiof.h"

// Length of a per-disk file name: 3 + 1 + 36 + 1 + 36 + 5.
#define ZU_VMDK_FILE_NAME_LEN 82
// Older names without the side, "<vm>_<vmdk>.conf": removed, never looked up.
#define ZU_VMDK_LEGACY_NAME_LEN 78
// Room for the text of one per-disk file.
#define ZU_VMDK_CONF_BUF_SIZE 8704
// Room for the path zu_get_vmdk_config_file gives: the rooted folder, '/'
// and an 82-character name.
#define ZU_VMDK_CONF_PATH_MAX ZU_CONF_PATH_MAX

// Writes text atomically to path: into path + "_tmp" (created afresh, mode
// 0600, a stale one removed first), synced, then renamed over path.  The
// folder of path must pass the trust check of zu_trusted_dir_open.  0, or -1
// with the reason in err (device full: followed by a note to free space);
// after a failure the temporary file may stay, and path is untouched.
int zu_write_vmdk_config(const char *path, const char *text, char *err);

// Splits a CG text into per-disk files, one per unit slot 0..RU_COUNT-1 that
// holds a unit, side "tgt" when is_target is non-zero, else "src".  flags goes
// to the CG parser (0: RU_COUNT must equal the number of RU blocks; 1: an
// add-unit text that carries only the new units).  0 (also for RU_COUNT 0,
// which writes nothing), or -1 with the reason in err; the files written
// before a failure stay.
int zu_write_cg_config_buf_to_vmdk_config_files(VMIOF_HeapHandle heap, const char *text,
                                                int is_target, int flags, char *err);

// Removes every per-disk file of the VM whose identity text is vm (either
// side, and the older names), comparing ignoring case, and every one of
// them a filter has taken away to remove it ("<name>_taken_<pid>_<n>"),
// which that filter would otherwise put back.  0, also when the folder does
// not exist; -1 with the reason in err.
int zu_remove_vmdk_config_files(const char *vm, char *err);
// The same, but the files named (exactly) in keep stay, with their takings.
int zu_remove_vmdk_config_files_except(const char *vm, const std::vector<std::string> &keep,
                                       char *err);

// Tests only: called by the two removals above with the name of each file
// they are about to remove, so that a test can move it there as a filter
// does.  Null in production.
extern std::atomic<void (*)(const char *name)> zu_vmdk_removal_hook;

// A per-disk file as a management request looks at it: the VM its name
// carries and the CG its text names.
struct zu_stored_vmdk_conf {
   std::string vm;  // VM identity text of the name, lower case
   std::string cg;  // CG_ID of the text, lower case; empty when none reads
};

// Every per-disk file of the folder (either side, and the older names),
// each with its VM and CG.  0 (also when the folder does not exist), or -1
// with the reason in err.
int zu_list_stored_vmdk_confs(std::vector<zu_stored_vmdk_conf> *out, char *err);

// Removes every per-disk file's temporary name ("<name>_tmp") that a writer
// left behind: a daemon killed between a request's write of a new CG's files
// and their commit leaves them, and nothing else would ever remove them.
// Also a file a filter took away to remove it ("<name>_taken_<pid>_<n>")
// when that process is gone (a daemon before this one kept a replaced file
// under such a name too).  And first what a daemon killed in a request's
// commit left (zu_settle_dead_vmdk_stagings,
// common/config/vmdk_stage_marks.h): a VM's files replaced as a whole are
// replaced whole once the commit had begun, and unit files an add put in
// place before its task record stood are withdrawn, the replaced ones put
// back.
// Only where no writer can be at work: the start of the daemon that holds
// the root's lock (common/infra/daemon_lock.h), before it takes a management
// request or an LI.  Only management requests write staged names and
// placings, and another daemon gives the lock up only once its last request
// has ended, or by dying, so every one found then is a dead daemon's,
// whatever process now has its pid.  A filter's taking is judged by its
// pid, which holds while the filters' processes share the daemon's pid
// namespace (one of another namespace would be taken for gone); a taking
// whose pid a live process has now stays.  Failures are logged.
void zu_remove_staged_vmdk_config_files(void);

struct zu_cg_t;

// A parsed CG's per-disk files written under their temporary names, to
// replace a VM's files as a whole: until commit() no reader sees any of
// them, so a write that fails half way (a full device) leaves the folder as
// it was.  Management requests write the folder one at a time, and one
// daemon at a time serves a root (its root lock, held until its last request
// has ended), so nobody else writes or sweeps these temporary names
// meanwhile.
class zu_vmdk_files_stage {
public:
   zu_vmdk_files_stage() = default;
   // Removes the temporary files of a write not committed, and the links
   // of the files commit_beside() put in place: the request's outcome
   // stands.
   ~zu_vmdk_files_stage();
   zu_vmdk_files_stage(const zu_vmdk_files_stage &) = delete;
   zu_vmdk_files_stage &operator=(const zu_vmdk_files_stage &) = delete;

   // Writes the file of every unit slot 0..RU_COUNT-1 of cg that holds a
   // unit, side "tgt" when is_target is non-zero, else "src", each under its
   // name followed by "_tmp", synced.  0, or -1 with the writer's text in err
   // (ZU_POLICY_ERR_MAX bytes), every file it wrote removed again.
   int write(VMIOF_HeapHandle heap, const zu_cg_t *cg, int is_target, char *err);

   // Puts the written files in place of the files of the VM whose identity
   // text is vm: links every written file for the commit
   // (common/config/vmdk_stage_marks.h), removes those of the VM's files
   // that no written file replaces (zu_remove_vmdk_config_files_except),
   // then renames each written file over its name, and lets the links go.
   // A daemon killed once every link is made leaves its next start to carry
   // the commit through; a folder without hard links commits without them.
   // 0, or -1 with the reason in err; a failed removal renames nothing, a
   // failed rename leaves those renamed before it.
   int commit(const char *vm, char *err);

   // Puts the written files in place beside the VM's other files (units
   // added to a CG), each with the links of common/config/vmdk_stage_marks.h:
   // the VM's task file is noted first, then each written file is linked
   // as the file put in place, the file under its name (if any) kept under
   // a link, and the written file renamed over the name.  The files stand
   // once the caller has appended its task record: a daemon killed before
   // that, or after the record was taken back, leaves them for its next
   // start to withdraw as withdraw() does.  In a folder without hard links
   // a file goes in place without links where the name holds none, and is
   // refused where it does (the file replaced could not be put back).  0,
   // or -1 with the reason in err; those put in place before a failure stay
   // there until withdraw().
   int commit_beside(char *err);

   // Takes back the files commit_beside() put in place, for a request that
   // finds after all that it must refuse (its task record taken back, or
   // never appended): where a name still holds the file put there, the file
   // it replaced is put back over it, or, where none was replaced, it is
   // removed.  A name whose file has changed since (a disk took it) is left
   // as it is.  A kept file that cannot be put back stays with its links,
   // for the daemon's next start.
   void withdraw();

private:
   // A file commit_beside() put in place.
   struct placed_file {
      std::string name;
      std::string placed;  // its link's name; empty once let go
      std::string kept;    // the link of the file it replaced; empty when none
      uint64_t dev;        // the identity of the file put in place
      uint64_t ino;
   };

   void discard();
   void settle();
   int commit_linked(const char *vm, std::vector<std::string> *links, char *err);
   int link_placing(const std::string &name, const zu_task_file_mark &task, placed_file *p,
                    char *err);

   int dfd_ = -1;                     // the folder, checked once
   std::string dir_;                  // its path, for the texts
   std::string vm_;                   // the VM identity text of the files written
   std::vector<std::string> names_;   // the files whose temporary names are written
   std::vector<placed_file> placed_;  // the files commit_beside() put in place
};

// Finds the per-disk file of disk vmdk of VM vm (lower-case texts as written
// by zu_uuid_to_string; compared ignoring case).  A source-side file matches
// VM and disk, a target-side file the disk alone.  path (ZU_VMDK_CONF_PATH_MAX
// bytes) is emptied, then receives the file's path.  Returns 0 when exactly
// one readable file matches, the errno value when the folder cannot be
// opened (or is refused), -1 otherwise (path then empty).
int zu_get_vmdk_config_file(const char *vm, const char *vmdk, char *path);

// Finds the per-disk file as zu_get_vmdk_config_file does and opens it for
// reading through the one checked descriptor of the folder, refusing a link
// (O_NOFOLLOW): a folder or file swapped after the check is never followed.
// The lookup's result (path empty and *fd -1 unless 0); with 0, *fd is the
// open descriptor (the caller closes it), or -1 with errno set when the file
// could not be opened.
int zu_open_vmdk_config_file(const char *vm, const char *vmdk, char *path, int *fd);

// Fills conf (version 1), *disk_type and *feature (each may be null) from
// the disk's per-disk file, for the daemon's configuration reply.  0 or -1.
int zu_populate_vmdk_conf(zu_vmdk_conf *conf, uint8_t *disk_type, const char *vmdk,
                          const char *vm, uint8_t *feature);

// The daemon's second source of a disk's configuration: a CG configuration
// file of the VM in the datastores (zu_get_config_file,
// common/config/datastore_files.h).  No datastore holds one, so it is always
// -1 and conf is left alone.
int zu_populate_vmdk_conf_from_cg_conf(zu_vmdk_conf *conf, uint8_t *disk_type, const char *vmdk,
                                       const char *vm, uint8_t *feature);

#endif
