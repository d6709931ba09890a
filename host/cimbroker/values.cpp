// Strings, values and statuses of the broker stand-in.
#include <string>

#include "host/cimbroker/internal.h"

namespace cimbroker {

namespace {

// Provides the shared pieces of the broker objects: the CMPIString table whose getCharPtr reads
// the owning StringObj through hdl, the status builder, and take_value, which turns a value a
// provider hands over into a cimHostValue. Integers and booleans are widened into one uint64_t,
// signed ones as two's complement. render() turns that back into decimal text, using the type to
// choose signed or unsigned. The three helpers at the end build input arguments for host programs.
const char *get_char_ptr(const CMPIString *str, CMPIStatus *rc)
{
   // A string without a handle is refused, and take_value reports that as an invalid parameter.
   if (str == nullptr || str->hdl == nullptr) {
      if (rc != nullptr) {
         *rc = status(CMPI_RC_ERR_INVALID_PARAMETER);
      }
      return nullptr;
   }
   if (rc != nullptr) {
      *rc = status(CMPI_RC_OK);
   }
   return static_cast<const StringObj *>(str->hdl)->text.c_str();
}

const CMPIStringFT kStringFT = {get_char_ptr};

bool is_signed(CMPIType type)
{
   return type == CMPI_sint32 || type == CMPI_sint64;
}

} // namespace

CMPIStatus status(CMPIrc rc)
{
   CMPIStatus st;
   st.rc = rc;
   st.msg = nullptr;
   return st;
}

StringObj::StringObj(std::string t) : text(std::move(t))
{
   obj.hdl = this;
   obj.ft = &kStringFT;
}

CMPIrc take_value(const CMPIValue *value, CMPIType type, cimHostValue *out)
{
   if (value == nullptr) {
      return CMPI_RC_ERR_INVALID_PARAMETER;
   }
   cimHostValue v;
   v.type = type;
   switch (type) {
   case CMPI_chars:
      if (value->chars == nullptr) {
         return CMPI_RC_ERR_INVALID_PARAMETER;
      }
      v.text = value->chars;
      break;
   case CMPI_string: {
      const char *text = get_char_ptr(value->string, nullptr);
      if (text == nullptr) {
         return CMPI_RC_ERR_INVALID_PARAMETER;
      }
      v.text = text;
      break;
   }
   case CMPI_boolean:
      // Any nonzero boolean is stored as 1.
      v.number = value->boolean != 0 ? 1 : 0;
      break;
   case CMPI_uint32:
      v.number = value->uint32;
      break;
   case CMPI_sint32:
      // Sign-extended first, so -1 is stored as 0xFFFFFFFFFFFFFFFF, which render() prints as -1
      // again.
      v.number = static_cast<uint64_t>(static_cast<int64_t>(value->sint32));
      break;
   case CMPI_uint64:
      v.number = value->uint64;
      break;
   case CMPI_sint64:
      v.number = static_cast<uint64_t>(value->sint64);
      break;
   default:
      return CMPI_RC_ERR_INVALID_PARAMETER;
   }
   *out = std::move(v);
   return CMPI_RC_OK;
}

} // namespace cimbroker

std::string cimHostValue::render() const
{
   // Text types return their text even when marked null.
   if (type == CMPI_string || type == CMPI_chars) {
      return text;
   }
   // A null value renders as the empty text: cimHostNullArg("n", CMPI_uint32) gives "".
   if (null || type == CMPI_null) {
      return "";
   }
   if (cimbroker::is_signed(type)) {
      return std::to_string(static_cast<int64_t>(number));
   }
   return std::to_string(number);
}

cimHostArg cimHostStringArg(const std::string &name, const std::string &text)
{
   cimHostArg arg;
   arg.name = name;
   arg.value.type = CMPI_string;
   arg.value.text = text;
   return arg;
}

cimHostArg cimHostNumberArg(const std::string &name, CMPIType type, uint64_t number)
{
   cimHostArg arg;
   arg.name = name;
   arg.value.type = type;
   arg.value.number = number;
   return arg;
}

cimHostArg cimHostNullArg(const std::string &name, CMPIType type)
{
   cimHostArg arg;
   arg.name = name;
   arg.value.type = type;
   arg.value.null = true;
   return arg;
}
