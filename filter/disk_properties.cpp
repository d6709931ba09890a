// Validating, storing and reporting the disk properties.
#include "filter/disk_properties.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "common/debug.h"
#include "filter/disk_ops.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_create.h"
#include "filter/sidecar_hdr.h"

// Order matters: property_index returns a position in this array, and that position must agree
// with the PROP_* enum below.
const char *const zu_property_name_strings[ZU_N_PROPERTIES] = {"encryption", "encoding", "replication",
                                                                "twizzling"};

namespace {

// PROP_UNKNOWN comes out as 4, one past the last name, so it can never collide with a real index.
enum { PROP_ENCRYPTION, PROP_ENCODING, PROP_REPLICATION, PROP_TWIZZLING, PROP_UNKNOWN };

char encoding_name[] = "encoding";
char encoding_4[] = "4";
char encoding_2[] = "2";
// The two static entries the reported lists point at; both share the one name buffer and differ
// only in the value.
VMIOF_DiskFilterProperty encoding4 = {encoding_name, encoding_4};
VMIOF_DiskFilterProperty encoding2 = {encoding_name, encoding_2};

// Exact, case-sensitive match. A null name skips the loop and returns PROP_UNKNOWN.
int property_index(const char *name)
{
   for (int i = 0; i < ZU_N_PROPERTIES && name != nullptr; i++) {
      if (strcmp(name, zu_property_name_strings[i]) == 0) {
         return i;
      }
   }
   return PROP_UNKNOWN;
}

// Whether the value of a known property is valid.
bool value_valid(int index, const char *value)
{
   // Only indexes 0 to 3 arrive here, because callers reject PROP_UNKNOWN first; that is why the
   // default case can stand for twizzling.
   switch (index) {
   case PROP_ENCRYPTION:
      return PropertyValueValidEncryption(value) != 0;
   case PROP_ENCODING:
      // Numeric checks see the parsed number, not the text. So "4x" reads as 4 and is a valid
      // encoding, while "" reads as 0: invalid as an encoding, valid as a twizzling value.
      return PropertyValueValidEncoding(zu_property_number(value)) != 0;
   case PROP_REPLICATION:
      return PropertyValueValidReplication(zu_property_number(value)) != 0;
   default:
      return PropertyValueValidTwizzling(zu_property_number(value)) != 0;
   }
}

} // namespace

VMIOF_DiskFilterProperty *zu_property_array4[] = {&encoding4, nullptr};
VMIOF_DiskFilterProperty *zu_property_array2[] = {&encoding2, nullptr};

int zu_property_name_is_valid(const char *name)
{
   for (const char *known : zu_property_name_strings) {
      // Every known name is shorter than 16 characters, so the comparison stops at its NUL, and
      // this is an exact match; "encodingX" fails.
      if (name != nullptr && strncmp(name, known, 16) == 0) {
         return 1;
      }
   }
   return 0;
}

int zu_property_number(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   const char *p = text;
   // isspace and isdigit are given an unsigned char so that bytes above 127 are not passed as
   // negative values.
   while (isspace(static_cast<unsigned char>(*p))) {
      p++;
   }
   bool negative = false;
   if (*p == '+' || *p == '-') {
      negative = *p == '-';
      p++;
   }
   // Saturated rather than wrapped, so that a huge value stays invalid.
   long long n = 0;
   for (; isdigit(static_cast<unsigned char>(*p)); p++) {
      // Once n passes INT_MAX, further digits are dropped, which keeps n within long long.
      // "99999999999" stops at 9999999999 after ten digits and clamps to INT_MAX; "-3000000000"
      // clamps to INT_MIN.
      if (n <= INT_MAX) {
         n = n * 10 + (*p - '0');
      }
   }
   if (negative) {
      n = -n;
   }
   return n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
}

int PropertyValueValidEncryption(const char *text)
{
   // Null text counts as invalid; the three words must match exactly.
   const int valid = text != nullptr &&
                     (strcmp(text, "none") == 0 || strcmp(text, "weak") == 0 || strcmp(text, "strong") == 0);
   ZU_LOG_ERR("%d", valid);
   return valid;
}

int PropertyValueValidEncoding(int n)
{
   const int valid = n == 2 || n == 4 || n == 6 || n == 8;
   ZU_LOG_INFO("%d", valid);
   return valid;
}

int PropertyValueValidReplication(int n)
{
   // Replication 0 and 6 are rejected; the bounds 1 and 5 are included.
   const int valid = n >= 1 && n <= 5;
   ZU_LOG_ERR("%d", valid);
   return valid;
}

int PropertyValueValidTwizzling(int n)
{
   const int valid = n >= 0 && n <= 65535;
   ZU_LOG_ERR("%d", valid);
   return valid;
}

