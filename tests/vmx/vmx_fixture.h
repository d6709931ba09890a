// What vmx's tests share: a fresh root, disks made as descriptor and flat
// file, the vmx program started under the root, and the bytes vmx writes.
#ifndef ZU_TESTS_VMX_FIXTURE_H
#define ZU_TESTS_VMX_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/vmx/pattern.h"
#include "tests/support/files.h"
#include "tests/support/temp_root.h"
#include "tests/support/vmx_process.h"

namespace zutest {

inline const std::string kVmUuid = "564d1c2a-0f4b-7e31-9a55-2bd3c8e07f11";
inline const std::string kOpLogFilter = std::string(ZU_BUILD_DIR) + "/bin/libvmx_op_log_filter.so";

// A ready vmx takes a moment to load and open; commands answer quickly.
constexpr int kReadyMs = 10000;

// The sha256 of bytes, as 64 lower-case hex digits.
inline std::string sha256_hex(const std::string &bytes)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
   std::string hex;
   for (unsigned int i = 0; i < len; i++) {
      static const char digits[] = "0123456789abcdef";
      hex.push_back(digits[md[i] >> 4]);
      hex.push_back(digits[md[i] & 15]);
   }
   return hex;
}

// The bytes seed puts at offset ... offset+length-1.
inline std::string pattern(uint64_t seed, uint64_t offset, size_t length)
{
   std::string bytes(length, '\0');
   vmx::pattern_fill(seed, offset, reinterpret_cast<uint8_t *>(bytes.data()), length);
   return bytes;
}

class VmxTest : public ::testing::Test {
protected:
   struct DiskFiles {
      std::string descriptor;
      std::string flat;
      uint64_t start = 0;  // bytes of the flat file before the disk's data
   };

   // A disk of capacity bytes in the usual descriptor format (no ddb.uuid,
   // as common tools make them), its data start_sectors into the flat file,
   // which holds 0x5a bytes before it.
   DiskFiles make_disk(const std::string &name, uint64_t capacity, uint64_t start_sectors = 0)
   {
      DiskFiles d;
      d.descriptor = root_.path() + "/" + name + ".vmdk";
      d.flat = root_.path() + "/" + name + "-flat.vmdk";
      d.start = start_sectors * 512;
      std::ostringstream text;
      text << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           << "createType=\"monolithicFlat\"\n\n# Extent description\n"
           << "RW " << capacity / 512 << " FLAT \"" << name << "-flat.vmdk\" " << start_sectors
           << "\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n"
           << "ddb.iofilters = \"dorvel\"\n";
      write_file(d.descriptor, text.str());
      write_file(d.flat, std::string(d.start, '\x5a'));
      EXPECT_EQ(truncate(d.flat.c_str(), static_cast<off_t>(d.start + capacity)), 0);
      return d;
   }

   // The disk's data as the flat file holds it.
   std::string data(const DiskFiles &d) const { return read_file(d.flat).substr(d.start); }

   // vmx with --vm-uuid and args, under the root.
   std::unique_ptr<VmxProcess> run(const std::vector<std::string> &args,
                                   const std::vector<std::string> &env = {})
   {
      std::vector<std::string> all = {"--vm-uuid", kVmUuid};
      all.insert(all.end(), args.begin(), args.end());
      return std::make_unique<VmxProcess>(ZU_BUILD_DIR, root_.path(), all, env);
   }

   // vmx reading commands from standard input, once it is ready.
   std::unique_ptr<VmxProcess> session(const std::vector<std::string> &disks,
                                       const std::vector<std::string> &extra = {},
                                       const std::vector<std::string> &env = {})
   {
      std::vector<std::string> args = extra;
      args.insert(args.end(), {"--commands", "-"});
      args.insert(args.end(), disks.begin(), disks.end());
      auto vmx = run(args, env);
      std::string line;
      EXPECT_TRUE(vmx->next_line(&line, kReadyMs)) << vmx->err();
      EXPECT_EQ(line, "vmx: ready") << vmx->err();
      return vmx;
   }

   // Ends a session with quit and checks that vmx exits 0.
   void quit(VmxProcess &vmx)
   {
      EXPECT_EQ(vmx.ask("quit"), "ok");
      EXPECT_EQ(vmx.wait_exit(), 0) << vmx.err();
   }

   std::string log() const { return read_file(root_.path() + "/scratch/log/vmx.log"); }

   // The operations the op-log filter saw, in order ("open flags=0 ...").
   std::vector<std::string> ops() const
   {
      std::vector<std::string> out;
      std::istringstream in(log());
      const std::string tag = "op_log: ";
      for (std::string line; std::getline(in, line);) {
         // After the host's time stamp.
         const size_t at = line.find(tag);
         if (at != std::string::npos) {
            out.push_back(line.substr(at + tag.size()));
         }
      }
      return out;
   }

   // Just the operations' names.
   std::vector<std::string> op_names() const
   {
      std::vector<std::string> names;
      for (const std::string &op : ops()) {
         names.push_back(op.substr(0, op.find(' ')));
      }
      return names;
   }

   TempRoot root_;
};

} // namespace zutest

#endif
