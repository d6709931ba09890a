// Loading plug-ins: open the library, call its entry with a host context and
// keep the class record that the entry registers.
#include <dlfcn.h>

#include <new>
#include <string>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

// One loaded library. dl comes from dlopen, ctx holds the classes the entry registered, and path
// and base name the library for the wait in vmiofHostPluginUnload.
struct vmiofHostPlugin {
   void *dl;
   VMIOF_InitContext ctx;
   std::string path;
   const void *base;  // where the library is loaded (its entry's)
};

extern "C" VMIOF_Status vmiofHostPluginLoad(const char *path, const char *entry,
                                            vmiofHostPlugin **plugin)
{
   if (path == nullptr || entry == nullptr || plugin == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   // RTLD_NOW resolves every symbol here, so a missing symbol fails the load rather than a later
   // call. RTLD_LOCAL keeps the library's symbols from other plug-ins.
   void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
   if (dl == nullptr) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: cannot load %s: %s\n", path, dlerror());
      return VMIOF_FAILURE;
   }
   auto fn = reinterpret_cast<VMIOF_EntryFn>(dlsym(dl, entry));
   if (fn == nullptr) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: %s has no entry %s\n", path, entry);
      dlclose(dl);
      return VMIOF_NOT_FOUND;
   }
   Dl_info info;
   // base is null when dladdr cannot place the entry.
   const void *base =
      dladdr(reinterpret_cast<const void *>(fn), &info) != 0 ? info.dli_fbase : nullptr;
   vmiofHostPlugin *p = new (std::nothrow) vmiofHostPlugin{dl, {}, path, base};
   if (p == nullptr) {
      dlclose(dl);
      return VMIOF_NO_MEMORY;
   }
   const VMIOF_Status st = fn(&p->ctx, nullptr);
   // A load succeeds only when the entry returns success and leaves at least one class in ctx.
   if (st != VMIOF_SUCCESS || (p->ctx.filterClass == nullptr && p->ctx.daemonClass == nullptr)) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: entry %s of %s returned %d%s\n", entry, path, st,
                st == VMIOF_SUCCESS ? " and registered no class" : "");
      dlclose(dl);
      delete p;
      // An entry that succeeded without registering a class is reported as VMIOF_FAILURE.
      return st != VMIOF_SUCCESS ? st : VMIOF_FAILURE;
   }
   *plugin = p;
   return VMIOF_SUCCESS;
}

extern "C" const VMIOF_DiskFilterClass *vmiofHostPluginFilterClass(const vmiofHostPlugin *plugin)
{
   return plugin == nullptr ? nullptr : plugin->ctx.filterClass;
}

extern "C" const VMIOF_DaemonClass *vmiofHostPluginDaemonClass(const vmiofHostPlugin *plugin)
{
   return plugin == nullptr ? nullptr : plugin->ctx.daemonClass;
}

// dlsym on this library's handle looks only in that library and what it loaded.
extern "C" void *vmiofHostPluginSymbol(const vmiofHostPlugin *plugin, const char *name)
{
   return plugin == nullptr || name == nullptr ? nullptr : dlsym(plugin->dl, name);
}

extern "C" void vmiofHostPluginUnload(vmiofHostPlugin *plugin)
{
   if (plugin == nullptr) {
      return;
   }
   // Its code stays mapped while a host thread still runs it.
   vmiofi::unowned_calls_wait(plugin->base, plugin->path.c_str());
   // The library is closed only after the wait, and before the record is freed.
   dlclose(plugin->dl);
   delete plugin;
}
