#include "host/demo/tls_setup.h"

#include <filesystem>
#include <tuple>

#include "host/certs/certs.h"

namespace zudemo {

std::string make_demo_certs(const std::string &root, DemoTls *tls)
{
   using zucerts::Identity;
   const Identity ca = Identity::make_ca("zu-demo CA");
   const Identity host = Identity::make_leaf("zu-demo host", ca);
   const Identity gateway = Identity::make_leaf("zu-demo gateway", ca, {"127.0.0.1"});
   if (!ca.ok() || !host.ok() || !gateway.ok()) {
      return "cannot make the certificates";
   }
   std::error_code ec;
   for (const char *dir : {"/etc/vmware/ssl", "/gateway"}) {
      std::filesystem::create_directories(root + dir, ec);
      if (ec) {
         return "cannot make " + root + dir + ": " + ec.message();
      }
   }
   const std::string gw_cert = root + "/gateway/gateway.crt";
   const std::string gw_key = root + "/gateway/gateway.key";
   // Keys are for their owner's eyes only: the daemon refuses one that
   // others can read.
   for (const auto &[path, text, mode] : {
           std::tuple{root + "/etc/vmware/ssl/rui.crt", host.cert_pem(), 0644},
           std::tuple{root + "/etc/vmware/ssl/rui.key", host.key_pem(), 0600},
           std::tuple{root + "/etc/vmware/ssl/castore.pem", ca.cert_pem(), 0644},
           std::tuple{gw_cert, gateway.cert_pem(), 0644},
           std::tuple{gw_key, gateway.key_pem(), 0600},
        }) {
      // Keys are written with mode 0600 and certificates with 0644; the first file that fails to
      // write ends the call with its error.
      if (std::string err = zucerts::write_file(path, text, static_cast<mode_t>(mode)); !err.empty()) {
         return err;
      }
   }
   tls->gateway_args = {"--tls-cert", gw_cert, "--tls-key", gw_key};
   tls->summary = "TLS 1.2, AES256-GCM-SHA384, gateway certificate checked";
   return "";
}

} // namespace zudemo
