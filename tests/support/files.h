// Reading and writing a whole file in the tests.
#ifndef ZU_TEST_FILES_H
#define ZU_TEST_FILES_H

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zutest {

// The whole file ("" when it cannot be opened), read in large pieces into a
// buffer of the file's size: disks and replicas are a hundred megabytes,
// which a stream copy through a growing buffer takes seconds over in the
// sanitizer builds.  Files whose size says nothing (those under /proc) are
// read to their end all the same.
inline std::string read_file(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::string out;
   std::error_code ec;
   const uintmax_t size = std::filesystem::file_size(path, ec);
   if (!ec) {
      out.reserve(static_cast<size_t>(size));
   }
   std::vector<char> buf(1 << 16);
   while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      out.append(buf.data(), static_cast<size_t>(in.gcount()));
   }
   return out;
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
