// Shared by the broker stand-in's sources: the objects behind the handles it
// gives a provider.
#ifndef CIMBROKER_INTERNAL_H
#define CIMBROKER_INTERNAL_H

#include <memory>
#include <string>
#include <vector>

#include "host/cimbroker.h"
#include "host/cimbroker_host.h"

namespace cimbroker {

CMPIStatus status(CMPIrc rc);

// A CMPIString whose text the broker owns.
struct StringObj {
   CMPIString obj;
   std::string text;
   explicit StringObj(std::string t);
   StringObj(const StringObj &) = delete;
   StringObj &operator=(const StringObj &) = delete;
};

// Takes a value a provider hands over (addArg, returnData) into the broker's
// own form; CMPI_RC_ERR_INVALID_PARAMETER for a null value or a type the
// broker does not take from providers.
CMPIrc take_value(const CMPIValue *value, CMPIType type, cimHostValue *out);

// An argument list: the input list of a call (filled by the broker) or its
// output list (filled by the provider through addArg).
class ArgList {
public:
   ArgList();
   ArgList(const ArgList &) = delete;
   ArgList &operator=(const ArgList &) = delete;

   void add(const cimHostArg &arg);
   std::vector<cimHostArg> args() const;
   CMPIArgs *handle() { return &obj_; }

private:
   struct Entry {
      std::unique_ptr<StringObj> name;
      std::unique_ptr<StringObj> text;  // the value of a CMPI_string
      cimHostValue value;
   };
   static ArgList *self(const CMPIArgs *args);
   static CMPIStatus add_arg(const CMPIArgs *args, const char *name, const CMPIValue *value,
                             CMPIType type);
   static CMPIData get_arg_at(const CMPIArgs *args, CMPICount index, CMPIString **name,
                              CMPIStatus *rc);
   static CMPICount get_arg_count(const CMPIArgs *args, CMPIStatus *rc);
   static const CMPIArgsFT kFT;

   CMPIArgs obj_;
   // Entries stay where they are: the provider holds pointers into them
   // for the rest of the call.
   std::vector<std::unique_ptr<Entry>> entries_;
};

// The result of one call.
class Result {
public:
   Result();
   Result(const Result &) = delete;
   Result &operator=(const Result &) = delete;

   const CMPIResult *handle() const { return &obj_; }
   std::vector<cimHostValue> data;
   bool done = false;

private:
   static Result *self(const CMPIResult *result);
   static CMPIStatus return_data(const CMPIResult *result, const CMPIValue *value,
                                 CMPIType type);
   static CMPIStatus return_done(const CMPIResult *result);
   static const CMPIResultFT kFT;
   CMPIResult obj_;
};

} // namespace cimbroker

#endif
