// The whole system started for one run under a fresh temporary root: the
// VM's disks, the gateway peer, the daemon under iofilterd, a CG of the disks
// created with cim-invoke, and the VM process vmx taking commands.  Whatever
// still runs is killed when the System goes, every segment left behind is
// deleted, and the root is removed (unless kept, or removed before).  Used by
// zu-demo and the benchmark.
#ifndef ZU_DEMO_SYSTEM_H
#define ZU_DEMO_SYSTEM_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/demo/cg_text.h"
#include "host/demo/child.h"
#include "host/demo/disks.h"
#include "host/demo/tls_setup.h"

namespace zudemo {

// The folder temporary files go in: TMPDIR, as programs take it by
// convention, or /tmp when it is unset or empty.
std::string temp_folder();

class System {
public:
   // bin_dir holds the programs.  Each step returns "" or what failed.
   System(std::string bin_dir, bool keep_root);
   ~System();
   System(const System &) = delete;
   System &operator=(const System &) = delete;

   // A fresh folder zu-demo.XXXXXX in temp_folder().
   std::string make_root();
   // The root stays when the System goes (a run whose logs tell what failed).
   void keep_root() { keep_ = true; }
   bool root_kept() const { return keep_; }
   // Bytes the root takes on its file system (sparse disks count what they
   // hold).
   uint64_t root_bytes() const;
   // Kills whatever still runs, deletes the segments left behind and removes
   // the root now, kept or not.
   void remove_root();
   std::string make_disks(unsigned count, uint64_t size, uint64_t prefill);
   // The run over TLS: certificates under the root, the gateway started
   // with its own, the CG with FEATURE_SUPPORT 4 (host/demo/tls_setup.h).
   std::string use_tls();
   bool tls() const { return !tls_.gateway_args.empty(); }
   const DemoTls &tls_setup() const { return tls_; }
   // zu-gateway on 127.0.0.1, an ephemeral port, writing its ack log; its
   // output is kept in gateway_log_path().
   std::string start_gateway();
   std::string start_daemon();
   // The CG of every disk, replicating to the gateway.
   std::string add_cg();
   // vmx taking commands on its standard input, recording its writes (in
   // record_path() unless told), with every disk; `extra` options go first.
   std::string start_vm(const std::string &record = "", const std::vector<std::string> &extra = {});
   // A vmx command and its answer: "" when it answered "ok...", else the
   // answer or what went wrong.  *answer receives the answer.
   std::string vm_command(const std::string &command, std::chrono::seconds timeout,
                          std::string *answer = nullptr);
   // Stops the guest at once: vmx's workloads stop issuing (SIGTERM), and
   // vmx then stops as after quit, without a command.
   void interrupt_vm();
   // Stops vmx (quit, unless interrupted), iofilterd (SIGTERM) and zu-gateway
   // (SIGTERM), each that runs, in that order: "" or what did not stop
   // cleanly.
   std::string stop_vm();
   std::string stop_daemon();
   std::string stop_gateway();

   std::string path(const std::string &rel) const { return root_ + rel; }
   const std::string &root() const { return root_; }
   std::vector<DemoDisk> &disks() { return disks_; }
   const DemoVm &vm() const { return vm_; }
   unsigned gateway_port() const { return port_; }
   Child *gateway() { return gateway_.get(); }
   Child *vmx() { return vmx_.get(); }
   std::string record_path() const { return path("/writes.log"); }
   std::string ack_log_path() const { return path("/acks.log"); }
   std::string gateway_log_path() const { return path("/zu-gateway.log"); }
   std::string vmx_log_path() const { return path("/scratch/log/vmx.log"); }
   std::string replica_path(const DemoDisk &d) const { return path("/replica/" + d.unit_uuid + ".img"); }

private:
   std::vector<std::string> env() const { return {"ZU_ROOT=" + root_}; }
   // Kills whatever still runs and deletes the segments left behind.
   void stop_children();

   const std::string bin_;
   bool keep_;
   std::string root_;
   std::vector<DemoDisk> disks_;
   DemoVm vm_;
   unsigned port_ = 0;
   DemoTls tls_;
   std::unique_ptr<Child> gateway_, daemon_, vmx_;
   bool vm_interrupted_ = false;
};

bool starts_with(const std::string &s, const std::string &prefix);
bool contains(const std::string &s, const std::string &part);

} // namespace zudemo

#endif
