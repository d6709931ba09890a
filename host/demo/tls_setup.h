// The certificates of a demo run over TLS, made under its root: a CA, the
// host's certificate and key where the daemon reads them (the CA as its CA
// store), and the gateway's certificate for 127.0.0.1 with its key.
#ifndef ZU_DEMO_TLS_SETUP_H
#define ZU_DEMO_TLS_SETUP_H

#include <string>
#include <vector>

namespace zudemo {

// What a run over TLS is started with.
struct DemoTls {
   std::vector<std::string> gateway_args;  // --tls-cert FILE --tls-key FILE
   std::string summary;                    // what the summary says of the link
};

// Makes the certificates under root: "" or what failed.
std::string make_demo_certs(const std::string &root, DemoTls *tls);

} // namespace zudemo

#endif
