// This area's identities and CG configuration texts, and a budgeted platform
// heap for the configuration tests.
#ifndef ZU_TEST_CG_FIXTURE_H
#define ZU_TEST_CG_FIXTURE_H

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config/cg.h"
#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/cg_texts.h"

namespace zutest {

// A platform heap of `bytes`, destroyed afterwards.
class Heap {
public:
   explicit Heap(size_t bytes = 64u << 20)
   {
      if (VMIOF_HeapCreate(bytes, &h_) != VMIOF_SUCCESS) {
         throw std::runtime_error("VMIOF_HeapCreate failed");
      }
   }
   ~Heap() { VMIOF_HeapDestroy(h_); }
   Heap(const Heap &) = delete;
   Heap &operator=(const Heap &) = delete;

   VMIOF_HeapHandle get() const { return h_; }
   operator VMIOF_HeapHandle() const { return h_; }
   // Blocks allocated and not yet freed.
   size_t outstanding() const
   {
      vmiofHostHeapInfo info{};
      vmiofHostHeapInfoGet(h_, &info);
      return info.count;
   }

private:
   VMIOF_HeapHandle h_ = nullptr;
};

inline std::string cg_id(unsigned n = 1) { return uuid_text(0xc0, n); }
inline std::string vm_id(unsigned n = 1) { return uuid_text(0x40, n); }
inline std::string local_cg_id(unsigned n = 1) { return uuid_text(0x10, n); }
inline std::string ru_id(unsigned n) { return uuid_text(0x70, n); }
inline std::string vmdk_id(unsigned n) { return uuid_text(0xd0, n); }

// An RU block in the canonical layout for unit n; `extra` lines (each ending
// in a newline) go before RU_END.
inline std::string ru_block(unsigned n, const std::string &extra = "",
                            unsigned long long size = 0)
{
   return ru_block_text(ru_id(n), vmdk_id(n), n, size != 0 ? size : unit_size(n), extra);
}

// The CG-level key lines for a CG with `ru_count` units.
inline std::string cg_keys(unsigned ru_count, const std::string &gw_ip = "127.0.0.1",
                           unsigned port = 4000)
{
   return cg_key_lines(cg_id(), vm_id(), local_cg_id(), gw_ip, port, ru_count);
}

// A whole CG text with units 0..n-1.
inline std::string cg_text(unsigned n, const std::string &extra_keys = "")
{
   std::string t = "CG_START\n" + cg_keys(n) + extra_keys;
   for (unsigned i = 0; i < n; i++) {
      t += ru_block(i);
   }
   return t + "CG_END\n";
}

// Replaces the first line that starts with `key` (after blanks) by
// `replacement` (no newline; empty removes the line).
inline std::string with_line(std::string text, const std::string &key,
                             const std::string &replacement)
{
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
         end = text.size();
      }
      size_t word = text.find_first_not_of(" \t", pos);
      if (word < end && text.compare(word, key.size(), key) == 0) {
         size_t len = end - pos + (end < text.size() ? 1 : 0);
         text.replace(pos, len, replacement.empty() ? "" : replacement + "\n");
         return text;
      }
      pos = end + 1;
   }
   throw std::runtime_error("no line " + key);
}

} // namespace zutest

#endif
