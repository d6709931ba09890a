// The result of one call in the broker stand-in.
#include "host/cimbroker/internal.h"

namespace cimbroker {

// Collects the result of one call behind a CMPIResult handle whose hdl points at the Result, so
// returnData and returnDone reach it through self(). returnData converts each value with
// take_value and appends it to data in order; a refused value leaves data unchanged. After
// returnDone sets done, any further data gets CMPI_RC_ERR_FAILED.
const CMPIResultFT Result::kFT = {return_data, return_done};

Result::Result()
{
   obj_.hdl = this;
   obj_.ft = &kFT;
}

Result *Result::self(const CMPIResult *result)
{
   return result != nullptr ? static_cast<Result *>(result->hdl) : nullptr;
}

CMPIStatus Result::return_data(const CMPIResult *result, const CMPIValue *value, CMPIType type)
{
   Result *r = self(result);
   if (r == nullptr) {
      return status(CMPI_RC_ERR_INVALID_PARAMETER);
   }
   if (r->done) {
      return status(CMPI_RC_ERR_FAILED);
   }
   cimHostValue v;
   CMPIrc rc = take_value(value, type, &v);
   if (rc == CMPI_RC_OK) {
      r->data.push_back(std::move(v));
   }
   return status(rc);
}

CMPIStatus Result::return_done(const CMPIResult *result)
{
   Result *r = self(result);
   if (r == nullptr) {
      return status(CMPI_RC_ERR_INVALID_PARAMETER);
   }
   r->done = true;
   return status(CMPI_RC_OK);
}

} // namespace cimbroker
