// The commands of the disk events: grow, snapshot, migrate, clone, collapse,
// abort, reset; and the host's held extent scans.
#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "host/vmx/commands.h"
#include "host/vmx/numbers.h"
#include "host/vmx/vm.h"

namespace vmx {

namespace {

// The detail is shown only on success; a failure answers with the error alone, so a count set
// before the failure is not shown.
std::string answer(const std::string &err, const std::string &detail = "")
{
   return err.empty() ? ok(detail) : error(err);
}

} // namespace

std::string cmd_grow(Session &s, const Args &a)
{
   uint64_t size = 0;
   // SIZE must parse, be nonzero and be a multiple of 512: "1k" (1024) passes, while "1000" and
   // "0" fail.
   if (!parse_size(a[1], &size) || size == 0 || size % kSector != 0) {
      return error("bad SIZE: " + a[1] + " (bytes, a multiple of 512, or with k, m or g)");
   }
   std::string detail;
   const std::string err = s.vm.grow(Vm::disk_name(a[0]), size, &detail);
   return answer(err, detail);
}

std::string cmd_snapshot(Session &s, const Args &a)
{
   uint32_t phase;
   // Each phase word maps to its VMIOF snapshot phase; any other word is refused before the Vm is
   // called.
   if (a[1] == "prepare") {
      phase = VMIOF_SNAPSHOT_PREPARE;
   } else if (a[1] == "notify") {
      phase = VMIOF_SNAPSHOT_NOTIFY;
   } else if (a[1] == "fail") {
      phase = VMIOF_SNAPSHOT_FAIL;
   } else {
      return error("the snapshot phase is prepare, notify or fail, not " + a[1]);
   }
   std::string detail;
   const std::string err = s.vm.snapshot(Vm::disk_name(a[0]), phase, &detail);
   return answer(err, detail);
}

std::string cmd_migrate(Session &s, const Args &a)
{
   uint32_t phase;
   if (a[1] == "prepare") {
      phase = VMIOF_MIGRATION_PREPARE;
   } else if (a[1] == "fail") {
      phase = VMIOF_MIGRATION_FAIL;
   } else {
      return error("the migration phase is prepare or fail, not " + a[1]);
   }
   // An optional third word must be "storage", and its presence alone is passed as true.
   if (a.size() > 2 && a[2] != "storage") {
      return error("migrate takes \"storage\" or nothing after the phase, not " + a[2]);
   }
   std::string detail;
   const std::string err = s.vm.migrate(Vm::disk_name(a[0]), phase, a.size() > 2, &detail);
   return answer(err, detail);
}

std::string cmd_clone(Session &s, const Args &a)
{
   return answer(s.vm.clone(Vm::disk_name(a[0])));
}

std::string cmd_collapse(Session &s, const Args &a)
{
   return answer(s.vm.collapse(Vm::disk_name(a[0])));
}

std::string cmd_abort(Session &s, const Args &a)
{
   uint32_t aborted = 0;
   const std::string err = s.vm.abort_in_flight(Vm::disk_name(a[0]), &aborted);
   // aborted counts the in-flight writes the Vm reports as aborted, shown as "ok aborted=N".
   return answer(err, "aborted=" + std::to_string(aborted));
}

std::string cmd_reset(Session &s, const Args &a)
{
   uint32_t aborted = 0;
   const std::string err = s.vm.reset_in_flight(Vm::disk_name(a[0]), &aborted);
   return answer(err, "aborted=" + std::to_string(aborted));
}

// Goes straight to the host's scan controls without the Vm, under the name Vm::disk_name gives.
std::string cmd_scan(Session &, const Args &a)
{
   const std::string name = Vm::disk_name(a[0]);
   if (a[1] == "hold" || a[1] == "end") {
      // "hold" and "end" share one call, holding with 1 and ending with 0; the answer is "ok" for
      // any accepted word.
      vmiofHostDiskScanHold(name.c_str(), a[1] == "hold" ? 1 : 0);
   } else if (a[1] == "release") {
      vmiofHostDiskScanRelease(name.c_str());
   } else {
      return error("scan takes hold, release or end, not " + a[1]);
   }
   return ok();
}

} // namespace vmx
