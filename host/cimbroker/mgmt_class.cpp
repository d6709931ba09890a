// The replication management class as clients see it: its methods and the
// arguments each one uses.  Every value is text.
#include <string>

#include "host/cimbroker_host.h"

// Describes the replication management class to clients with two tables: the argument names with
// their meanings, and the methods, each with the arguments it takes, those it needs and an
// optional text to show while the daemon takes its time. Both tables are function-local statics,
// built on first use and returned by reference, so callers may keep pointers into them for the
// life of the program. Method entries refer to arguments by their names in the argument table.
// Lookup by name walks the method table in order.
const std::vector<cimHostArgDesc> &cimHostManagementArgs()
{
   // Built once, on the first call; C++ makes that first construction thread-safe.
   static const std::vector<cimHostArgDesc> args = {
      {"payload", "CG configuration text (add_cg), unit list (add_ru, del_ru, grow_ru) or new "
                  "gateway address (change_gw_ip)"},
      {"vm_instance_uuid", "the VM's instance identity, xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
      {"cgid", "the CG's identity, in the same form"},
      {"sync_option", "FullSync or DiffSync; any other value starts without a sync"},
      {"role", "\"target\" when the request is for the target side"},
      {"vm_name", "the VM's name, used in the answers (at most 127 characters)"},
      {"vm_path_name", "the VM's configuration file (logged only)"},
      {"datastore", "the VM's datastore (logged only)"},
      {"ignore_failures", "given with any value: a VM whose disks are not replicated is not "
                          "an error"},
   };
   return args;
}

const std::vector<cimHostMethodDesc> &cimHostManagementMethods()
{
   // One wait text shared by the methods whose daemon call may hold for up to 15 s; as a string
   // literal it outlives the table that points at it.
   static const char *const kReplicatingWait =
      "waiting for the daemon, which holds its answer up to 15 s while the CG's disks still "
      "replicate";
   // Each entry is aggregate-initialised in the order name, what, args, required, long_wait.
   // Left-out trailing members take their defaults, empty and null: start_cg, for example,
   // requires nothing and has no wait text.
   static const std::vector<cimHostMethodDesc> methods = {
      {"add_cg", "configure a CG from its configuration text",
       {"payload", "vm_instance_uuid", "cgid", "role", "vm_name", "vm_path_name", "datastore"},
       {"vm_instance_uuid", "cgid"}},
      {"del_cg", "remove a CG's configuration; while its disks still replicate, the daemon "
                 "waits up to 15 s for them to stop and then refuses",
       {"vm_instance_uuid", "cgid", "vm_name", "vm_path_name", "datastore"},
       {},
       kReplicatingWait},
      {"start_cg", "start a CG's replication: the daemon answers success and changes nothing "
                   "(a CG's state follows its disks and its gateway)",
       {"vm_instance_uuid", "cgid", "sync_option"}},
      {"stop_cg", "stop a CG's replication: the daemon answers success and changes nothing",
       {"vm_instance_uuid", "cgid"}},
      {"flush_cg", "flush a CG: the provider answers success and changes nothing", {}},
      {"pause_cg", "pause a CG's replication: the daemon answers success and changes nothing",
       {"vm_instance_uuid", "cgid"}},
      {"resume_cg", "resume a CG's replication: the daemon answers success and changes nothing",
       {"vm_instance_uuid", "cgid"}},
      {"add_ru", "add units to a CG from a unit list; while the CG replicates, the daemon "
                 "waits up to 15 s for it to stop and then refuses",
       {"payload", "vm_instance_uuid", "cgid", "role", "vm_name", "vm_path_name", "datastore"},
       {},
       kReplicatingWait},
      {"del_ru", "remove units of a CG given as a unit list; while the CG replicates, the "
                 "daemon waits up to 15 s for it to stop and then refuses",
       {"payload", "vm_instance_uuid", "cgid", "role", "vm_name", "vm_path_name", "datastore"},
       {},
       kReplicatingWait},
      {"get_cg_list", "the state of every running CG: one output argument per CG, named by "
                      "its id, holding JSON text",
       {}},
      {"grow_ru", "grow units (not supported)",
       {"payload", "vm_instance_uuid", "cgid", "vm_name"}},
      {"test_provider", "check that the provider answers (no effect)", {}},
      {"get_version", "the daemon's version, as \"VIB Version:\"", {}},
      {"change_gw_ip", "give a CG a new gateway address",
       {"payload", "vm_instance_uuid", "cgid", "vm_name", "vm_path_name", "datastore",
        "ignore_failures"}},
      {"check_shm_stats", "restart the fill-time measurement of a VM's ring",
       {"vm_instance_uuid", "cgid", "vm_name"}},
      {"get_cg_info", "the state of one running CG as JSON text, named by its id", {"cgid"},
       {"cgid"}},
   };
   return methods;
}

// Matches exactly and case-sensitively, so "Add_CG" finds nothing. Returns a pointer into the
// static table, or null when no method has that name.
const cimHostMethodDesc *cimHostManagementMethod(const std::string &name)
{
   for (const cimHostMethodDesc &m : cimHostManagementMethods()) {
      if (name == m.name) {
         return &m;
      }
   }
   // Reached only after every entry has been compared.
   return nullptr;
}
