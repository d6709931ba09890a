// Reading a CG configuration text line by line, and the value checks that the
// three parsers share.  Internal to common/config.
//
// Every value check reads the value of the key line being split (see
// zu_get_param_value in common/text.h) and, when the value is refused, writes
// "invalid <key> value <value as written>" into err and returns -1.  err is
// always cut to ZU_CONF_ERR_MAX bytes.
#ifndef ZU_CONFIG_CONF_LINES_H
#define ZU_CONFIG_CONF_LINES_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/config/cg_text.h"
#include "common/debug.h"
#include "common/text.h"
#include "common/uuid.h"

// A line holds at most 1023 characters; the rest of a longer line is read as
// a line of its own.
#define ZU_CONF_LINE_MAX 1024

// Reads the next line worth looking at into line (ZU_CONF_LINE_MAX bytes):
// trimmed, neither empty nor a '#' comment.  false at the end of the text.
bool zu_conf_next_line(FILE *stream, char *line);

// Walks a CG text from stream as the three parsers read it: lines before
// CG_START are skipped and CG_END ends the text.  After each RU_START,
// block() reads that block through RU_END from stream; every other line goes
// to key(line).  Either returning non-zero ends the walk with -1 (err is
// theirs to fill).  A text without CG_START, or without an RU block, fails
// with its text in err.  *cg_end (may be null) tells whether CG_END ended
// the walk rather than the end of the text.
template <typename Block, typename Key>
int zu_conf_walk_cg(FILE *stream, char *err, Block &&block, Key &&key, bool *cg_end = nullptr);

// Walks an RU block from stream, from the line after RU_START through RU_END:
// key(split, name) for every key line; non-zero ends the walk with -1 (err is
// its to fill).  A text that ends before RU_END fails with its text in err.
template <typename Key>
int zu_conf_walk_ru(FILE *stream, char *err, Key &&key);

// err := the formatted text, cut to ZU_CONF_ERR_MAX bytes.  Null err is left alone.
void zu_conf_set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, and the text (cut likewise) logged as an error line.  Returns -1.
int zu_conf_fail(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Decimal with an optional sign; reading stops at the first non-digit and no
// leading digit reads as 0.  The 32-bit form keeps the low 32 bits.
int64_t zu_conf_number64(const char *value);
int32_t zu_conf_number32(const char *value);

// A 32-bit number within min..max.
int zu_conf_get_int(zu_line_split_t *split, const char *key, int64_t min, int64_t max,
                    uint32_t *out, char *err);
// A TCP port to connect to: the whole value a decimal number 1..65535.
int zu_conf_get_port(zu_line_split_t *split, const char *key, uint32_t *out, char *err);
// A 64-bit number that is not negative.
int zu_conf_get_size(zu_line_split_t *split, const char *key, uint64_t *out, char *err);
// A disk's size: read as zu_conf_get_size reads it; a value that is not a
// whole decimal number above 0 (a size no disk has: "0", "abc", "64M") is
// also copied into inexact (ZU_CONF_LINE_MAX bytes) when that is still
// empty, for the caller to refuse where the size must match a disk.
int zu_conf_get_disk_size(zu_line_split_t *split, const char *key, uint64_t *out, char *inexact,
                          char *err);
// An identity text converted into its binary form.
int zu_conf_get_uuid(zu_line_split_t *split, const char *key, zu_uuid_t *out, char *err);
// An identity kept as text: its first 36 characters, NUL-padded to 37 bytes.
int zu_conf_get_id_text(zu_line_split_t *split, const char *key, char *out, char *err);
// A text cut to outsz - 1 characters (the line bounds it anyway).
int zu_conf_get_text(zu_line_split_t *split, const char *key, char *out, size_t outsz, char *err);
// A gateway address of at most 63 characters that resolves as a TCP address;
// out (64 bytes) is NUL-padded.
int zu_conf_get_gw_ip(zu_line_split_t *split, const char *key, char *out, char *err);
// DISK_TYPE: never fails; no value, or a value outside -1..2, reads as -1.
int32_t zu_conf_get_disk_type(zu_line_split_t *split, const char *key);

template <typename Block, typename Key>
int zu_conf_walk_cg(FILE *stream, char *err, Block &&block, Key &&key, bool *cg_end)
{
   char line[ZU_CONF_LINE_MAX];
   bool started = false;
   bool any_block = false;
   if (cg_end != nullptr) {
      *cg_end = false;
   }
   while (zu_conf_next_line(stream, line)) {
      if (strcmp(line, "CG_START") == 0) {
         ZU_LOG_INFO("%s found", line);
         started = true;
         continue;
      }
      if (strcmp(line, "CG_END") == 0) {
         ZU_LOG_INFO("%s found", line);
         if (cg_end != nullptr) {
            *cg_end = true;
         }
         break;
      }
      if (!started) {
         continue;
      }
      if (strcmp(line, "RU_START") == 0) {
         ZU_LOG_INFO("%s found", line);
         if (block() != 0) {
            return -1;
         }
         any_block = true;
         continue;
      }
      if (key(line) != 0) {
         return -1;
      }
   }
   if (!started) {
      zu_conf_set_err(err, "invalid configuration, %s not found", "CG_START");
      return -1;
   }
   if (!any_block) {
      zu_conf_set_err(err, "invalid configuration, %s not found", "RU_START");
      return -1;
   }
   return 0;
}

template <typename Key>
int zu_conf_walk_ru(FILE *stream, char *err, Key &&key)
{
   char line[ZU_CONF_LINE_MAX];
   for (;;) {
      if (!zu_conf_next_line(stream, line)) {
         zu_conf_set_err(err, "invalid configuration, %s not found", "RU_END");
         return -1;
      }
      if (strcmp(line, "RU_END") == 0) {
         ZU_LOG_INFO("%s found", line);
         return 0;
      }
      zu_line_split_t split;
      const char *name = zu_line_split_key(&split, line);
      if (name != nullptr && key(&split, name) != 0) {
         return -1;
      }
   }
}

#endif
