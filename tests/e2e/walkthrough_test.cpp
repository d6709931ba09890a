// The README's walk-through: scripts/walkthrough.sh holds every command of it
// in the same order, and run as it stands it takes disks made with qemu-img
// to a CG whose replicas equal them, then cleans up after itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cim_invoke_run.h"
#include "tests/support/files.h"
#include "tests/support/host_process.h"
#include "tests/support/iofilterd_process.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

const std::string kScript = std::string(ZU_SOURCE_DIR) + "/scripts/walkthrough.sh";

std::string trim(const std::string &s)
{
   const size_t b = s.find_first_not_of(" \t");
   const size_t e = s.find_last_not_of(" \t\r");
   return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::string> lines_of_file(const std::string &path)
{
   std::vector<std::string> lines;
   std::ifstream in(path);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

// The command lines of the README's walk-through ("Your own CG, step by
// step" in "Managing replication"): those of its ```sh blocks, without blank
// and comment lines.  The examples further on are not part of it.
std::vector<std::string> readme_commands()
{
   std::vector<std::string> out;
   bool in_section = false;
   bool in_block = false;
   for (const std::string &line : lines_of_file(std::string(ZU_SOURCE_DIR) + "/README.md")) {
      if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
         in_section = line == "### Your own CG, step by step";
         continue;
      }
      if (!in_section) {
         continue;
      }
      if (line.rfind("```", 0) == 0) {
         in_block = !in_block && line == "```sh";
         continue;
      }
      const std::string t = trim(line);
      if (in_block && !t.empty() && t[0] != '#') {
         out.push_back(t);
      }
   }
   return out;
}

// A program of that name on PATH.
bool on_path(const std::string &name)
{
   const char *path = getenv("PATH");
   std::istringstream dirs(path != nullptr ? path : "");
   for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
         return true;
      }
   }
   return false;
}

std::set<std::string> entries(const std::string &dir)
{
   std::set<std::string> out;
   for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
      out.insert(e.path().string());
   }
   return out;
}

TEST(Walkthrough, ScriptHoldsEveryCommandOfTheReadmeInItsOrder)
{
   const std::vector<std::string> readme = readme_commands();
   ASSERT_GT(readme.size(), 40u) << "the README's walk-through was not found";
   std::vector<std::string> script;
   for (const std::string &line : lines_of_file(kScript)) {
      script.push_back(trim(line));
   }
   size_t at = 0;
   for (const std::string &command : readme) {
      size_t found = at;
      while (found < script.size() && script[found] != command) {
         found++;
      }
      ASSERT_LT(found, script.size())
         << "the README's command\n  " << command << "\nis not in " << kScript
         << " after its line " << at;
      at = found + 1;
   }
}

TEST(Walkthrough, ScriptTakesQemuImgDisksToEqualReplicasAndCleansUp)
{
   if (!on_path("qemu-img")) {
      GTEST_SKIP() << "no qemu-img on PATH (scripts/install-deps.sh installs qemu-utils)";
   }
   TempRoot tmp;  // the script's root goes under it, as under /tmp for a person
   const std::set<std::string> before = entries(tmp.path());
   HostProcess run("/bin/bash", {kScript},
                   {"ZU_BIN=" + std::string(ZU_BUILD_DIR) + "/bin", "TMPDIR=" + tmp.path()});
   int status = run.wait_exit(100000);
   if (status == -1) {
      run.signal(SIGTERM);  // the script stops what it started
      status = run.wait_exit(20000);
   }
   ASSERT_EQ(exit_code(status), 0) << run.out() << run.err();
   const std::string out = run.out();
   EXPECT_NE(out.find("ok workloads=2 writes=600 bytes="), std::string::npos) << out;
   EXPECT_NE(out.find(" failed=0\n"), std::string::npos) << out;
   // get_cg_list, then get_cg_info: the same running CG.
   const std::regex cg_line("([0-9a-f-]{36}): \\{\"cgid\":\"\\1\", \"cg_repl_state\":.*"
                            "\"num_rus\":2, \"ru_list\":\\[.*\\]\\}");
   std::vector<std::string> cg_lines;
   std::istringstream lines(out);
   for (std::string line; std::getline(lines, line);) {
      if (std::regex_match(line, cg_line)) {
         cg_lines.push_back(line.substr(0, 36));
      }
   }
   ASSERT_EQ(cg_lines.size(), 2u) << out;
   EXPECT_EQ(cg_lines[0], cg_lines[1]);
   EXPECT_NE(out.find("\nboth replicas equal their disks\n"), std::string::npos) << out;
   // cim-invoke may say that it waits for del_cg's answer (the daemon sees
   // the VM's disks go a little later on a busy machine); nothing else.
   EXPECT_EQ(without_wait_note(run.err()), "");
   EXPECT_EQ(entries(tmp.path()), before) << "the script left its root behind";
}

} // namespace
} // namespace zutest
