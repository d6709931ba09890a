/*
 * Builds and tears down one run's processes under a temporary root. The steps must go in order:
 * make_root, make_disks, use_tls if wanted, start_gateway, start_daemon, add_cg, start_vm. Each
 * step uses what an earlier one made: the gateway's port goes into the CG text, and vmx gets the
 * disks' descriptors. Every child gets ZU_ROOT set to the root, and readiness is judged by waiting
 * for a known output line. Destruction releases the children and deletes leftover segments, and it
 * also removes the root unless the root is kept.
 */
#include "host/demo/system.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/demo/segments.h"
#include "include/daemon_cim.h"

namespace zudemo {

using namespace std::chrono_literals;

bool starts_with(const std::string &s, const std::string &prefix)
{
   // compare clamps a count that runs past the string's end, so a prefix longer than s simply
   // fails to match.
   return s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string &s, const std::string &part)
{
   return s.find(part) != std::string::npos;
}

System::System(std::string bin_dir, bool keep_root) : bin_(std::move(bin_dir)), keep_(keep_root) {}

System::~System()
{
   // A kept root keeps its files and logs; only the processes and the segments go.
   if (keep_) {
      stop_children();
   } else {
      remove_root();
   }
}

void System::stop_children()
{
   // The children are released in this order: vmx, then the daemon, then the gateway.
   vmx_.reset();
   daemon_.reset();
   gateway_.reset();
   if (!root_.empty()) {
      // Segments are looked up only after the children are released, since a segment still
      // attached is not deleted.
      remove_left_segments(root_);
   }
}

uint64_t System::root_bytes() const
{
   uint64_t bytes = 0;
   std::error_code ec;
   // An error ends the walk quietly, leaving the bytes counted so far.
   for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (lstat(it->path().c_str(), &st) == 0) {
         // st_blocks counts allocated 512-byte units, so a sparse disk counts only what it holds;
         // lstat does not follow symlinks.
         bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      }
   }
   return bytes;
}

void System::remove_root()
{
   stop_children();
   if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      // Clearing the root makes a later call, such as the destructor's, skip the removal.
      root_.clear();
   }
}

std::string temp_folder()
{
   const char *dir = getenv("TMPDIR");
   std::string folder = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
   // Trailing slashes are trimmed but a lone "/" is kept, so the folder joins the template with a
   // single separator.
   while (folder.size() > 1 && folder.back() == '/') {
      folder.pop_back();
   }
   return folder;
}

std::string System::make_root()
{
   std::string folder = temp_folder();
   std::error_code abs_ec;
   if (const std::filesystem::path abs = std::filesystem::absolute(folder, abs_ec); !abs_ec) {
      folder = abs.string();  // the programs run in other folders
   }
   std::string tmpl = folder + "/zu-demo.XXXXXX";
   // The daemon's sockets are made under the root, in a path of at most
   // sizeof sun_path - 1 bytes.
   const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1 - strlen(ZU_CIM_SOCK_PATH);
   if (tmpl.size() > longest) {
      return "cannot make a root folder in " + folder + " (TMPDIR): the daemon's sockets "
             "under it need a root path of at most " + std::to_string(longest) +
             " characters; set TMPDIR to a shorter path (at most " +
             std::to_string(longest - (tmpl.size() - folder.size())) + " characters)";
   }
   // vmx's command lines quote a disk's path, and the configuration text
   // gives it a line: neither can carry these.
   if (folder.find_first_of("\"\n") != std::string::npos) {
      return "cannot make a root folder in " + folder + " (TMPDIR): its path holds " +
             (folder.find('"') != std::string::npos ? "a double quote" : "a line break") +
             ", which the disks' paths cannot carry to vmx; set TMPDIR to another folder";
   }
   // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only permissions.
   if (mkdtemp(tmpl.data()) == nullptr) {
      return "cannot make a root folder in " + folder + ": " + strerror(errno);
   }
   root_ = tmpl;
   // These are the subfolders later steps write into: /vm holds the disks, /replica the gateway's
   // copies, /etc the keys file and /scratch/log vmx's log.
   for (const char *dir : {"/var/run", "/etc", "/tmp", "/scratch/log", "/vm", "/replica"}) {
      std::error_code ec;
      std::filesystem::create_directories(root_ + dir, ec);
      if (ec) {
         return "cannot make " + root_ + dir + ": " + ec.message();
      }
   }
   return "";
}

std::string System::make_disks(unsigned count, uint64_t size, uint64_t prefill)
{
   for (unsigned n = 0; n < count; n++) {
      DemoDisk d;
      // The first disk that fails stops the loop; disks made before it stay in disks_.
      if (std::string err = make_disk(path("/vm"), n, size, prefill, &d); !err.empty()) {
         return err;
      }
      disks_.push_back(d);
   }
   return "";
}

std::string System::use_tls()
{
   return make_demo_certs(root_, &tls_);
}

std::string System::start_gateway()
{
   // Port 0 lets the system pick a free port, which is read back from the gateway's listening
   // line.
   std::vector<std::string> args = {"--listen",      "127.0.0.1:0", "--replica-dir",
                                    path("/replica"), "--ack-log",   ack_log_path()};
   // The TLS options come from use_tls, so use_tls must run before this for a TLS run.
   args.insert(args.end(), tls_.gateway_args.begin(), tls_.gateway_args.end());
   gateway_ = std::make_unique<Child>("zu-gateway", bin_ + "/zu-gateway", args,
                                      path("/zu-gateway.err"), env(), gateway_log_path());
   const std::string prefix = "zu-gateway: listening on ";
   const std::string line = gateway_->wait_line(
      [&](const std::string &l) { return starts_with(l, prefix); }, 10s);
   const size_t colon = line.rfind(':');
   if (line.empty() || colon == std::string::npos) {
      return "zu-gateway did not start listening (see " + path("/zu-gateway.err") + ")";
   }
   port_ = static_cast<unsigned>(atoi(line.c_str() + colon + 1));
   return "";
}

