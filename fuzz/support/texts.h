// CG configuration texts of the shared identities (fuzz/support/ids.h), as
// the demo writes them for its VM.
#ifndef ZU_FUZZ_TEXTS_H
#define ZU_FUZZ_TEXTS_H

#include <string>

namespace zufuzz {

// The whole CG text of VM kVm with `units` units of 1 GiB, gateway
// 127.0.0.1:4000.
std::string cg_text(unsigned units);

} // namespace zufuzz

#endif
