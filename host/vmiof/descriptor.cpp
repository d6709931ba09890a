// Virtual disk descriptors: parsing, the few rewrites the host makes (the
// disk's uuid, its length) and storing them atomically.
#include "host/vmiof/descriptor.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "host/vmiof_host.h"

namespace vmiofi {

namespace {

// Compared against the start of the text only, so a descriptor must open with exactly these
// characters, with no blank line or space before them.
constexpr const char *kSignature = "# Disk DescriptorFile";

// Strips spaces, tabs and carriage returns from both ends, so lines ending in "\r\n" compare like
// lines ending in "\n". For example, "  RW 8\r" becomes "RW 8".
std::string trim(const std::string &s)
{
   size_t b = 0;
   size_t e = s.size();
   while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) {
      b++;
   }
   while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
      e--;
   }
   return s.substr(b, e - b);
}

// Splits on '\n' only. A trailing newline yields no empty last line ("a\nb\n" gives two lines),
// but a blank line in the middle does. So join_lines gives back text that ended in a newline
// unchanged, and adds one to text that did not.
std::vector<std::string> split_lines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t at = 0;
   while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) {
         nl = text.size();
      }
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
   }
   return lines;
}

std::string join_lines(const std::vector<std::string> &lines)
{
   std::string out;
   for (const std::string &l : lines) {
      out += l;
      out += '\n';
   }
   return out;
}

