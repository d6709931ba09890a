// Reading and writing a whole file in the tests.
#ifndef ZU_TEST_FILES_H
#define ZU_TEST_FILES_H

#include <cstddef>
#include <fstream>
#include <random>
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

// n bytes that do not repeat (a stream of the seed): a copy that slips,
// repeats or drops a piece shows.
inline std::string pattern(size_t n, unsigned seed)
{
   std::mt19937 rng(seed);
   std::string s(n, '\0');
   for (char &c : s) {
      c = static_cast<char>(rng());
   }
   return s;
}

} // namespace zutest

#endif
