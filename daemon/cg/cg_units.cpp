// Unit-list operations on a CG object.
#include "daemon/cg/cg_units.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/config/conf_folder.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"
#include "include/daemon_cim.h"

namespace {

// Holds a UUID's text on the stack. A temporary, as used in the log call further down, lives until
// the end of that full expression.
struct id_text {
   char s[ZU_UUID_STR_LEN];
   explicit id_text(const zu_uuid_t &u) { zu_uuid_to_string(&u, s); }
};

void free_units(VMIOF_HeapHandle heap, zu_ru_t **units, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      if (units[i] != nullptr) {
         VMIOF_HeapFree(heap, units[i]);
         units[i] = nullptr;
      }
   }
}

// n_rus is capped at ZU_MAX_RUS, so loops over svd_ctxt never read past that many slots, even if
// n_rus is larger.
uint32_t slots_of(const zu_cg_t *cg)
{
   return cg->n_rus < ZU_MAX_RUS ? cg->n_rus : ZU_MAX_RUS;
}

// The CG unit with the RU_ID of ru, or null.
zu_ru_t *unit_by_id(zu_cg_t *cg, const zu_ru_t *ru)
{
   for (uint32_t i = 0; i < slots_of(cg); i++) {
      zu_ru_t *u = cg->svd_ctxt[i];
      if (u != nullptr && zu_uuid_cmp(&u->ru_uuid, &ru->ru_uuid) == 0) {
         return u;
      }
   }
   return nullptr;
}

} // namespace

int zu_skip_existing_svds(VMIOF_HeapHandle heap, zu_ru_t *const *cg_units, uint32_t cg_count,
                          zu_ru_t **input, uint32_t input_count, char *msg)
{
   int ret = 0;
   // The loop stops at the first conflict. Inputs handled before it stay freed and nulled, and
   // later ones are untouched. For [A same, B different, C same], A is dropped, B fails the call,
   // and C is kept.
   for (uint32_t i = 0; i < input_count && ret == 0; i++) {
      zu_ru_t *in = input[i];
      if (in == nullptr) {
         continue;
      }
      id_text in_id(in->ru_uuid);
      ZU_LOG_INFO("Checking input RU - %s", in_id.s);
      for (uint32_t j = 0; j < cg_count; j++) {
         const zu_ru_t *have = cg_units[j];
         if (have == nullptr) {
            continue;
         }
         ZU_LOG_INFO("existing CG RU - %s", id_text(have->ru_uuid).s);
         if (zu_uuid_cmp(&have->ru_uuid, &in->ru_uuid) != 0) {
            continue;
         }
         ZU_LOG_INFO("RU id [%s] already exists.", in_id.s);
         if (have->svd_size != in->svd_size || zu_uuid_cmp(&have->vmdk_uuid, &in->vmdk_uuid) != 0 ||
             strncmp(have->vmdk_path, in->vmdk_path, strnlen(in->vmdk_path, ZU_CONF_PATH_LEN)) !=
                0) {
            snprintf(msg, CIM_MSG_LEN, "SVD [%s] already exists, but has different input "
                                       "configuration.", in_id.s);
            ret = -1;
            break;
         }
         ZU_LOG_INFO("RU id [%s] already exists with same config.", in_id.s);
         // Freeing the record and nulling its slot lets a later append skip it, since appends pass
         // over null entries.
         VMIOF_HeapFree(heap, in);
         input[i] = nullptr;
         break;
      }
   }
   ZU_LOG_INFO("skip_existing_svds returning = %d", ret);
   return ret;
}

void zu_append_svds_to_cg(zu_cg_t *cg, zu_ru_t *const *units, uint32_t count)
{
   ZU_LOG_INFO("RUs to be appended =%d", static_cast<int>(count));
   for (uint32_t i = 0; i < count; i++) {
      zu_ru_t *ru = units[i];
      if (ru == nullptr) {
         continue;
      }
      // Slots 0..n_rus-1 are assumed packed, as compaction leaves them. A full list, or an
      // occupied slot at n_rus, leaves the unit with the caller without freeing it.
      uint32_t slot = cg->n_rus;
      if (slot >= ZU_MAX_RUS || cg->svd_ctxt[slot] != nullptr) {
         ZU_LOG_ERR_ASSERT();
         continue;
      }
      ru->svd_ndx = slot;
      ru->cg = cg;
      ru->li_state = LI_STATE_PAUSED;
      ru->ru_synctype = SYNCTYPE_FULL;
      ru->li_hshake_state = 0;
      ru->li_synctype = SYNCTYPE_NONE;
      ru->li_mode = LI_HEALTHY;
      ru->li_conn_state = ZU_LI_CSTATE_READY2CONN;
      // A socket of -1 means no connection, and zu_remove_svds checks for that before calling
      // close.
      ru->li_sock = -1;
      ru->li_poll = nullptr;
      cg->svd_ctxt[slot] = ru;
      cg->n_rus++;
   }
}