bool parse_u64(const std::string &s, uint64_t max, uint64_t *out)
{
   // Twenty digits is the length of the largest uint64_t, so longer input cannot fit whatever max
   // is.
   if (s.empty() || s.size() > 20) {
      return false;
   }
   uint64_t v = 0;
   for (char c : s) {
      if (c < '0' || c > '9') {
         return false;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Rejects before v * 10 + digit could pass max, so nothing overflows. With max 100, "100"
      // passes (10 > 100 / 10 is false), while "101" fails because 10 > 99 / 10 = 9.
      if (v > (max - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   *out = v;
   return true;
}

bool is_access_word(const std::string &w)
{
   return w == "RW" || w == "RDONLY" || w == "NOACCESS";
}

// The words of an extent line: ACCESS SECTORS TYPE "FILE" [OFFSET].
bool parse_extent(const std::string &line, Descriptor *d, std::string *why)
{
   // Each buffer is one byte wider than its sscanf width, leaving room for the NUL.
   char access[16] = {};
   char type[32] = {};
   char sectors[32] = {};
   int used = 0;
   // %n does not count as a conversion, so exactly 3 means all three words were read; used then
   // marks where the quoted file name begins.
   if (sscanf(line.c_str(), "%15s %31s %31s %n", access, sectors, type, &used) != 3) {
      *why = "bad extent line \"" + line + "\"";
      return false;
   }
   if (strcmp(access, "NOACCESS") == 0) {
      *why = "extent without access";
      return false;
   }
   if (strcmp(type, "FLAT") != 0 && strcmp(type, "VMFS") != 0) {
      *why = std::string("extent type ") + type + " is not a flat extent";
      return false;
   }
   // The limit keeps sectors times kSectorSize within a signed 64-bit byte count; zero sectors is
   // refused.
   if (!parse_u64(sectors, INT64_MAX / kSectorSize, &d->sectors) || d->sectors == 0) {
      *why = std::string("bad extent length ") + sectors;
      return false;
   }
   const std::string rest = trim(line.substr(static_cast<size_t>(used)));
   const size_t close = rest.size() > 1 && rest[0] == '"' ? rest.find('"', 1) : std::string::npos;
   // npos covers a missing opening or closing quote; close == 1 is an empty name "".
   if (close == std::string::npos || close == 1) {
      *why = "extent file name not in quotes";
      return false;
   }
   d->extent_file = rest.substr(1, close - 1);
   const std::string offset = trim(rest.substr(close + 1));
   d->has_offset = !offset.empty();
   // The offset's limit is reduced by the sector count, so offset plus length stays within the
   // same byte bound.
   if (d->has_offset && !parse_u64(offset, INT64_MAX / kSectorSize - d->sectors, &d->extent_offset)) {
      *why = "bad extent offset " + offset;
      return false;
   }
   // Access and type are kept so that descriptor_with_sectors can rebuild the line.
   d->extent_access = access;
   d->extent_type = type;
   return true;
}

// "key = value" with the value's quotes removed; false for other lines.
bool split_key(const std::string &line, std::string *key, std::string *value)
{
   // Splits at the first '=', so a value may itself contain '='.
   const size_t eq = line.find('=');
   if (eq == std::string::npos) {
      return false;
   }
   *key = trim(line.substr(0, eq));
   std::string v = trim(line.substr(eq + 1));
   // Removes one enclosing pair of quotes only; a value that is a lone '"' stays as it is.
   if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
   }
   *value = v;
   return true;
}

std::string first_word(const std::string &line)
{
   const size_t sp = line.find_first_of(" \t");
   return sp == std::string::npos ? line : line.substr(0, sp);
}

} // namespace

// Resets *d, then checks the signature and rejects NUL bytes. It then walks the lines: blanks and
// '#' comments are skipped, and a line whose first word is an access word is the extent, of which
// exactly one is allowed. Every other line must be "key = value"; only ddb.uuid is interpreted and
// the rest are accepted unread.
bool descriptor_parse(const std::string &text, Descriptor *d, std::string *why)
{
   *d = Descriptor{};
   if (text.compare(0, strlen(kSignature), kSignature) != 0) {
      *why = "no \"# Disk DescriptorFile\" first line";
      return false;
   }
   // The lines are later handed on as C strings (sscanf, vmiofHostUuidParse), which would see the
   // text cut short at a NUL.
   if (text.find('\0') != std::string::npos) {
      *why = "a NUL byte in the text";
      return false;
   }
   int extents = 0;
   for (const std::string &raw : split_lines(text)) {
      const std::string line = trim(raw);
      if (line.empty() || line[0] == '#') {
         continue;
      }
      if (is_access_word(first_word(line))) {
         if (++extents > 1) {
            *why = "more than one extent";
            return false;
         }
         if (!parse_extent(line, d, why)) {
            return false;
         }
         continue;
      }
      std::string key;
      std::string value;
      if (!split_key(line, &key, &value)) {
         *why = "bad line \"" + line + "\"";
         return false;
      }
      if (key == "ddb.uuid") {
         if (d->has_uuid) {
            *why = "ddb.uuid given twice";
            return false;
         }
         if (vmiofHostUuidParse(value.c_str(), &d->uuid) != VMIOF_SUCCESS) {
            *why = "bad ddb.uuid \"" + value + "\"";
            return false;
         }
         d->has_uuid = true;
      }
   }
   if (extents == 0) {
      *why = "no extent";
      return false;
   }
   // The whole text is kept so that the rewrites below change one line and leave the rest byte for
   // byte.
   d->text = text;
   return true;
}

// Prints two lowercase hex digits per byte, separated by spaces, with a dash before byte 8. That
// is 47 characters, well within buf.
std::string descriptor_uuid_text(const VMIOF_UUID &uuid)
{
   char buf[64];
   int n = 0;
   for (int i = 0; i < 16; i++) {
      const char *sep = i == 0 ? "" : i == 8 ? "-" : " ";
      n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%s%02x", sep, uuid.bytes[i]);
   }
   return std::string(buf, static_cast<size_t>(n));
}

std::string descriptor_new_text(const std::string &flat_name, uint64_t sectors,
                                const VMIOF_UUID *uuid)
{
   // The CID comes from the first four random bytes, copied in host byte order; the fixed version
   // bits lie in bytes 6 and 8, outside them.
   const VMIOF_UUID cid_source = descriptor_fresh_uuid();
   uint32_t cid;
   memcpy(&cid, cid_source.bytes, sizeof cid);
   // Uses a geometry of 16 heads and 63 sectors, capped at 65535 below. For example, 2097152
   // sectors / 1008 gives 2080 cylinders.
   const uint64_t cylinders = sectors / (16 * 63);
   char buf[1024];
   snprintf(buf, sizeof buf,
            "# Disk DescriptorFile\n"
            "version=1\n"
            "CID=%08" PRIx32 "\n"
            "parentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n"
            "\n"
            "# Extent description\n"
            "RW %" PRIu64 " FLAT \"%s\" 0\n"
            "\n"
            "# The Disk Data Base\n"
            "#DDB\n"
            "\n"
            "ddb.virtualHWVersion = \"4\"\n"
            "ddb.geometry.cylinders = \"%" PRIu64 "\"\n"
            "ddb.geometry.heads = \"16\"\n"
            "ddb.geometry.sectors = \"63\"\n"
            "ddb.adapterType = \"lsilogic\"\n",
            cid, sectors, flat_name.c_str(), cylinders > 65535 ? 65535 : cylinders);
   std::string text = buf;
   // The uuid line goes last, after the other ddb entries, and only when a uuid is given.
   if (uuid != nullptr) {
      text += "ddb.uuid = \"" + descriptor_uuid_text(*uuid) + "\"\n";
   }
   return text;
}

// Replaces the first ddb.uuid line in place. Otherwise it inserts the line after the last "ddb."
// key, or at the end when there is none.
std::string descriptor_with_uuid(const Descriptor &d, const VMIOF_UUID &uuid)
{
   const std::string uuid_line = "ddb.uuid = \"" + descriptor_uuid_text(uuid) + "\"";
   std::vector<std::string> lines = split_lines(d.text);
   size_t last_ddb = lines.size();
   for (size_t i = 0; i < lines.size(); i++) {
      const std::string line = trim(lines[i]);
      std::string key;
      std::string value;
      if (line.empty() || line[0] == '#' || !split_key(line, &key, &value)) {
         continue;
      }
      if (key == "ddb.uuid") {
         lines[i] = uuid_line;
         return join_lines(lines);
      }
      // A prefix test: the key starts with "ddb.".
      if (key.compare(0, 4, "ddb.") == 0) {
         last_ddb = i;
      }
   }
   lines.insert(last_ddb == lines.size() ? lines.end() : lines.begin() + last_ddb + 1, uuid_line);
   return join_lines(lines);
}

// Rewrites the first extent line, the only one parse allows, from the stored fields, changing only
// the sector count. Spacing and anything after the offset are not preserved.
std::string descriptor_with_sectors(const Descriptor &d, uint64_t sectors)
{
   std::vector<std::string> lines = split_lines(d.text);
   for (std::string &raw : lines) {
      const std::string line = trim(raw);
      if (line.empty() || line[0] == '#' || !is_access_word(first_word(line))) {
         continue;
      }
      // The quotes stripped by parse_extent are put back around the file name.
      raw = d.extent_access + " " + std::to_string(sectors) + " " + d.extent_type + " \"" +
            d.extent_file + "\"";
      if (d.has_offset) {
         raw += " " + std::to_string(d.extent_offset);
      }
      break;
   }
   return join_lines(lines);
}

// Writes a sibling file, fsyncs it, then renames it over path, so a reader sees either the old
// text or the new text whole. Returns 0 or an errno value.
int descriptor_store(const std::string &path, const std::string &text)
{
   const std::string tmp = path + ".vmiof-new";
   // Keeps the existing file's permission bits; a new descriptor gets 0600.
   mode_t mode = 0600;
   struct stat st;
   if (stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
   }
   // Removes any stale temporary file so that the O_EXCL open can succeed.
   unlink(tmp.c_str());
   const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
   if (fd < 0) {
      return errno;
   }
   int err = 0;
   size_t done = 0;
   while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         err = errno;
         break;
      }
      done += static_cast<size_t>(n);
   }
   // Needed because the mode passed to open is reduced by the umask.
   if (err == 0 && fchmod(fd, mode) != 0) {
      err = errno;
   }
   if (err == 0 && fsync(fd) != 0) {
      err = errno;
   }
   close(fd);
   if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
      err = errno;
   }
   // On any failure, including rename, the temporary file is removed and path is left untouched.
   if (err != 0) {
      unlink(tmp.c_str());
   }
   return err;
}

VMIOF_UUID descriptor_fresh_uuid()
{
   VMIOF_UUID u = {};
   // A failed or short getrandom falls back to std::random_device.
   if (getrandom(u.bytes, sizeof u.bytes, 0) != static_cast<ssize_t>(sizeof u.bytes)) {
      std::random_device rd;
      for (uint8_t &b : u.bytes) {
         b = static_cast<uint8_t>(rd());
      }
   }
   // Sets the version-4 nibble and the RFC 4122 variant bits, as a random uuid requires.
   u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
   u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
   return u;
}

} // namespace vmiofi
