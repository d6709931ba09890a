// Identity texts and CG configuration texts in the canonical layout, for the
// tests of the parsers, the configuration writers and the daemon.  Each
// fixture numbers its own identities with its own kinds.
#ifndef ZU_TEST_CG_TEXTS_H
#define ZU_TEST_CG_TEXTS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/uuid.h"

namespace zutest {

// An identity text numbered by n, distinct per kind.
inline std::string uuid_text(unsigned kind, unsigned n)
{
   char buf[40];
   snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
   return buf;
}

// The binary form of an identity text, which must convert.
inline zu_uuid_t uuid_of(const std::string &text)
{
   zu_uuid_t u{};
   EXPECT_EQ(zu_string_to_uuid(text.c_str(), &u), 0) << text;
   return u;
}

inline std::string lower(std::string s)
{
   std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
   return s;
}

inline std::string upper(std::string s)
{
   std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
   return s;
}

// The size the texts give unit n unless told otherwise: n + 1 GiB.
inline uint64_t unit_size(unsigned n)
{
   return (n + 1) * 1073741824ull;
}

// The CG-level key lines of a CG with `ru_count` units.
inline std::string cg_key_lines(const std::string &cg, const std::string &vm,
                                const std::string &local_cg, const std::string &gw_ip,
                                unsigned port, unsigned ru_count)
{
   return "\tCG_ID = " + cg + "\n"
          "\tVM_UUID = " + vm + "\n"
          "\tVM_PATH_FILE = /vmfs/volumes/ds1/vm/vm.vmx\n"
          "\tVM_VCPU = 2\n"
          "\tVM_MEMORY_MB = 4096\n"
          "\tLOCAL_CG_ID = " + local_cg + "\n"
          "\tGATEWAY_IP = " + gw_ip + "\n"
          "\tGATEWAY_PORT = " + std::to_string(port) + "\n"
          "\tRU_COUNT = " + std::to_string(ru_count) + "\n";
}

// The RU block of unit n (its disk is disk<n>.vmdk); `extra` lines (each
// ending in a newline) go before RU_END.
inline std::string ru_block_text(const std::string &ru, const std::string &vmdk, unsigned n,
                                 uint64_t size, const std::string &extra = "")
{
   return "\tRU_START\n"
          "\t\tRU_ID = " + ru + "\n"
          "\t\tVMDK_ID = " + vmdk + "\n"
          "\t\tVMDK_PATH = /vmfs/volumes/ds1/vm/disk" + std::to_string(n) + ".vmdk\n"
          "\t\tRU_SIZE = " + std::to_string(size) + "\n" + extra +
          "\tRU_END\n";
}

} // namespace zutest

#endif
