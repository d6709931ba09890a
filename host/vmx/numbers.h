// The numbers of vmx's command line and command language.
#ifndef VMX_NUMBERS_H
#define VMX_NUMBERS_H

#include <cstdint>
#include <string_view>

namespace vmx {

// Decimal digits alone, no sign, no overflow.
bool parse_u64(std::string_view text, uint64_t *value);

// Decimal digits with an optional binary suffix k, m, g or t (either case):
// "4096", "4k", "1M".
bool parse_size(std::string_view text, uint64_t *value);

// A size, or a range of sizes "MIN-MAX" with MIN <= MAX ("4k-256k").
bool parse_size_range(std::string_view text, uint64_t *min, uint64_t *max);

// A positive number of seconds: digits with an optional fraction ("10", "0.5"),
// at most a million.
bool parse_seconds(std::string_view text, double *seconds);

} // namespace vmx

#endif
