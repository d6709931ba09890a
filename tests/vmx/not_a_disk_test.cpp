// A file vmx cannot take as a disk: vmx says why, in the stand-in's words,
// both when it brings the VM's disks up and for a command on such a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

const std::string kFormatHint =
   "; a disk is a descriptor naming one flat data file, as `qemu-img create -f vmdk -o "
   "subformat=monolithicFlat` makes it";

class VmxNotADisk : public VmxTest {
protected:
   struct Case {
      std::string name;
      // Makes root/<name>.vmdk, from a good disk's descriptor text.
      void (*make)(const std::string &path, const std::string &good);
      std::string why;  // after "<path> is not a disk "; {R} is the root
   };

   static std::vector<Case> cases()
   {
      return {
         {"no_first_line",
          [](const std::string &path, const std::string &good) {
             write_file(path, "# Disk Descriptor\n" + good.substr(good.find('\n') + 1));
          },
          "(status 3): no \"# Disk DescriptorFile\" first line" + kFormatHint},
         {"binary_image",  // what qemu-img makes without subformat=monolithicFlat
          [](const std::string &path, const std::string &) {
             write_file(path, std::string("KDMV\x01\0\0\0\x03\0\0\0", 12) + std::string(500, '\0'));
          },
          "(status 3): no \"# Disk DescriptorFile\" first line" + kFormatHint},
         {"data_file_missing",
          [](const std::string &path, const std::string &good) {
             std::string text = good;
             text.replace(text.find("good-flat.vmdk"), 14, "gone-flat.vmdk");
             write_file(path, text);
          },
          "(status 2): cannot open its data file {R}/gone-flat.vmdk: No such file or directory"},
         {"extent_not_flat",
          [](const std::string &path, const std::string &good) {
             std::string text = good;
             text.replace(text.find(" FLAT "), 6, " SPARSE ");
             write_file(path, text);
          },
          "(status 3): extent type SPARSE is not a flat extent" + kFormatHint},
         {"a_folder",
          [](const std::string &path, const std::string &) { mkdir(path.c_str(), 0700); },
          "(status 3): not a regular file" + kFormatHint},
      };
   }

   std::string expand(const std::string &text) const
   {
      std::string out = text;
      const size_t at = out.find("{R}");
      return at == std::string::npos ? out : out.replace(at, 3, root_.path());
   }
};

TEST_F(VmxNotADisk, BringingTheVmUpSaysWhyAFileIsNoDisk)
{
   const DiskFiles good = make_disk("good", 1 << 20);
   for (const Case &c : cases()) {
      SCOPED_TRACE(c.name);
      const std::string path = root_.path() + "/" + c.name + ".vmdk";
      c.make(path, read_file(good.descriptor));
      auto vmx = run({path});
      EXPECT_EQ(vmx->wait_exit(), 1);
      EXPECT_EQ(vmx->err(), "vmx: " + path + ": " + path + " is not a disk " + expand(c.why) + "\n");
      EXPECT_EQ(vmx->out(), "");
   }
}

TEST_F(VmxNotADisk, CommandsOnAFileThatIsNoDiskSayWhy)
{
   const DiskFiles good = make_disk("good", 1 << 20);
   auto vmx = session({});
   for (const Case &c : cases()) {
      SCOPED_TRACE(c.name);
      const std::string path = root_.path() + "/" + c.name + ".vmdk";
      c.make(path, read_file(good.descriptor));
      EXPECT_EQ(vmx->ask("open " + path), "error: " + path + " is not a disk " + expand(c.why));
      EXPECT_EQ(vmx->ask("checksum " + path), "error: cannot open " + path + " " + expand(c.why));
   }
   // A good disk after them gives no reason of theirs.
   EXPECT_EQ(vmx->ask("open " + good.descriptor), "ok");
   quit(*vmx);
}

} // namespace
} // namespace zutest
