// The management provider loaded the way the broker loads it, with a fake
// daemon on its management socket under a fresh root, and the pieces its
// tests share: CG records, the result every call returns, its log lines.
#ifndef ZU_TEST_PROVIDER_FIXTURE_H
#define ZU_TEST_PROVIDER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/cimbroker_host.h"
#include "include/daemon_cim.h"
#include "tests/support/fake_cim_daemon.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/temp_root.h"

namespace zutest {

inline const std::string kProviderLibrary = std::string(ZU_BUILD_DIR) + "/bin/libdorvelprovider.so";

class ProviderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The provider finds the daemon's socket under ZU_ROOT on every call.
      setenv("ZU_ROOT", root_.path().c_str(), 1);
      std::string error;
      provider_ = cimHostProviderLoad(kProviderLibrary, "DorvelProvider", &error);
      ASSERT_NE(provider_, nullptr) << error;
   }
   void TearDown() override
   {
      if (provider_ != nullptr) {
         EXPECT_EQ(cimHostProviderUnload(provider_), CMPI_RC_OK);
      }
      unsetenv("ZU_ROOT");
   }

   cimHostOutcome call(const char *method, const std::vector<cimHostArg> &args = {})
   {
      return cimHostInvoke(provider_, method, args);
   }
   std::string sock_path() const { return root_.host_path(ZU_CIM_SOCK_PATH); }

   TempRoot root_;
   cimHostProvider *provider_ = nullptr;
};

// The output arguments as (name, text) pairs, in order.
inline std::vector<std::pair<std::string, std::string>> outputs(const cimHostOutcome &o)
{
   std::vector<std::pair<std::string, std::string>> out;
   for (const cimHostArg &a : o.out) {
      EXPECT_EQ(a.value.type, CMPI_chars) << a.name;
      out.emplace_back(a.name, a.value.render());
   }
   return out;
}

using Outputs = std::vector<std::pair<std::string, std::string>>;

// Every invocation hands back the data value 0 as a uint32 and ends the data.
inline void expect_result_data(const cimHostOutcome &o)
{
   ASSERT_EQ(o.data.size(), 1u);
   EXPECT_EQ(o.data[0].type, CMPI_uint32);
   EXPECT_EQ(o.data[0].number, 0u);
   EXPECT_TRUE(o.done);
   EXPECT_EQ(o.message, "");
}

// text into a record's field, cut only by the field's size (so a text as
// long as the field fills it without a NUL).
template <size_t N>
void put_text(char (&field)[N], const std::string &text)
{
   memset(field, 0, N);
   memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

struct UnitTexts {
   std::string id, state, hshake, conn;
};

inline cim_cg_info_t cg_record(const std::string &id, const std::string &state,
                               const std::string &pause, const std::string &hshake,
                               const std::string &gw, int32_t port, const std::string &conn,
                               uint32_t inactive, const std::vector<UnitTexts> &units)
{
   cim_cg_info_t info;
   memset(&info, 0, sizeof info);
   put_text(info.cg_id, id);
   put_text(info.cg_state, state);
   put_text(info.cg_pausetype, pause);
   put_text(info.cg_hshake_state, hshake);
   put_text(info.gw_info.gw_addr, gw);
   info.gw_info.gw_port = port;
   put_text(info.gw_info.gw_conn_state, conn);
   info.gw_info.gw_inactive_time = inactive;
   info.num_svds = static_cast<uint32_t>(units.size());
   for (size_t i = 0; i < units.size() && i < CIM_MAX_SVDS; i++) {
      put_text(info.svd_info[i].svd_id, units[i].id);
      put_text(info.svd_info[i].li_state, units[i].state);
      put_text(info.svd_info[i].li_hshake_state, units[i].hshake);
      put_text(info.svd_info[i].li_conn_state, units[i].conn);
   }
   return info;
}

} // namespace zutest

#endif
