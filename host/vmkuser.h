/*
 * vmkuser.h -- the host user library (libvmkuser.so.0): host alerts.
 *
 * Stand-in: every alert that VmkuserVob_Notify raises is appended as one line
 * to the host program's alerts file (see vmkuserSetAlertsFile), so that tests
 * can read the alerts back.  Without an alerts file the alert is dropped and
 * the call still succeeds.
 *
 * The call checks the record as the host would take it: the component and the
 * link are NUL-terminated within their fields and the reserved bytes are zero;
 * anything else is logged (VMIOF_Log, error) and refused with 3, and nothing is
 * recorded.  A null record or message is refused with 3 too.  The fault point
 * "VmkuserVob_Notify" of vmiofHostFaultSet (vmiof_host.h) makes the call fail
 * with the armed status, recording nothing.
 *
 * The alerts file: one line per alert, "code|component|link|message\n", the
 * code in decimal.  In the three texts a backslash is written "\\", a '|'
 * "\|", a newline "\n" and a carriage return "\r", so that no text can break
 * its line or its fields; vmkuserAlertParse undoes that.  Each line is
 * appended with one write, so processes that share the file never interleave.
 */
#ifndef VMKUSER_H
#define VMKUSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The alert record the caller hands over: 548 bytes, all zero except the
 * three fields. */
typedef struct VmkuserVobRecord {
   uint32_t code;           /* kind of alert: 1, 2 or 3 */
   char component[32];      /* NUL-terminated, e.g. "io filter" */
   char link[28];           /* NUL-terminated web address, may be empty */
   uint8_t reserved[484];   /* zero */
} VmkuserVobRecord;

#define VMKUSER_VOB_RECORD_SIZE 548

/* 0 when the alert was raised (or dropped for want of an alerts file); 3 for a
 * bad record; the armed status of an injected failure; an errno value when
 * the alerts file cannot be written. */
int VmkuserVob_Notify(const VmkuserVobRecord *record, const char *message);

/* ------------------------------------------------------- host-program side */

/* Where alerts go.  A null path turns recording off.  Also read from
 * VMKUSER_ALERTS_FILE. */
void vmkuserSetAlertsFile(const char *path);

/* One alert read back from the alerts file. */
#define VMKUSER_ALERT_MESSAGE_MAX 4096
typedef struct vmkuserAlert {
   uint32_t code;
   char component[33];
   char link[29];
   char message[VMKUSER_ALERT_MESSAGE_MAX];  /* cut to fit, NUL-terminated */
} vmkuserAlert;

/* Parse one line of the alerts file (with or without its newline); 0, or 3
 * for a line that is not an alert. */
int vmkuserAlertParse(const char *line, vmkuserAlert *alert);

#ifdef __cplusplus
}

static_assert(sizeof(VmkuserVobRecord) == VMKUSER_VOB_RECORD_SIZE, "alert record size");
static_assert(offsetof(VmkuserVobRecord, code) == 0, "alert code offset");
static_assert(offsetof(VmkuserVobRecord, component) == 4, "alert component offset");
static_assert(offsetof(VmkuserVobRecord, link) == 36, "alert link offset");
static_assert(offsetof(VmkuserVobRecord, reserved) == 64, "alert reserved offset");
#endif

#endif /* VMKUSER_H */
