/*
 * Keeps the process's root prefix, loaded once from ZU_ROOT on first use, and joins it to fixed
 * absolute paths.
 */
#include "common/infra/root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

char g_root[ZU_ROOT_MAX + 1];
std::once_flag g_root_once;

int store_root(const char *root)
{
   if (root == nullptr) {
      root = "";
   }
   size_t len = strlen(root);
   // Trailing slashes are cut so that joining never doubles one: "/tmp/r/" becomes "/tmp/r" and
   // "/" becomes "".
   while (len > 0 && root[len - 1] == '/') {
      len--;
   }
   if (len > ZU_ROOT_MAX) {
      return -1;
   }
   memcpy(g_root, root, len);
   g_root[len] = '\0';
   return 0;
}

void load_root_from_env()
{
   if (store_root(getenv("ZU_ROOT")) != 0) {
      fprintf(stderr, "ZU_ROOT is longer than %d bytes; using /\n", ZU_ROOT_MAX);
      g_root[0] = '\0';
   }
}

} // namespace

const char *zu_root(void)
{
   std::call_once(g_root_once, load_root_from_env);
   return g_root;
}

int zu_root_set(const char *root)
{
   // call_once makes a set that comes before any read still load the environment first, so the
   // environment cannot overwrite the set root later.
   std::call_once(g_root_once, load_root_from_env);
   return store_root(root);
}

int zu_host_path(char *out, size_t outsz, const char *fixed)
{
   int n = snprintf(out, outsz, "%s%s", zu_root(), fixed);
   // snprintf returns the full length it wanted, so n >= outsz means the path was cut short.
   if (n < 0 || static_cast<size_t>(n) >= outsz) {
      if (outsz > 0) {
         out[0] = '\0';
      }
      return -1;
   }
   return 0;
}
