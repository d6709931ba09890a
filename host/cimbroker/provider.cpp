// Loading a method provider and calling it, as the broker does.
#include <dlfcn.h>

#include "host/cimbroker/internal.h"

// Loads a provider library, keeps the method table its factory returns and drives its entries the
// way the broker does. cimHostProvider ties the library handle to the broker and context objects
// given to the factory and to the returned CMPIMethodMI. It lives on the heap, so those addresses
// stay put while the library is loaded. Each invoke builds fresh input and output lists and a
// Result on the stack, calls invokeMethod, then copies the status text, output arguments and data
// into a cimHostOutcome. Unload runs cleanup with terminating set, then closes the library
// whatever cleanup answers.
struct cimHostProvider {
   void *library = nullptr;
   // Handed to the factory; the provider may keep pointers to them for the
   // library's lifetime.
   CMPIBroker broker = {nullptr};
   CMPIContext context = {nullptr};
   CMPIMethodMI *mi = nullptr;
};

namespace {

void set_error(std::string *error, const std::string &text)
{
   if (error != nullptr) {
      *error = text;
   }
}

std::string dl_error()
{
   const char *e = dlerror();
   return e != nullptr ? e : "unknown error";
}

} // namespace

cimHostProvider *cimHostProviderLoad(const std::string &path, const std::string &name,
                                     std::string *error)
{
   // Clears any earlier dlerror text so that dl_error reports this dlopen's own failure.
   dlerror();
   // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here rather than
   // during a call.
   void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
   if (library == nullptr) {
      set_error(error, "cannot load the provider library " + path + ": " + dl_error());
      return nullptr;
   }
   // For the name "Foo" the entry looked up is "Foo_Create_MethodMI".
   const std::string entry = name + "_Create_MethodMI";
   auto factory = reinterpret_cast<CMPIMethodMIFactory>(dlsym(library, entry.c_str()));
   if (factory == nullptr) {
      set_error(error, "the provider library " + path + " has no entry " + entry);
      dlclose(library);
      return nullptr;
   }
   auto *p = new cimHostProvider;
   p->library = library;
   CMPIStatus st = cimbroker::status(CMPI_RC_OK);
   p->mi = factory(&p->broker, &p->context, &st);
   // The factory may leave st alone, so success is judged by a usable table. Both invokeMethod and
   // cleanup must be present because invoke and unload call them without checking.
   if (p->mi == nullptr || p->mi->ft == nullptr || p->mi->ft->invokeMethod == nullptr ||
       p->mi->ft->cleanup == nullptr) {
      set_error(error, "the entry " + entry + " of " + path +
                          " gave no method provider (status " + std::to_string(st.rc) + ")");
      dlclose(library);
      delete p;
      return nullptr;
   }
   return p;
}

const CMPIMethodMIFT *cimHostProviderTable(const cimHostProvider *provider)
{
   return provider->mi->ft;
}

void *cimHostProviderSymbol(const cimHostProvider *provider, const char *name)
{
   return provider == nullptr || name == nullptr ? nullptr : dlsym(provider->library, name);
}

cimHostOutcome cimHostInvoke(cimHostProvider *provider, const char *method,
                             const std::vector<cimHostArg> &in)
{
   cimbroker::ArgList in_list;
   cimbroker::ArgList out_list;
   for (const cimHostArg &arg : in) {
      in_list.add(arg);
   }
   cimbroker::Result result;
   CMPIContext context = {nullptr};
   CMPIObjectPath path = {nullptr};
   CMPIStatus st = provider->mi->ft->invokeMethod(provider->mi, &context, result.handle(), &path,
                                                  method, in_list.handle(), out_list.handle());
   cimHostOutcome outcome;
   outcome.rc = st.rc;
   // The message is optional: a missing text or table leaves message empty.
   if (st.msg != nullptr && st.msg->ft != nullptr && st.msg->ft->getCharPtr != nullptr) {
      const char *text = st.msg->ft->getCharPtr(st.msg, nullptr);
      outcome.message = text != nullptr ? text : "";
   }
   // Copied out before the lists and the result go out of scope at the return.
   outcome.out = out_list.args();
   outcome.data = std::move(result.data);
   outcome.done = result.done;
   return outcome;
}

CMPIrc cimHostProviderCleanup(cimHostProvider *provider, bool terminating)
{
   CMPIContext context = {nullptr};
   return provider->mi->ft->cleanup(provider->mi, &context, terminating ? 1 : 0).rc;
}

CMPIrc cimHostProviderUnload(cimHostProvider *provider)
{
   if (provider == nullptr) {
      return CMPI_RC_OK;
   }
   CMPIrc rc = cimHostProviderCleanup(provider, true);
   dlclose(provider->library);
   delete provider;
   return rc;
}

const cimHostValue *cimHostOutcome::find(const std::string &name) const
{
   for (const cimHostArg &arg : out) {
      if (arg.name == name) {
         return &arg.value;
      }
   }
   return nullptr;
}
