/*
 * cimbroker.h -- the CIM broker's method-provider interface, as a provider
 * sees it.
 *
 * Our own stand-in for the host's broker: a method provider includes only
 * this header.  The host programs load providers and call them through
 * cimbroker_host.h, which providers never include.
 *
 * What a provider may rely on:
 *
 *  Loading.  The broker dlopens the provider library and calls its factory
 *    `<Name>_Create_MethodMI(broker, context, status)` once.  The factory
 *    returns a CMPIMethodMI whose table lives as long as the library; the
 *    broker keeps the broker handle valid for the library's lifetime.  The
 *    factory may leave *status alone: a null result alone means failure.
 *
 *  Calls.  invokeMethod may be called from several broker threads at once;
 *    each call gets its own context, result and argument lists.  Every object
 *    handed to a call (context, result, object path, the argument lists, the
 *    CMPIString objects and texts read from them) belongs to the broker and
 *    stays valid until the call returns, no longer.  The method name is a
 *    NUL-terminated text (may be null when the client gave none).
 *
 *  Input arguments.  getArgCount gives their number; getArgAt(i) gives the
 *    i-th argument's data and, through `name`, its name (null for an index
 *    past the end, with CMPI_RC_ERR_NO_SUCH_PROPERTY).  The data's `type` tag
 *    says which member of the value holds it; `state` is CMPI_nullValue when
 *    the argument was given without a value (the value is then zero).  Only
 *    CMPI_string values carry text (value.string; its getCharPtr gives the
 *    text, never null for a good value).
 *
 *  Output arguments.  addArg copies the name and the value: CMPI_chars takes
 *    the text at value->chars, the integer types their member.  Adding a name
 *    that is already there replaces its value in place; arguments otherwise
 *    keep the order they were added in.  A null name or value, or another
 *    type, is refused with CMPI_RC_ERR_INVALID_PARAMETER.
 *
 *  Result.  returnData hands one value to the client (copied as for addArg);
 *    returnDone ends the result data.  Data after returnDone is refused with
 *    CMPI_RC_ERR_FAILED.
 *
 *  Status.  A call returns a CMPIStatus: rc 0 (CMPI_RC_OK) for success, any
 *    other CMPIrc for failure; msg is an optional text (null: none).  The
 *    cleanup entry's CMPI_RC_NEVER_UNLOAD asks the broker to keep the library
 *    loaded; when the broker itself ends it calls cleanup with `terminating`
 *    set and unloads whatever the answer.
 *
 *  The broker offers no services through its handle (nothing a provider
 *    needs); the context and the object path carry nothing a provider reads.
 */
#ifndef CIMBROKER_H
#define CIMBROKER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes.  The values are the broker's; only these are used. */
typedef enum CMPIrc {
   CMPI_RC_OK = 0,
   CMPI_RC_ERR_FAILED = 1,             /* the broker could not do it */
   CMPI_RC_ERR_INVALID_PARAMETER = 4,  /* a null or ill-typed argument */
   CMPI_RC_ERR_NO_SUCH_PROPERTY = 12,  /* an argument index past the end */
   CMPI_RC_ERR_METHOD_NOT_FOUND = 17,  /* the provider has no such method */
   CMPI_RC_NEVER_UNLOAD = 51,          /* cleanup: keep the library loaded */
} CMPIrc;

typedef uint8_t CMPIBoolean;
typedef uint32_t CMPICount;

/* Type tags of a value. */
typedef uint16_t CMPIType;
#define CMPI_null    ((CMPIType)0)
#define CMPI_boolean ((CMPIType)1)
#define CMPI_uint32  ((CMPIType)2)
#define CMPI_sint32  ((CMPIType)3)
#define CMPI_uint64  ((CMPIType)4)
#define CMPI_sint64  ((CMPIType)5)
#define CMPI_string  ((CMPIType)6)  /* value.string */
#define CMPI_chars   ((CMPIType)7)  /* value.chars: output only */

typedef uint16_t CMPIValueState;
#define CMPI_goodValue ((CMPIValueState)0)
#define CMPI_nullValue ((CMPIValueState)1)

typedef struct CMPIString CMPIString;
typedef struct CMPIStatus {
   CMPIrc rc;
   CMPIString *msg;  /* optional text; null: none */
} CMPIStatus;

typedef struct CMPIStringFT {
   /* The string's NUL-terminated text; rc (may be null) gets the status. */
   const char *(*getCharPtr)(const CMPIString *str, CMPIStatus *rc);
} CMPIStringFT;

struct CMPIString {
   void *hdl;
   const CMPIStringFT *ft;
};

typedef union CMPIValue {
   CMPIBoolean boolean;
   uint32_t uint32;
   int32_t sint32;
   uint64_t uint64;
   int64_t sint64;
   CMPIString *string;
   const char *chars;
} CMPIValue;

typedef struct CMPIData {
   CMPIType type;
   CMPIValueState state;
   CMPIValue value;
} CMPIData;

typedef struct CMPIArgs CMPIArgs;
typedef struct CMPIArgsFT {
   CMPIStatus (*addArg)(const CMPIArgs *args, const char *name, const CMPIValue *value,
                        CMPIType type);
   CMPIData (*getArgAt)(const CMPIArgs *args, CMPICount index, CMPIString **name,
                        CMPIStatus *rc);
   CMPICount (*getArgCount)(const CMPIArgs *args, CMPIStatus *rc);
} CMPIArgsFT;

struct CMPIArgs {
   void *hdl;
   const CMPIArgsFT *ft;
};

typedef struct CMPIResult CMPIResult;
typedef struct CMPIResultFT {
   CMPIStatus (*returnData)(const CMPIResult *result, const CMPIValue *value, CMPIType type);
   CMPIStatus (*returnDone)(const CMPIResult *result);
} CMPIResultFT;

struct CMPIResult {
   void *hdl;
   const CMPIResultFT *ft;
};

/* Opaque to providers. */
typedef struct CMPIBroker {
   void *hdl;
} CMPIBroker;
typedef struct CMPIContext {
   void *hdl;
} CMPIContext;
typedef struct CMPIObjectPath {
   void *hdl;
} CMPIObjectPath;

typedef struct CMPIMethodMI CMPIMethodMI;
typedef struct CMPIMethodMIFT {
   int ftVersion;       /* function-table version */
   int miVersion;       /* provider-interface version */
   const char *miName;  /* the provider's name */
   CMPIStatus (*cleanup)(CMPIMethodMI *mi, const CMPIContext *ctx, CMPIBoolean terminating);
   CMPIStatus (*invokeMethod)(CMPIMethodMI *mi, const CMPIContext *ctx, const CMPIResult *result,
                              const CMPIObjectPath *path, const char *method,
                              const CMPIArgs *in, CMPIArgs *out);
} CMPIMethodMIFT;

struct CMPIMethodMI {
   void *hdl;
   const CMPIMethodMIFT *ft;
};

/* The factory a method provider exports as `<Name>_Create_MethodMI`. */
typedef CMPIMethodMI *(*CMPIMethodMIFactory)(const CMPIBroker *broker, const CMPIContext *ctx,
                                             CMPIStatus *rc);

#ifdef __cplusplus
}
#endif

#endif