int zu_create_write_buf_to_file(const char *path, const char *buf, uint64_t len, char *msg)
{
   // O_TRUNC ensures a shorter buffer leaves no tail of the old contents behind.
   int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      snprintf(msg, CIM_MSG_LEN, "Errno %d (%s), Opening of file %s failed\n", errno,
               zu_errno_words(errno).text, path);
      // Failure returns 0, not -1; only a fully written and synced file returns 1.
      return 0;
   }
   const uint64_t done = zu_conf_write_all(fd, buf, len);
   if (done != len) {
      snprintf(msg, CIM_MSG_LEN,
               "Errno %d (%s), Wrote %lu bytes. Supposed to write %luon file %s\n", errno,
               zu_errno_words(errno).text, static_cast<unsigned long>(done),
               static_cast<unsigned long>(len), path);
      close(fd);
      return 0;
   }
   int ret = fsync(fd);
   if (ret != 0) {
      // Not on the disk: not written.
      snprintf(msg, CIM_MSG_LEN, "Errno %d (%s), Fsync failed with return code %d on file %s\n",
               errno, zu_errno_words(errno).text, ret, path);
      close(fd);
      return 0;
   }
   close(fd);
   return 1;
}

// The compaction keeps the original order. For [A, null, B, null], the result is [A, B, null,
// null] and the return is 2.
uint32_t zu_defrag_svd_list(zu_ru_t **slots, uint32_t count)
{
   uint32_t kept = 0;
   for (uint32_t i = 0; i < count; i++) {
      if (slots[i] != nullptr) {
         zu_ru_t *ru = slots[i];
         slots[i] = nullptr;
         // When kept equals i, the slot is cleared and then set again, so an entry already in
         // place stays.
         slots[kept++] = ru;
      }
   }
   return kept;
}

int zu_remove_svds(zu_cg_t *cg, zu_ru_t **units, uint32_t count, VMIOF_HeapHandle heap)
{
   bool removed = false;
   for (uint32_t i = 0; i < count; i++) {
      if (units[i] == nullptr) {
         continue;
      }
      // There is no break here, so every CG unit with that RU_ID is removed, not just the first
      // one found.
      for (uint32_t j = 0; j < slots_of(cg); j++) {
         zu_ru_t *ru = cg->svd_ctxt[j];
         if (ru == nullptr || zu_uuid_cmp(&ru->ru_uuid, &units[i]->ru_uuid) != 0) {
            continue;
         }
         if (ru->li_poll != nullptr) {
            VMIOF_PollRemove(ru->li_poll);
         }
         if (ru->li_sock >= 0) {
            close(ru->li_sock);
         }
         VMIOF_HeapFree(heap, ru);
         cg->svd_ctxt[j] = nullptr;
         removed = true;
      }
   }
   // The input records are freed whether or not they matched anything.
   free_units(heap, units, count);
   // n_rus becomes the count of units that survive compaction, which keeps the slots packed for
   // the next append.
   cg->n_rus = zu_defrag_svd_list(cg->svd_ctxt, slots_of(cg));
   return removed ? 0 : 1;
}

int zu_resize_svds(zu_cg_t *cg, zu_ru_t **units, uint32_t count, VMIOF_HeapHandle heap)
{
   // The first pass only checks, so nothing changes unless every input matches. A size may grow
   // but not shrink: a unit of 10 with an input of 8 gives -1, and with an input of 12 passes.
   for (uint32_t i = 0; i < count; i++) {
      const zu_ru_t *in = units[i];
      if (in == nullptr) {
         continue;
      }
      const zu_ru_t *ru = unit_by_id(cg, in);
      if (ru == nullptr || zu_uuid_cmp(&ru->vmdk_uuid, &in->vmdk_uuid) != 0 ||
          strncmp(ru->vmdk_path, in->vmdk_path, ZU_CONF_PATH_LEN) != 0 ||
          in->svd_size < ru->svd_size) {
         free_units(heap, units, count);
         return -1;
      }
   }
   for (uint32_t i = 0; i < count; i++) {
      if (units[i] != nullptr) {
         // unit_by_id cannot return null here, because the first pass found a match for each input
         // and the CG was not changed since then.
         unit_by_id(cg, units[i])->svd_size = units[i]->svd_size;
      }
   }
   free_units(heap, units, count);
   return 0;
}