VMIOF_Status zu_disk_properties_valid(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty **list)
{
   ZU_LOG_INFO("handle %p: Enter", static_cast<void *>(disk));
   int all_valid = 1;
   // A null or empty list is valid. The loop stops at the first unknown name or bad value, and
   // nothing is stored.
   for (VMIOF_DiskFilterProperty **p = list; p != nullptr && *p != nullptr; p++) {
      const int index = property_index((*p)->name);
      if (index == PROP_UNKNOWN || !value_valid(index, (*p)->value)) {
         all_valid = 0;
         break;
      }
   }
   ZU_LOG_INFO("handle %p: Done with allValid=%d", static_cast<void *>(disk), all_valid);
   return all_valid ? VMIOF_SUCCESS : ZU_PROPERTY_INVALID;
}

VMIOF_Status zu_disk_set_properties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty **list)
{
   void *h = static_cast<void *>(disk);
   ZU_LOG_INFO("handle %p: Enter", h);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   // No instance: this is the one state that answers failure; the no-op mark and detach below
   // answer success.
   if (priv == 0) {
      ZU_LOG_ASSERT("instance data null");
      return VMIOF_FAILURE;
   }
   if (priv == ZU_NOOP_MARK) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", h);
      return VMIOF_SUCCESS;
   }
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(priv);
   if (zu_li_mode(p_id) == LI_NOOP) {
      if (p_id->n_scars > 4) {
         ZU_LOG_INFO("handle %p: LI is in no-op mode, current nscars = %d", h, p_id->n_scars);
         return VMIOF_SUCCESS;
      }
      ZU_LOG_INFO("handle %p: LI is in no-op mode, current nscars = %d, still honouring the call", h,
                  p_id->n_scars);
   }
   if (zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
      return VMIOF_SUCCESS;
   }
   if (list == nullptr) {
      return VMIOF_SUCCESS;
   }
   int all_valid = 1;
   bool have_encoding = false;
   int encoding = 0;
   // Unlike zu_disk_properties_valid, only the names are checked here, not the values. An unknown
   // name rejects the whole list before anything is stored. With duplicate "encoding" entries, the
   // last one wins. The other known names are parsed and then ignored.
   for (VMIOF_DiskFilterProperty **p = list; *p != nullptr; p++) {
      const int index = property_index((*p)->name);
      if (index == PROP_UNKNOWN) {
         all_valid = 0;
         break;
      }
      const int value = zu_property_number((*p)->value);
      if (index == PROP_ENCODING) {
         have_encoding = true;
         encoding = value;
      }
   }
   ZU_LOG_INFO("handle %p: Done processing properties, allValid=%d", h, all_valid);
   if (!all_valid) {
      return ZU_PROPERTY_INVALID;
   }
   if (have_encoding) {
      // Set before the upgrade, whose new sidecars copy the header; stored in
      // sidecar 1 by the write below.  The upgrade takes locks that come
      // before the header mutex, so the mutex is not held across it.
      {
         const ZuSidecarHdrLock lock(p_id);
         p_id->sidecar_hdr->encoding = static_cast<int8_t>(encoding);
      }
      ZU_LOG_INFO("handle %p: called encoding = %d, current nscars = %d", h, encoding, p_id->n_scars);
      // The upgrade runs only when exactly two sidecars exist. A disk that already has five just
      // gets its header written. On failure, the header write below is skipped.
      if (p_id->n_scars == 2 && zu_create_additional_sidecars(p_id) != VMIOF_SUCCESS) {
         return ZU_PROPERTY_UPGRADE_FAILED;
      }
   }
   // Runs even when the list holds no encoding, so a list of only other names still rewrites
   // sidecar 1.
   const VMIOF_Status st = zu_sidecar_hdr_write(p_id);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: Updating config sidecar failed with error (%d)", h, st);
      return st;
   }
   ZU_LOG_INFO("handle %p: config sidecar updated", h);
   return VMIOF_SUCCESS;
}

void zu_disk_get_properties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty ***list)
{
   void *h = static_cast<void *>(disk);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   zu_instance_id_t *p_id = zu_disk_instance(disk);
   *list = zu_property_array2;
   if (priv == ZU_NOOP_MARK || (p_id != nullptr && zu_li_mode(p_id) == LI_NOOP)) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", h);
   } else if (p_id != nullptr && zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
   } else if (p_id != nullptr) {
      int encoding;
      {
         const ZuSidecarHdrLock lock(p_id);
         encoding = p_id->sidecar_hdr->encoding;
      }
      ZU_LOG_INFO("handle %p: zu_disk_get_properties called. encoding = %d", h, encoding);
      // Only a stored 4 reports "4"; 6 and 8 are reported as "2".
      if (encoding == 4) {
         *list = zu_property_array4;
      }
   }
}

// The lists handed out are static, so nothing is freed; the branches only log the disk's state.
void zu_disk_free_properties(VMIOF_DiskHandle disk)
{
   void *h = static_cast<void *>(disk);
   ZU_LOG_INFO("handle %p: disk_free_properties", h);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   zu_instance_id_t *p_id = zu_disk_instance(disk);
   if (priv == ZU_NOOP_MARK || (p_id != nullptr && zu_li_mode(p_id) == LI_NOOP)) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", h);
   } else if (priv == 0) {
      ZU_LOG_ASSERT("instance data is null");
   } else if (zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
   } else {
      ZU_LOG_INFO("handle %p: returning", h);
   }
}
