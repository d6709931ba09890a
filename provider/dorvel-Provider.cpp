// The management provider's entry.  The broker calls it to get the provider's
// method table; the table comes with the provider's methods.
extern "C" __attribute__((visibility("default"))) void *
DorvelProvider_Create_MethodMI(const void *broker, const void *context, void *rc)
{
   (void)broker;
   (void)context;
   (void)rc;
   return nullptr;
}
