#include "common/errno_words.h"

#include <cstdio>
#include <cstring>

zu_errno_words_t zu_errno_words(int e)
{
   zu_errno_words_t w;
   // Both return texts of the C library that never change, unlike strerror's
   // buffer for an unknown value.
   const char *name = e > 0 ? strerrorname_np(e) : nullptr;
   const char *desc = e > 0 ? strerrordesc_np(e) : nullptr;
   if (e == 0) {
      snprintf(w.text, sizeof w.text, "no error");
   } else if (name == nullptr || desc == nullptr) {
      snprintf(w.text, sizeof w.text, "unknown error");
   } else {
      snprintf(w.text, sizeof w.text, "%s: %s", name, desc);
   }
   return w;
}
