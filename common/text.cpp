#include "common/text.h"

#include <cstring>

namespace {

bool is_blank(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

char *zu_trim(char *s)
{
   if (s == nullptr) {
      return nullptr;
   }
   size_t start = 0;
   while (s[start] != '\0' && is_blank(s[start])) {
      start++;
   }
   size_t end = strlen(s);
   while (end > start && is_blank(s[end - 1])) {
      end--;
   }
   size_t len = end - start;
   if (start > 0) {
      memmove(s, s + start, len);
   }
   s[len] = '\0';
   return s;
}
