// The four disk properties the filter accepts: "encryption", "encoding",
// "replication" and "twizzling".  Names and the encryption values match
// exactly, case included; numbers are read as optional leading white space,
// an optional sign and decimal digits, up to the first other character (no
// digits read as 0).  Only "encoding" is kept, in the sidecar header; the
// filter reports the one property "encoding", "4" when 4 is stored, else "2".
#ifndef ZU_FILTER_DISK_PROPERTIES_H
#define ZU_FILTER_DISK_PROPERTIES_H

#include "host/vmiof.h"

#define ZU_N_PROPERTIES 4
extern const char *const zu_property_name_strings[ZU_N_PROPERTIES];

// The two lists the filter reports: static, never freed.
extern VMIOF_DiskFilterProperty *zu_property_array4[];
extern VMIOF_DiskFilterProperty *zu_property_array2[];

// What the failed upgrade to five sidecars makes set properties return.
#define ZU_PROPERTY_UPGRADE_FAILED 14
// An unknown name or an invalid value.
#define ZU_PROPERTY_INVALID 3

// 1 when name is one of the four names (compared over at most 16
// characters), else 0.
int zu_property_name_is_valid(const char *name);

// A property value read as a number, as described above.
int zu_property_number(const char *text);

// 1 when valid, else 0: "none", "weak" or "strong"; 2, 4, 6 or 8; 1 to 5;
// 0 to 65535.
int PropertyValueValidEncryption(const char *text);
int PropertyValueValidEncoding(int n);
int PropertyValueValidReplication(int n);
int PropertyValueValidTwizzling(int n);

#endif
