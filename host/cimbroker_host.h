// cimbroker_host.h -- the host-program side of the broker stand-in.
//
// The management client (cim-invoke) and the tests load a method provider
// and call its methods through these calls, the way the host's broker does:
// dlopen, the factory `<Name>_Create_MethodMI`, then invokeMethod with an
// input and an output argument list and a result of the broker's own (their
// behaviour is in cimbroker.h).  Providers never include this header.
#ifndef CIMBROKER_HOST_H
#define CIMBROKER_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/cimbroker.h"

// One value as the broker holds it.
struct cimHostValue {
   CMPIType type = CMPI_null;
   bool null = false;    // given without a value (CMPI_nullValue)
   std::string text;     // CMPI_string and CMPI_chars
   uint64_t number = 0;  // the integer types and boolean (signed ones as two's complement)

   // The text, or the number in decimal (signed for the signed types).
   std::string render() const;
};

struct cimHostArg {
   std::string name;
   cimHostValue value;
};

// An input argument holding text (CMPI_string).
cimHostArg cimHostStringArg(const std::string &name, const std::string &text);
// An input argument of an integer or boolean type.
cimHostArg cimHostNumberArg(const std::string &name, CMPIType type, uint64_t number);
// An input argument given without a value.
cimHostArg cimHostNullArg(const std::string &name, CMPIType type);

// What one call brought back.
struct cimHostOutcome {
   CMPIrc rc = CMPI_RC_OK;
   std::string message;               // the status's text, when it had one
   std::vector<cimHostArg> out;       // output arguments, in the order added
   std::vector<cimHostValue> data;    // values given through returnData
   bool done = false;                 // returnDone was called

   // The output argument of that name, or null.
   const cimHostValue *find(const std::string &name) const;
};

struct cimHostProvider;

// Loads the provider library at `path` and calls its factory
// "<name>_Create_MethodMI".  Null with *error (may be null) set to a text
// for people when the library, its factory or its method table is missing.
cimHostProvider *cimHostProviderLoad(const std::string &path, const std::string &name,
                                     std::string *error);

// The method table the factory returned.
const CMPIMethodMIFT *cimHostProviderTable(const cimHostProvider *provider);

// Any other symbol the library exports (null when absent): the test
// settings of a host program or a test.
void *cimHostProviderSymbol(const cimHostProvider *provider, const char *name);

// Calls the provider's invokeMethod with `method` (may be null) and the
// input arguments; thread-safe as far as the provider is.
cimHostOutcome cimHostInvoke(cimHostProvider *provider, const char *method,
                             const std::vector<cimHostArg> &in);

// Calls the provider's cleanup entry and returns its status code.
CMPIrc cimHostProviderCleanup(cimHostProvider *provider, bool terminating);

// The broker's end: cleanup with `terminating` set, then the library is
// unloaded and the provider freed.  Returns the cleanup's status code.
CMPIrc cimHostProviderUnload(cimHostProvider *provider);

// ------------------------------------------------ the management class

// The methods of the replication management class and the arguments each
// takes, as the class describes them to clients (the provider itself reads
// every argument by name and ignores those it does not know).
struct cimHostArgDesc {
   const char *name;
   const char *what;
};
struct cimHostMethodDesc {
   const char *name;
   const char *what;
   std::vector<const char *> args;  // names from cimHostManagementArgs()
   // Those of args without which the method cannot do what it says (the
   // provider sends an empty text for a missing one; clients refuse first).
   std::vector<const char *> required = {};
   // What the daemon may take a while over, said while the client waits.
   const char *long_wait = nullptr;
};

const std::vector<cimHostMethodDesc> &cimHostManagementMethods();
const std::vector<cimHostArgDesc> &cimHostManagementArgs();
// The method of that name, or null.
const cimHostMethodDesc *cimHostManagementMethod(const std::string &name);

#endif
