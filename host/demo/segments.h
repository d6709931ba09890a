// System V segments a run left behind: every segment listed in the keys file
// under the root that no process has attached any more is deleted.
#ifndef ZU_DEMO_SEGMENTS_H
#define ZU_DEMO_SEGMENTS_H

#include <string>

namespace zudemo {

// The number of segments deleted.
int remove_left_segments(const std::string &root);

} // namespace zudemo

#endif
