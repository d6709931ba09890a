/*
 * vmkuser.h -- the host user library (libvmkuser.so.0): host alerts.
 *
 * Stand-in: every alert that VmkuserVob_Notify raises is appended as one line
 * to the host program's alerts file (see vmkuserSetAlertsFile), so that tests
 * can read the alerts back.  Without an alerts file the alert is dropped and
 * the call still succeeds.
 */
#ifndef VMKUSER_H
#define VMKUSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The alert record.  Reserved bytes zero. */
typedef struct VmkuserVobRecord {
   uint32_t code;            /* kind of alert, 1 to 3 */
   char component[64];       /* NUL-terminated, e.g. "io filter" */
   char link[256];           /* NUL-terminated web address, may be empty */
} VmkuserVobRecord;

/* 0 when the alert was raised. */
int VmkuserVob_Notify(const VmkuserVobRecord *record, const char *message);

/* Host-program side: where alerts go ("code|component|link|message" lines).
 * A null path turns recording off.  Also read from VMKUSER_ALERTS_FILE. */
void vmkuserSetAlertsFile(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* VMKUSER_H */
