// The management provider's pieces: its methods, the input arguments, the
// exchange with the daemon and the JSON text of a CG.
#ifndef ZU_PROVIDER_H
#define ZU_PROVIDER_H

#include <stdint.h>
#include <syslog.h>

#include <atomic>
#include <string>

#include "host/cimbroker.h"
#include "include/daemon_cim.h"

// Every provider line goes to syslog at the error priority, with the name of
// the function that logs it.
#define QORIN_LOG(fmt, ...)                                                                    \
   syslog(LOG_ERR, "QorinCIM(%s): " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

// The payload of one call: the text sent after the request, and the room
// for a record that comes after a response.
typedef struct cim_payload {
   const char *payload_in;       // the "payload" argument's text; null when not given
   void *payload_out;            // where a response's payload is read to
   uint64_t payload_in_length;   // the text's length without its NUL
   uint64_t payload_out_length;  // room at payload_out; 0 when no payload is wanted
} cim_payload_t;

// How a method is answered.
enum qorin_method_kind {
   QORIN_REQUEST,  // one request, one response
   QORIN_CG_LIST,  // one request, a CG record per CG, then the final response
   QORIN_CG_INFO,  // one request, the first CG record ends it
   QORIN_FLUSH,    // answered here: nothing to do
   QORIN_TEST,     // answered here: logged only
};

struct qorin_method {
   const char *name;
   uint32_t msg_type;  // zu_cim_msg_type_t; 0 for the methods answered here
   qorin_method_kind kind;
};

// Fills the request (zeroed by the caller, msg_type set) and the payload from
// the input arguments, logging each argument.
void qorin_read_args(const CMPIArgs *in, cim_handshake_msg_t *req, cim_payload_t *payload);

// One request to the daemon; its outcome becomes output arguments.  The
// call ends within qorin_daemon_budget_ms.
void qorin_operation_cg(const qorin_method *method, const CMPIArgs *in, const CMPIArgs *out);

// Milliseconds one call gives the daemon in all: ZU_CIM_ANSWER_BUDGET_S
// (include/daemon_cim.h); tests shorten it (dorvel_ProviderSetAnswerBudget).
extern std::atomic<uint32_t> qorin_daemon_budget_ms;

// The JSON text of one CG record: one object on one line.
void zu_convert_cg_info_to_json(const cim_cg_info_t *info, std::string *json);

#endif
