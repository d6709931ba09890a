// The framework's statuses in words, for the lines and answers that give
// one: "VMIOF_NO_MEMORY: out of memory" for a status the framework gives a
// meaning of its own, the errno's name and text for any other value
// ("EFBIG: File too large"), "unknown status" for a number that is neither.  The stand-in,
// the VM process and the filter share it, so a status reads the same
// wherever it is logged.  Header only: the stand-in links nothing of the
// rest of the system.
#ifndef VMIOF_STATUS_WORDS_H
#define VMIOF_STATUS_WORDS_H

#include <cstdio>
#include <cstring>

#include "host/vmiof.h"

struct VmiofStatusWords {
   char text[96];
};

// An errno value's name and text ("ENOENT: No such file or directory"),
// "unknown status" for a value the system does not name.
inline VmiofStatusWords vmiof_errno_words(int e)
{
   VmiofStatusWords w = {};
   const char *name = e > 0 ? strerrorname_np(e) : nullptr;
   const char *desc = e > 0 ? strerrordesc_np(e) : nullptr;
   if (name != nullptr && desc != nullptr) {
      snprintf(w.text, sizeof w.text, "%s: %s", name, desc);
   } else {
      snprintf(w.text, sizeof w.text, "unknown status");
   }
   return w;
}

inline VmiofStatusWords vmiof_status_words(VMIOF_Status st)
{
   // These numbers mean this rather than the errno of the same value.
   static constexpr struct {
      VMIOF_Status status;
      const char *name;
      const char *meaning;
   } kNamed[] = {
      {VMIOF_FAILURE, "VMIOF_FAILURE", "generic failure"},
      {VMIOF_NO_MEMORY, "VMIOF_NO_MEMORY", "out of memory"},
      {VMIOF_BAD_PARAM, "VMIOF_BAD_PARAM", "bad argument"},
      {VMIOF_ASYNC, "VMIOF_ASYNC", "completes later"},
      {VMIOF_NOT_FOUND, "VMIOF_NOT_FOUND", "not found"},
      {VMIOF_IO_ABORTED, "VMIOF_IO_ABORTED", "I/O aborted"},
      {VMIOF_EXISTS, "VMIOF_EXISTS", "already exists"},
   };
   for (const auto &n : kNamed) {
      if (n.status == st) {
         VmiofStatusWords w = {};
         snprintf(w.text, sizeof w.text, "%s: %s", n.name, n.meaning);
         return w;
      }
   }
   return vmiof_errno_words(st);
}

#endif
