// The management provider's entry and its method table.  The broker calls
// the entry once for the table; each invocation then stands alone: the
// provider keeps nothing between calls but the broker handle.
#include <cstring>

#include "host/cimbroker.h"
#include "provider/provider.h"

namespace {

// Compared in this order.
const qorin_method kMethods[] = {
   {"add_cg", CIM_ADD_CG, QORIN_REQUEST},
   {"del_cg", CIM_DEL_CG, QORIN_REQUEST},
   {"start_cg", CIM_START_CG, QORIN_REQUEST},
   {"stop_cg", CIM_STOP_CG, QORIN_REQUEST},
   {"flush_cg", 0, QORIN_FLUSH},
   {"pause_cg", CIM_PAUSE_CG, QORIN_REQUEST},
   {"resume_cg", CIM_RESUME_CG, QORIN_REQUEST},
   {"add_ru", CIM_ADD_RU, QORIN_REQUEST},
   {"del_ru", CIM_DEL_RU, QORIN_REQUEST},
   {"get_cg_list", CIM_GET_CG_LIST, QORIN_CG_LIST},
   {"grow_ru", CIM_GROW_RU, QORIN_REQUEST},
   {"test_provider", 0, QORIN_TEST},
   {"get_version", CIM_GET_VERSION, QORIN_REQUEST},
   {"change_gw_ip", CIM_CHANGE_GW_IP, QORIN_REQUEST},
   {"check_shm_stats", CIM_SHM_STATS_START, QORIN_REQUEST},
   {"get_cg_info", CIM_GET_CG_INFO, QORIN_CG_INFO},
};

const qorin_method *find_method(const char *name)
{
   for (const qorin_method &m : kMethods) {
      if (strcmp(name, m.name) == 0) {
         return &m;
      }
   }
   return nullptr;
}

CMPIStatus status(CMPIrc rc)
{
   CMPIStatus st;
   st.rc = rc;
   st.msg = nullptr;
   return st;
}

} // namespace

extern "C" {

CMPIStatus DorvelProviderMethodCleanup(CMPIMethodMI *mi, const CMPIContext *context,
                                       CMPIBoolean terminating)
{
   (void)mi;
   (void)context;
   return status(terminating != 0 ? CMPI_RC_OK : CMPI_RC_NEVER_UNLOAD);
}

CMPIStatus DorvelProviderInvokeMethod(CMPIMethodMI *mi, const CMPIContext *context,
                                      const CMPIResult *result, const CMPIObjectPath *path,
                                      const char *method_name, const CMPIArgs *in, CMPIArgs *out)
{
   (void)mi;
   (void)context;
   (void)path;
   const char *name = method_name != nullptr ? method_name : "";
   QORIN_LOG("Received CIM cmd %s from client", name);
   CMPIrc rc = CMPI_RC_OK;
   const qorin_method *method = find_method(name);
   try {
      if (method == nullptr) {
         rc = CMPI_RC_ERR_METHOD_NOT_FOUND;
      } else if (method->kind == QORIN_TEST) {
         QORIN_LOG("Test purpose only, no action");
      } else if (method->kind != QORIN_FLUSH) {
         qorin_operation_cg(method, in, out);
      }
   } catch (...) {
      // Nothing may unwind into the broker (the only throw is running out of
      // memory).
      QORIN_LOG("out of memory while serving %s", name);
      rc = CMPI_RC_ERR_FAILED;
   }
   CMPIValue zero;
   memset(&zero, 0, sizeof zero);
   zero.uint32 = 0;
   result->ft->returnData(result, &zero, CMPI_uint32);
   result->ft->returnDone(result);
   return status(rc);
}

} // extern "C"

namespace {

// The broker's handle, kept for the library's lifetime.
const CMPIBroker *dorvelProviderbroker;

CMPIMethodMIFT methMIFT__ = {
   200,
   200,
   "methodDorvelProvider",
   DorvelProviderMethodCleanup,
   DorvelProviderInvokeMethod,
};

CMPIMethodMI method_mi = {nullptr, &methMIFT__};

} // namespace

// For tests, and the host programs that run them (cim-invoke
// --answer-budget-ms): the milliseconds each later call gives the daemon.
extern "C" __attribute__((visibility("default"))) void
dorvel_ProviderSetAnswerBudget(uint32_t ms)
{
   qorin_daemon_budget_ms = ms;
}

extern "C" __attribute__((visibility("default"))) CMPIMethodMI *
DorvelProvider_Create_MethodMI(const CMPIBroker *broker, const CMPIContext *context,
                               CMPIStatus *rc)
{
   (void)context;
   (void)rc;
   dorvelProviderbroker = broker;
   return &method_mi;
}
