// Writing, reading and marking the CG state file.
#include "common/config/cg_state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/cg_text.h"
#include "common/config/conf_folder.h"
#include "common/config/conf_lines.h"
#include "common/config/datastore_files.h"
#include "common/debug.h"
#include "common/errno_words.h"

namespace {

struct word_t {
   const char *word;
   uint32_t value;
};

constexpr word_t CG_STATE_WORDS[] = {
   {"Active", ZU_CG_STATE_ACTIVE},
   {"Paused", ZU_CG_STATE_PAUSED},
   {"Sync", ZU_CG_STATE_SYNC},
   {"Stopped", ZU_CG_STATE_STOPPED},
};

constexpr word_t SYNCTYPE_WORDS[] = {
   {"NoSync", SYNCTYPE_NONE},
   {"FullSync", SYNCTYPE_FULL},
   {"DiffSync", SYNCTYPE_DRL},
};

template <size_t N>
const char *word_of(const word_t (&words)[N], uint32_t value)
{
   for (const word_t &w : words) {
      if (w.value == value) {
         return w.word;
      }
   }
   return nullptr;
}

template <size_t N>
bool value_of(const word_t (&words)[N], const char *word, uint32_t *value)
{
   for (const word_t &w : words) {
      if (strcasecmp(w.word, word) == 0) {
         *value = w.value;
         return true;
      }
   }
   return false;
}

// The value of the key line being split into value (ZU_CONF_LINE_MAX bytes);
// a line without one fails with the missing-value text.
int line_value(zu_line_split_t *split, const char *key, char *value, char *err)
{
   char text[ZU_PARAM_ERR_MAX];
   if (zu_get_param_value(split, key, value, ZU_CONF_LINE_MAX, text) != 0) {
      return zu_conf_fail(err, "%s", text);
   }
   return 0;
}

} // namespace

int zu_persist_cg_state(const char *path, const zu_cg_t *cg, char *err)
{
   if (path == nullptr || cg == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return zu_conf_fail(err, "invalid cg state file arguments");
   }
   ZU_LOG_INFO("writing cg state file %s", path);
   char tmp[4096];
   // The "%.4091s" precision keeps at most 4091 bytes of path, so with the 4-byte "_tmp" suffix
   // and the NUL the name fits the 4096-byte buffer; "/ds/KJMB/cg1.state" becomes
   // "/ds/KJMB/cg1.state_tmp".
   snprintf(tmp, sizeof tmp, "%.4091s_tmp", path);
   // Only the final rename touches path, so a failure at any step before it leaves the previous
   // state file in place; O_TRUNC starts the temporary copy empty each time.
   int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      return zu_conf_fail(err, "failed to open temporary cg state file %s, errno %d", path, errno);
   }

   // A cg_state missing from CG_STATE_WORDS yields nullptr and is refused before any text is
   // written, so the file only ever holds words the reader accepts.
   const char *state = word_of(CG_STATE_WORDS, cg->cg_state);
   if (state == nullptr) {
      close(fd);
      return zu_conf_fail(err, "unexpected cg state %d", static_cast<int>(cg->cg_state));
   }
   std::string text;
   text.reserve(ZU_CG_STATE_BUF_SIZE);
   // The text starts "CG_START\n\tCG_STATE = Active\n" for an Active CG, followed by one RU block
   // per unit.
   text = text + "CG_START\n\tCG_STATE = " + state + "\n";
   // The loop stops at ZU_MAX_RUS even when n_rus is larger, so it never indexes past svd_ctxt.
   // Every slot below that bound must hold a unit record.
   for (uint32_t i = 0; i < cg->n_rus && i < ZU_MAX_RUS; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         close(fd);
         return zu_conf_fail(err, "missing RU %u", i);
      }
      const char *synctype = word_of(SYNCTYPE_WORDS, ru->ru_synctype);
      if (synctype == nullptr) {
         close(fd);
         return zu_conf_fail(err, "unexpected synctype %d", static_cast<int>(ru->ru_synctype));
      }
      text = text + "\tRU_START\n\t\tRU_SYNCTYPE = " + synctype + "\n\tRU_END\n";
   }
   // The empty line before CG_END follows the layout in the header. The readers skip it.
   text += "\nCG_END\n";

   int rc = -1;
   // Write, fsync, then rename, in that order: the rename that makes the file visible under path
   // happens only after its data is synced. errno is read right after the call that failed.
   if (zu_conf_write_all(fd, text.data(), text.size()) != text.size()) {
      zu_conf_fail(err, "failed to write cg state file %s, errno %d", tmp, errno);
   } else if (int r = fsync(fd); r != 0) {
      zu_conf_fail(err, "failed to sync cg state file %s, errno %d, ret %d", tmp, errno, r);
   } else if (int r2 = rename(tmp, path); r2 != 0) {
      zu_conf_fail(err, "failed to rename cg tmp state file %s to state file %s, errno %d, ret %d",
                   tmp, path, errno, r2);
   } else {
      rc = 0;
   }
   close(fd);
   return rc;
}

