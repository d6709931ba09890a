// A management client for tests: speaks to the daemon's management socket the
// way the provider does, with every wait bounded.
#ifndef ZU_TEST_CIM_CLIENT_H
#define ZU_TEST_CIM_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "include/daemon_cim.h"

namespace zutest {

// A request record with its texts set (zero-padded) and payload_length 0.
cim_handshake_msg_t cim_request(uint32_t type, const std::string &vm_uuid = "",
                                const std::string &cgid = "", const std::string &vm_name = "");

// The response record the daemon is expected to send: code, message
// zero-padded, payload_length 0.
cim_resp_msg_t cim_response(uint32_t code, const std::string &message);

// Connects to the AF_UNIX stream socket at path; the descriptor, or -1.
int cim_connect(const std::string &path);

// Writes all of bytes; false when the socket refused them.
bool send_bytes(int fd, const void *bytes, size_t len);

// Reads until the peer closes its end (or shuts down writing), at most
// timeout_ms in all.  *closed (may be null) tells whether the end of stream
// was seen within the time.
std::string read_until_eof(int fd, int timeout_ms, bool *closed = nullptr);

struct CimAnswer {
   bool connected = false;  // the connect and the writes succeeded
   bool closed = false;     // the daemon closed its end within the time
   std::string raw;         // every byte the daemon sent
   // The raw bytes cut into responses and CG records: true when they parse
   // as {CIM_CG_INFO, record}* then one final response, nothing more.
   bool well_formed = false;
   std::vector<cim_cg_info_t> infos;
   cim_resp_msg_t final_resp{};
   std::string message() const { return final_resp.message; }
};

// One whole exchange: connect, HELLO_CIM, the record, the payload (as given:
// its length is not set into the record), read until the daemon closes its
// end, close.
CimAnswer cim_call(const std::string &path, const cim_handshake_msg_t &req,
                   const std::string &payload = "", int timeout_ms = 10000);

// The same with the payload length set from the payload.
CimAnswer cim_call_with_payload(const std::string &path, cim_handshake_msg_t req,
                                const std::string &payload, int timeout_ms = 10000);

} // namespace zutest

#endif
