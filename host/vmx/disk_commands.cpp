// The commands of the disk operations: attach, open, close, detach, stun,
// unstun.
#include <cstring>

#include "host/vmiof.h"
#include "host/vmx/commands.h"
#include "host/vmx/vm.h"

namespace vmx {

namespace {

// Maps a word after open's disk to the VMIOF open flag it adds.
struct OpenFlag {
   const char *word;
   uint8_t flag;
};

const OpenFlag kOpenFlags[] = {
   {"noio", VMIOF_OPEN_NO_IO},
   {"readonly", VMIOF_OPEN_READ_ONLY},
   {"create", VMIOF_OPEN_CREATE},
   {"shared", VMIOF_OPEN_SHARED},
};

// The Vm methods return "" on success, which becomes a bare "ok"; any other text becomes the error
// line.
std::string answer(const std::string &err)
{
   return err.empty() ? ok() : error(err);
}

} // namespace

std::string cmd_attach(Session &s, const Args &a)
{
   // Everything after the disk goes to attach as it stands.
   return answer(s.vm.attach(Vm::disk_name(a[0]), Args(a.begin() + 1, a.end())));
}

std::string cmd_open(Session &s, const Args &a)
{
   uint8_t flags = 0;
   // Each word after the disk must be in kOpenFlags, and their flags are ORed together: "open
   // d.vmdk readonly shared" gives VMIOF_OPEN_READ_ONLY | VMIOF_OPEN_SHARED, and no words give 0.
   for (size_t i = 1; i < a.size(); i++) {
      const OpenFlag *found = nullptr;
      for (const OpenFlag &f : kOpenFlags) {
         if (a[i] == f.word) {
            found = &f;
         }
      }
      if (found == nullptr) {
         return error("unknown open flag: " + a[i]);
      }
      flags |= found->flag;
   }
   return answer(s.vm.open(Vm::disk_name(a[0]), flags));
}

std::string cmd_close(Session &s, const Args &a)
{
   return answer(s.vm.close(Vm::disk_name(a[0])));
}

std::string cmd_detach(Session &s, const Args &a)
{
   // The one word allowed after the disk is "delete", and its presence alone is what detach gets
   // as true.
   if (a.size() > 1 && a[1] != "delete") {
      return error("detach takes \"delete\" or nothing after the disk, not " + a[1]);
   }
   return answer(s.vm.detach(Vm::disk_name(a[0]), a.size() > 1));
}

std::string cmd_stun(Session &s, const Args &a)
{
   return answer(s.vm.stun(Vm::disk_name(a[0])));
}

std::string cmd_unstun(Session &s, const Args &a)
{
   return answer(s.vm.unstun(Vm::disk_name(a[0])));
}

} // namespace vmx