// The CG's lock is taken before the existence check and released on every return after it. Both
// writers share the same "_tmp" name, so the lock keeps two processes from truncating each other's
// copy.
int zu_update_cg_state_file(VMIOF_HeapHandle heap, const char *name, const char *datastore,
                            const zu_cg_t *cg, char *err)
{
   (void)heap;
   if (name == nullptr || datastore == nullptr || cg == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return zu_conf_fail(err, "invalid cg state file arguments");
   }
   // For datastore "/ds" and name "cg1", path is "/ds/" + ZU_DATASTORE_DIR_NAME + "/cg1.state".
   const std::string path =
      std::string(datastore) + "/" + ZU_DATASTORE_DIR_NAME + "/" + name + ".state";
   ZU_LOG_INFO("updating cg state file %s", path.c_str());
   int lock = zu_lock_cg_config(name);
   if (lock < 0) {
      return zu_conf_fail(err, "failed to acquire the lock on cg %s", name);
   }
   int rc;
   struct stat64 st;
   // stat64 serves only as an existence test. When the file is missing here, zu_get_datastore is
   // asked for another datastore, and the state is written under that one's folder.
   if (stat64(path.c_str(), &st) != 0) {
      ZU_LOG_WARN("Couldn't find cg state file %s.state in datastore %s, checking other datastores",
                  name, datastore);
      char other[ZU_HOST_PATH_MAX];
      if (zu_get_datastore(name, datastore, other, sizeof other) != 0) {
         rc = zu_conf_fail(err, "Couldn't find cg state file %s.state in any of the datastores",
                           name);
      } else {
         const std::string moved =
            std::string(other) + "/" + ZU_DATASTORE_DIR_NAME + "/" + name + ".state";
         rc = zu_persist_cg_state(moved.c_str(), cg, err);
      }
   } else {
      rc = zu_persist_cg_state(path.c_str(), cg, err);
   }
   zu_unlock_cg_config(name, lock);
   return rc;
}

// The caller has already consumed RU_START. This function consumes lines through RU_END, so the
// caller resumes after the block. Keys other than RU_SYNCTYPE are skipped. When RU_SYNCTYPE
// appears more than once, the last valid one wins.
int zu_parse_ru_state(zu_ru_t *ru, FILE *stream, char *err)
{
   if (ru == nullptr || stream == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return zu_conf_fail(err, "invalid state file arguments");
   }
   char line[ZU_CONF_LINE_MAX];
   bool seen = false;
   for (;;) {
      // End of stream before RU_END is a failure even when a sync type was already read.
      if (!zu_conf_next_line(stream, line)) {
         return zu_conf_fail(err, "invalid state file, %s not found", "RU_END");
      }
      if (strcmp(line, "RU_END") == 0) {
         break;
      }
      zu_line_split_t split;
      const char *key = zu_line_split_key(&split, line);
      if (key == nullptr || strcmp(key, "RU_SYNCTYPE") != 0) {
         continue;
      }
      char value[ZU_CONF_LINE_MAX];
      if (line_value(&split, key, value, err) != 0) {
         return -1;
      }
      uint32_t synctype;
      // Matching ignores case, so "fullsync" reads as SYNCTYPE_FULL. An unknown word fails without
      // changing ru.
      if (!value_of(SYNCTYPE_WORDS, value, &synctype)) {
         return zu_conf_fail(err, "invalid synctype %s", value);
      }
      ru->ru_synctype = synctype;
      seen = true;
   }
   if (!seen) {
      return zu_conf_fail(err, "invalid state file, synctype missing");
   }
   return 0;
}

