// Small text helpers shared by the parsers.
#ifndef ZU_TEXT_H
#define ZU_TEXT_H

// Remove leading and trailing white space (space, \t, \n, \v, \f, \r) in place,
// moving the rest to the start.  Returns s (null for null).
char *zu_trim(char *s);

#endif
