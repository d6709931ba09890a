// Reading and writing a whole file in the tests.
#ifndef ZU_TEST_FILES_H
#define ZU_TEST_FILES_H

#include <fstream>
#include <sstream>
#include <string>

namespace zutest {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << content;
}

} // namespace zutest

#endif
