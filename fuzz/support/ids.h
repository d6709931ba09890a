// The identities the fuzz targets and their seeds share: one VM with one CG,
// whose unit n is RU b0b0b0b0-...-00000000000n on disk d0d0d0d0-...-00000000000n.
#ifndef ZU_FUZZ_IDS_H
#define ZU_FUZZ_IDS_H

#include <cstdio>
#include <string>

namespace zufuzz {

inline constexpr const char *kVm = "a0a0a0a0-0000-4000-8000-000000000001";
inline constexpr const char *kCg = "c0c0c0c0-0000-4000-8000-000000000001";
inline constexpr const char *kLocalCg = "10101010-0000-4000-8000-000000000001";

inline std::string unit_id(unsigned n)
{
   char text[40];
   snprintf(text, sizeof text, "b0b0b0b0-0000-4000-8000-%012u", n);
   return text;
}

inline std::string disk_id(unsigned n)
{
   char text[40];
   snprintf(text, sizeof text, "d0d0d0d0-0000-4000-8000-%012u", n);
   return text;
}

} // namespace zufuzz

#endif
