// The VM's identity and the host's outstanding-I/O limit.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

namespace {

struct VmIdentity {
   std::mutex mu;
   bool set = false;
   VMIOF_UUID uuid = {};

   // Runs once, on the first call of vm(). A VMIOF_VM_UUID that parses sets the identity; anything
   // else leaves it unset.
   VmIdentity()
   {
      const char *env = getenv("VMIOF_VM_UUID");
      if (env != nullptr && vmiofHostUuidParse(env, &uuid) == VMIOF_SUCCESS) {
         set = true;
      }
   }
};

VmIdentity &vm()
{
   // The function-local static is built on first use, once, even when several threads call at the
   // same time.
   static VmIdentity v;
   return v;
}

std::atomic<uint32_t> g_max_outstanding{VMIOF_DEFAULT_MAX_OUTSTANDING_IOS};

int hex_value(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

} // namespace

// Dashes, spaces and braces are skipped wherever they appear. Exactly 32 hex digits of either case
// must remain; otherwise the result is VMIOF_BAD_PARAM and *uuid is left untouched.
extern "C" VMIOF_Status vmiofHostUuidParse(const char *text, VMIOF_UUID *uuid)
{
   if (text == nullptr || uuid == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   VMIOF_UUID out = {};
   int digits = 0;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p == '-' || *p == ' ' || *p == '{' || *p == '}') {
         continue;
      }
      const int v = hex_value(*p);
      // A 33rd digit is refused here, before it would write past the last byte.
      if (v < 0 || digits >= 32) {
         return VMIOF_BAD_PARAM;
      }
      // Two digits go into each byte, high nibble first: "4f" makes the byte 0x4f.
      out.bytes[digits / 2] = static_cast<uint8_t>(out.bytes[digits / 2] << 4 | v);
      digits++;
   }
   if (digits != 32) {
      return VMIOF_BAD_PARAM;
   }
   *uuid = out;
   return VMIOF_SUCCESS;
}

extern "C" void vmiofHostSetVmUuid(const VMIOF_UUID *uuid)
{
   VmIdentity &v = vm();
   std::lock_guard<std::mutex> lock(v.mu);
   // A null uuid clears the identity, after which VMIOF_VmUuidGet returns VMIOF_NOT_FOUND.
   v.set = uuid != nullptr;
   if (uuid != nullptr) {
      v.uuid = *uuid;
   }
}

extern "C" VMIOF_Status vmiofHostSetVmUuidText(const char *text)
{
   VMIOF_UUID u;
   const VMIOF_Status st = vmiofHostUuidParse(text, &u);
   if (st == VMIOF_SUCCESS) {
      vmiofHostSetVmUuid(&u);
   }
   return st;
}

extern "C" VMIOF_Status VMIOF_VmUuidGet(VMIOF_UUID *uuid)
{
   VMIOF_Status st;
   if (uuid == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_VmUuidGet", &st)) {
      return st;
   }
   VmIdentity &v = vm();
   std::lock_guard<std::mutex> lock(v.mu);
   if (!v.set) {
      return VMIOF_NOT_FOUND;
   }
   *uuid = v.uuid;
   return VMIOF_SUCCESS;
}

extern "C" uint32_t VMIOF_DiskMaxOutstandingIOsGet(void)
{
   return g_max_outstanding.load(std::memory_order_relaxed);
}

extern "C" void vmiofHostSetMaxOutstandingIOs(uint32_t n)
{
   // Zero restores the default instead of setting a limit of none.
   g_max_outstanding.store(n == 0 ? VMIOF_DEFAULT_MAX_OUTSTANDING_IOS : n,
                           std::memory_order_relaxed);
}
