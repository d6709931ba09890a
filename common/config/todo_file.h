// The VM's task file: changes that could not reach a running LI (a new unit
// count, a new gateway address), kept for the LIs to fetch when they next
// connect.
//
// The file is "todo_<vm>.conf" in the configuration folder
// (common/config/conf_folder.h), a sequence of 148-byte records that are only
// ever appended whole; a reader ignores a trailing partial record.  The daemon
// appends from its management work group, reads when an LI asks for pending
// tasks and removes the file when it connects the CG to the gateway.
//
// Identities in the name and the records are the lower-case text of
// zu_uuid_to_string: a caller may pass any form zu_string_to_uuid accepts
// (upper case, braces), and a text that is not an identity is refused, so a
// task written for one form of an identity is found by any other.
#ifndef ZU_CONFIG_TODO_FILE_H
#define ZU_CONFIG_TODO_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// `task` of a record.
#define TASK_UPDATE_RU_COUNT 0  // a new unit count and the gateway address
#define TASK_UPDATE_GW_IP 1     // a new gateway address

// Room for an identity text and its NUL, and for a gateway address.
#define ZU_TODO_ID_LEN 37
#define ZU_TODO_GW_IP_LEN 64

// One record, host byte order; every byte not set below is zero.  The same
// layout on x86-64 and i386 (all fields fall on their natural alignment).
struct zu_todo_rec_t {
   char cg_id[ZU_TODO_ID_LEN];      // CG identity text, NUL-padded
   char vm_id[ZU_TODO_ID_LEN];      // VM instance identity text, NUL-padded
   uint8_t pad[2];                  // zero
   uint32_t task;                   // TASK_UPDATE_RU_COUNT or TASK_UPDATE_GW_IP
   char gw_ip[ZU_TODO_GW_IP_LEN];   // gateway address text, NUL-padded
   uint32_t ru_count;               // the CG's new unit count (task 0); 0 for task 1
};

static_assert(std::is_standard_layout_v<zu_todo_rec_t>);
static_assert(std::is_trivially_copyable_v<zu_todo_rec_t>);
static_assert(sizeof(zu_todo_rec_t) == 148);
static_assert(offsetof(zu_todo_rec_t, cg_id) == 0);
static_assert(offsetof(zu_todo_rec_t, vm_id) == 37);
static_assert(offsetof(zu_todo_rec_t, pad) == 74);
static_assert(offsetof(zu_todo_rec_t, task) == 76);
static_assert(offsetof(zu_todo_rec_t, gw_ip) == 80);
static_assert(offsetof(zu_todo_rec_t, ru_count) == 144);

// Appends one record for CG cg of VM vm.  Task 0 carries gw_ip and ru_count,
// task 1 gw_ip alone; gw_ip is cut to 63 characters.  Creates the folder
// (0700) and the file (0600) when missing.  Returns 0; 1 when the folder
// cannot be created or is refused; -1 otherwise (an identity that is not one,
// another task value, or a failed write, which is undone so the records
// after it stay aligned).
int zu_add_task_todofile(const char *vm, const char *cg, const char *gw_ip, uint32_t task,
                         uint32_t ru_count);

// Takes back the record that zu_add_task_todofile(vm, cg, gw_ip, task,
// ru_count) appended, for a request that finds after appending it that it
// must refuse: the record goes when it is still the file's last (byte for
// byte), and the file with it when no record is left.  Management requests
// append one at a time, so the last record is theirs unless the file was
// removed meanwhile (its CG connected to its gateway).  0 when taken back,
// -1 otherwise (logged).
int zu_take_back_task_todofile(const char *vm, const char *cg, const char *gw_ip, uint32_t task,
                               uint32_t ru_count);

// Where the VM's task file stood when a request noted it, before it put
// anything in place for the record it is about to append: the file's inode
// number and size, both 0 when there was no regular file.
struct zu_task_file_mark {
   uint64_t ino = 0;
   uint64_t size = 0;
};

// Notes where the VM's task file stands now.  0, or -1 (logged) when vm is
// not an identity or the file cannot be looked at.
int zu_mark_task_todofile(const char *vm, zu_task_file_mark *mark);

// Whether a whole record was appended to the VM's task file since mark was
// noted, for a daemon's start that finds a request of a dead daemon cut
// short.  Only management requests append, one at a time, and a request
// takes back only its own record, so the file grew past the mark (or was
// made anew, with a record, after the file of the mark was removed by its
// CG's connection to the gateway) only by the request's own append that
// still stands.  A file made anew under the number of the one removed
// cannot be told from it.
bool zu_task_todofile_appended_since(const char *vm, const zu_task_file_mark &mark);

// A task record as a management request looks at it: the VM and CG it is
// for, lower case.
struct zu_stored_task {
   std::string vm;
   std::string cg;
};

// Every whole record of every task file in the folder (records whose
// identities do not read are left out).  0 (also when the folder does not
// exist), or -1 with the reason in err (ZU_POLICY_ERR_MAX bytes).
int zu_list_stored_tasks(std::vector<zu_stored_task> *out, char *err);

// Reads the pending tasks of CG cg of VM vm.  Every matching record is applied
// in file order: task 0 sets *ru_count and gw_ip, task 1 gw_ip (64 bytes);
// other task values match and change nothing.  So the last matching record
// gives the address and the last task-0 record the count.  0 when a record
// matched, -1 when none did or the file is missing or unreadable.
int zu_search_task_in_todofile(const char *vm, const char *cg, char *gw_ip, int32_t *ru_count);

// Removes the VM's task file.  A file (or folder) that is not there is the
// usual case and only a debug line (id 58); other failures are logged as
// errors.
void zu_remove_todofile(const char *vm);

// Whether the VM has a task file (false too when vm is not an identity or
// the folder cannot be opened).
bool zu_todofile_exists(const char *vm);

#endif
