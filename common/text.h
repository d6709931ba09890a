// Small text helpers shared by the parsers.
#ifndef ZU_TEXT_H
#define ZU_TEXT_H

#include <cstddef>

// Remove leading and trailing white space (space, \t, \n, \v, \f, \r) in place,
// moving the rest to the start.  Returns s (null for null).
char *zu_trim(char *s);

// Splitting a key line "KEY = VALUE" of a configuration text.
//
// The line is cut at runs of '=' into words (a run of '=' is one separator,
// and '=' at the start of the line is skipped): the first word is the key, the
// second the value, so a value never holds '='.  Where the split stands
// belongs to the parse that splits the line, never to hidden shared state:
// each parse keeps a zu_line_split_t of its own, so parsers may run on
// several threads at once.  A parser splits a trimmed line like this:
//
//    zu_line_split_t split;
//    char *key = zu_line_split_key(&split, line);
//    if (key == nullptr) {
//       continue;                        // a line made of '=' only
//    }
//    if (strcmp(key, "RU_COUNT") == 0) {
//       char value[32];
//       if (zu_get_param_value(&split, key, value, sizeof value, err) != 0) {
//          return -1;                    // err holds the text for the client
//       }
//       ...
//    }
//
// The line is cut in place (NULs are written into it), so it must stay alive
// and untouched while it is split.
typedef struct zu_line_split {
   char *next;  // where the search for the next word starts; null at the end
} zu_line_split_t;

// Start splitting line.  Returns its key, trimmed, pointing into line; null
// when line is null or holds nothing but '='.  After a null return the split
// yields no value.
char *zu_line_split_key(zu_line_split_t *split, char *line);

// Room zu_get_param_value uses of the caller's err buffer.
#define ZU_PARAM_ERR_MAX 256

// The value of the key line being split: the next word, trimmed, copied into
// value (value_size bytes, NUL included), logged as "<key> <value>".
// Returns
//   0  the value is in value;
//   1  the line has no value for key (no '=', or nothing but blanks after
//      it): "invalid configuration, no value for <key>" goes into err;
//   2  the value does not fit in value_size bytes: "invalid <key> value
//      <value>" goes into err.  The value is refused rather than cut, as a
//      cut value could pass the caller's own check (a 64-character address
//      cut to 63 would).
// On any failure value is left empty (when it has room for the NUL).
// err (ZU_PARAM_ERR_MAX bytes at least) may be null: no text is written then.
// A null split or value, or a value_size of 0, gives 1.
int zu_get_param_value(zu_line_split_t *split, const char *key, char *value, size_t value_size,
                       char *err);

#endif