std::string System::start_daemon()
{
   daemon_ = std::make_unique<Child>("iofilterd", bin_ + "/iofilterd", std::vector<std::string>{},
                                     path("/iofilterd.err"), env());
   bool ready = false;
   // Success is read from the found flag rather than the returned line, so a wait that ends
   // without the line counts as not ready.
   daemon_->wait_line([](const std::string &l) { return l == "iofilterd: ready"; }, 20s, 0,
                      nullptr, &ready);
   return ready ? "" : "iofilterd did not get ready (see " + path("/iofilterd.err") + ")";
}

std::string System::add_cg()
{
   // IDs already set are kept, so an earlier start_vm and this CG share the same VM UUID.
   for (std::string *id : {&vm_.vm_uuid, &vm_.cg_uuid, &vm_.local_cg_uuid}) {
      if (id->empty()) {
         *id = fresh_uuid();
      }
   }
   vm_.vmx_path = path("/vm/vm.vmx");
   const std::string conf = path("/cg.conf");
   // FEATURE_SUPPORT bit 4: the link to the gateway over TLS.
   std::ofstream(conf) << cg_text(vm_, disks_, "127.0.0.1", port_, tls() ? 4 : 0);
   Child cim("cim-invoke", bin_ + "/cim-invoke",
             {"add_cg", "payload=@" + conf, "vm_instance_uuid=" + vm_.vm_uuid,
              "cgid=" + vm_.cg_uuid, "vm_name=zu-demo"},
             path("/cim-invoke.err"), env());
   // Any exit code other than 0 fails the step, and the code is put in the message.
   const int rc = cim.wait_exit(30s);
   return rc == 0 ? ""
                  : "cim-invoke add_cg failed (exit " + std::to_string(rc) + ", see " +
                       path("/cim-invoke.err") + ")";
}

std::string System::start_vm(const std::string &record, const std::vector<std::string> &extra)
{
   if (vm_.vm_uuid.empty()) {
      vm_.vm_uuid = fresh_uuid();
   }
   std::vector<std::string> args = {"--vm-uuid", vm_.vm_uuid, "--commands", "-", "--record",
                                    record.empty() ? record_path() : record};
   args.insert(args.end(), extra.begin(), extra.end());
   // The disk descriptors go last, after the record option and the extra options.
   for (const DemoDisk &d : disks_) {
      args.push_back(d.descriptor);
   }
   vmx_ = std::make_unique<Child>("vmx", bin_ + "/vmx", args, path("/vmx.err"), env());
   bool ready = false;
   vmx_->wait_line([](const std::string &l) { return l == "vmx: ready"; }, 60s, 0, nullptr,
                   &ready);
   return ready ? "" : "vmx did not get ready (see " + path("/vmx.err") + ")";
}

std::string System::vm_command(const std::string &command, std::chrono::seconds timeout,
                               std::string *answer)
{
   std::string got;
   if (!vmx_) {
      return "vmx is not running";
   }
   // Only lines after this point are searched, so an answer to an earlier command is not taken for
   // this one.
   const size_t from = vmx_->line_count();
   if (!vmx_->send(command)) {
      return "vmx does not take commands any more";
   }
   bool found = false;
   got = vmx_->wait_line(
      [](const std::string &l) {
         return l == "ok" || starts_with(l, "ok ") || starts_with(l, "error: ");
      },
      timeout, from, nullptr, &found);
   if (answer != nullptr) {
      *answer = got;
   }
   if (!found) {
      return "vmx did not answer \"" + command + "\"";
   }
   // An "error: " answer comes back prefixed with vmx and the command it answered.
   return starts_with(got, "ok") ? "" : "vmx: " + command + ": " + got;
}

void System::interrupt_vm()
{
   // vmx is signalled only once; the flag also tells stop_vm not to send quit to a vmx that is
   // already stopping.
   if (vmx_ && !vm_interrupted_) {
      vmx_->signal(SIGTERM);
      vm_interrupted_ = true;
   }
}

std::string System::stop_vm()
{
   if (!vmx_) {
      return "";
   }
   // Quit is skipped after an interrupt. The exit is waited for either way, and a failed quit's
   // message takes precedence over the exit code.
   std::string err = vm_interrupted_ ? "" : vm_command("quit", 60s);
   const int rc = vmx_->wait_exit(60s);
   vm_interrupted_ = false;
   if (err.empty() && rc != 0) {
      err = "vmx exited with " + std::to_string(rc) + " (see " + path("/vmx.err") + ")";
   }
   vmx_.reset();
   return err;
}

std::string System::stop_daemon()
{
   if (!daemon_) {
      return "";
   }
   daemon_->signal(SIGTERM);
   const int rc = daemon_->wait_exit(30s);
   daemon_.reset();
   return rc == 0 ? ""
                  : "iofilterd exited with " + std::to_string(rc) + " (see " +
                       path("/iofilterd.err") + ")";
}

std::string System::stop_gateway()
{
   if (!gateway_) {
      return "";
   }
   gateway_->signal(SIGTERM);
   const int rc = gateway_->wait_exit(30s);
   // gateway_ is not reset here, so gateway() still returns the exited Child until stop_children
   // runs.
   return rc == 0 ? "" : "zu-gateway exited with " + std::to_string(rc);
}

} // namespace zudemo
