/*
 * Trims blanks in place and splits "KEY = VALUE" lines by cutting at runs of '='. Each split's
 * position lives in the caller's zu_line_split_t, and zu_line_split_key must run before
 * zu_get_param_value on the same split.
 */
#include "common/text.h"

#include <cstdio>
#include <cstring>

#include "common/debug.h"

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
   // start stops at the NUL, so an all-blank string gives start == strlen(s) and the end loop
   // stops there at once.
   while (s[start] != '\0' && is_blank(s[start])) {
      start++;
   }
   size_t end = strlen(s);
   while (end > start && is_blank(s[end - 1])) {
      end--;
   }
   size_t len = end - start;
   // For "  ab ": start 2, end 4, len 2; "ab" moves to the front and s[2] becomes the NUL.
   if (start > 0) {
      memmove(s, s + start, len);
   }
   s[len] = '\0';
   return s;
}

namespace {

// Skip a run of '=' and return where the next word starts; null when only
// '=' (or nothing) is left.
char *word_start(char *p)
{
   if (p == nullptr) {
      return nullptr;
   }
   while (*p == '=') {
      p++;
   }
   return *p == '\0' ? nullptr : p;
}

// Cut the word at p at its '=' and return where the split goes on.
char *cut_word(char *p)
{
   char *sep = strchr(p, '=');
   if (sep == nullptr) {
      return nullptr;
   }
   *sep = '\0';
   return sep + 1;
}

} // namespace

char *zu_line_split_key(zu_line_split_t *split, char *line)
{
   if (split == nullptr) {
      return nullptr;
   }
   split->next = nullptr;
   char *key = word_start(line);
   if (key == nullptr) {
      return nullptr;
   }
   split->next = cut_word(key);
   return zu_trim(key);
}

int zu_get_param_value(zu_line_split_t *split, const char *key, char *value, size_t value_size,
                       char *err)
{
   if (key == nullptr) {
      key = "";
   }
   char *word = nullptr;
   if (split != nullptr) {
      word = word_start(split->next);
      // word_start skips only '=', not blanks. For "K = a = b" the key is "K", this word is " a "
      // (trimmed to "a"), and next is left at " b".
      split->next = word != nullptr ? cut_word(word) : nullptr;
      zu_trim(word);
   }
   if (value != nullptr && value_size > 0) {
      value[0] = '\0';
   }
   if (word == nullptr || word[0] == '\0' || value == nullptr || value_size == 0) {
      if (err != nullptr) {
         snprintf(err, ZU_PARAM_ERR_MAX, "invalid configuration, no value for %s", key);
      }
      return 1;
   }
   size_t len = strlen(word);
   // A value needs room for its NUL: with value_size 4, "abc" fits and "abcd" gives 2.
   if (len >= value_size) {
      if (err != nullptr) {
         snprintf(err, ZU_PARAM_ERR_MAX, "invalid %s value %s", key, word);
      }
      return 2;
   }
   memcpy(value, word, len + 1);
   ZU_LOG_INFO("%s %s", key, value);
   return 0;
}