int zu_parse_cg_state(const char *path, zu_cg_t *cg, char *err)
{
   if (path == nullptr || cg == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return zu_conf_fail(err, "invalid state file arguments");
   }
   ZU_LOG_INFO("parsing cg state file %s", path);
   FILE *stream = fopen(path, "re");
   if (stream == nullptr) {
      return zu_conf_fail(err, "failed to open cg state file %s", path);
   }
   char line[ZU_CONF_LINE_MAX];
   bool started = false;
   bool state_seen = false;
   uint32_t blocks = 0;
   // slots is min(n_rus, ZU_MAX_RUS). With n_rus 0, the first RU_START already exceeds it, so
   // blocks stays 0 and the RU_START-not-found failure follows.
   const uint32_t slots = cg->n_rus < ZU_MAX_RUS ? cg->n_rus : ZU_MAX_RUS;
   int rc = 0;
   // rc is tested before reading on, so a failed RU block stops the loop with its reason kept in
   // err.
   while (rc == 0 && zu_conf_next_line(stream, line)) {
      if (strcmp(line, "CG_END") == 0) {
         break;
      }
      if (!started) {
         // Every line up to an exact "CG_START" is skipped.
         started = strcmp(line, "CG_START") == 0;
         continue;
      }
      if (strcmp(line, "RU_START") == 0) {
         if (blocks >= slots) {
            ZU_LOG_WARN("state file %s contains more RUs than the conf file", path);
            // Reading stops at the extra block, so a CG_STATE line after it is never reached; if
            // none came earlier, the result is the missing-cg-state failure.
            break;
         }
         if (cg->svd_ctxt[blocks] == nullptr) {
            rc = zu_conf_fail(err, "missing RU %u", blocks);
            break;
         }
         rc = zu_parse_ru_state(cg->svd_ctxt[blocks], stream, err);
         blocks++;
         continue;
      }
      zu_line_split_t split;
      const char *key = zu_line_split_key(&split, line);
      if (key == nullptr || strcmp(key, "CG_STATE") != 0) {
         continue;
      }
      char value[ZU_CONF_LINE_MAX];
      uint32_t state;
      if (line_value(&split, key, value, err) != 0) {
         rc = -1;
      } else if (!value_of(CG_STATE_WORDS, value, &state)) {
         rc = zu_conf_fail(err, "invalid cg state %s", value);
      } else {
         cg->cg_state = state;
         state_seen = true;
      }
   }
   fclose(stream);
   if (rc != 0) {
      return -1;
   }
   // The checks run in this order, so err names the first gap. For example, n_rus 3 with two
   // blocks gives "missing synctype for 1 RUs".
   if (!started) {
      return zu_conf_fail(err, "invalid state file, %s not found", "CG_START");
   }
   if (blocks == 0) {
      return zu_conf_fail(err, "invalid state file, %s not found", "RU_START");
   }
   if (blocks < slots) {
      return zu_conf_fail(err, "missing synctype for %d RUs", static_cast<int>(slots - blocks));
   }
   if (!state_seen) {
      return zu_conf_fail(err, "missing cg state");
   }
   ZU_LOG_INFO("sucessfully read cg state %d from cg state file %s", static_cast<int>(cg->cg_state),
               path);
   return 0;
}

int zu_update_ru_state(int index, const char *path)
{
   if (path == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   ZU_LOG_INFO("called cg file %s", path);
   FILE *in = fopen(path, "re");
   if (in == nullptr) {
      ZU_LOG_ERR("could not open CG state file. errno = %d (%s)", errno,
                 zu_errno_words(errno).text);
      return -1;
   }
   const std::string tmp = std::string(path) + ".tmp";
   FILE *out = fopen(tmp.c_str(), "we");
   if (out == nullptr) {
      ZU_LOG_ERR("could not create CG state temp file. errno = %d (%s)", errno,
                 zu_errno_words(errno).text);
      fclose(in);
      return -1;
   }
   char line[ZU_CONF_LINE_MAX];
   int changed = 0;
   int unit = 0;
   // Each line is trimmed before writing, so indentation is lost and empty lines are dropped.
   // Lines are matched by prefix, not by whole key.
   while (fgets(line, sizeof line, in) != nullptr) {
      zu_trim(line);
      if (line[0] == '\0') {
         continue;
      }
      if (strncmp(line, "CG_STATE", strlen("CG_STATE")) == 0) {
         fputs("CG_STATE = Stopped\n", out);
         changed++;
      } else if (strncmp(line, "RU_SYNCTYPE", strlen("RU_SYNCTYPE")) == 0) {
         // unit counts RU_SYNCTYPE lines from 0 in file order. With index 1, only the second one
         // is rewritten, and a negative index never matches.
         if (unit++ == index) {
            fputs("RU_SYNCTYPE = FullSync\n", out);
            changed++;
         } else {
            fprintf(out, "%s\n", line);
         }
      } else {
         fprintf(out, "%s\n", line);
      }
   }
   ZU_LOG_INFO("called changed = %d", changed);
   // The read error flag must be taken before fclose, since the stream cannot be queried
   // afterwards.
   const bool read_whole = ferror(in) == 0;
   fclose(in);
   int rc = -1;
   // A copy cut short by a full device or a read error must not replace the
   // file it was taken from.
   if (changed == 2 && read_whole && fflush(out) == 0 && ferror(out) == 0 &&
       fsync(fileno(out)) == 0) {
      rc = rename(tmp.c_str(), path);
   }
   fclose(out);
   return rc;
}
