// An errno value in words, for the log lines and answers that give one.
//
// A line keeps its number and puts the words after it, so that a reader
// need not look the number up:
//
//    ZU_LOG_ERR("failed to open task file %s, errno %d (%s)", path, e,
//               zu_errno_words(e).text);
//
// gives "..., errno 2 (ENOENT: No such file or directory)".  The text lives
// in the returned record, so it is safe on any thread and lasts to the end
// of the statement that made it.
#ifndef ZU_ERRNO_WORDS_H
#define ZU_ERRNO_WORDS_H

typedef struct zu_errno_words {
   char text[96];
} zu_errno_words_t;

// "NAME: description" of e ("ENOENT: No such file or directory"); "no error"
// for 0 and "unknown error" for a value the system does not name.
zu_errno_words_t zu_errno_words(int e);

#endif
