// Parsing the gateway peer's misbehaviour options.
#include "gateway/misbehave.h"

#include <cerrno>
#include <cstdlib>

namespace zugw {

namespace {

// A whole decimal number from 0 to max.
bool count_of(const char *text, unsigned long long max, unsigned long long *out)
{
   // The first character must be a digit, so strtoull never sees an empty value, leading spaces or
   // a sign; it would otherwise accept "-1" and wrap it to a huge count.
   if (text == nullptr || *text < '0' || *text > '9') {
      return false;
   }
   char *end = nullptr;
   // errno is cleared so that only an ERANGE from this call, as from a 25-digit number, is caught.
   errno = 0;
   const unsigned long long v = strtoull(text, &end, 10);
   // Trailing text is refused, so "10s" fails; v > max refuses values in range for strtoull but
   // beyond the option's own limit.
   if (errno != 0 || *end != '\0' || v > max) {
      return false;
   }
   *out = v;
   return true;
}

} // namespace

// Once arg matches an option, the function returns true even when the value is bad, so
// parse_options stops on that error instead of trying arg as an option of its own.
bool parse_misbehaviour(const std::string &arg, const char *value, Misbehaviour *m, bool *used,
                        std::string *err)
{
   *used = false;
   // A flag: it takes no value, and *used stays false so the next argument is parsed on its own.
   if (arg == "--duplicate-acks") {
      m->duplicate_acks = true;
      return true;
   }
   unsigned long long v = 0;
   if (arg == "--flow-control-every") {
      *used = value != nullptr;
      // 0 is refused because 0 in this field means never; 24 * 3600 is the 86400-second cap.
      if (!count_of(value, 24 * 3600, &v) || v == 0) {
         *err = "--flow-control-every takes seconds from 1 to 86400";
      } else {
         // Whole seconds go into a milliseconds field, so 5 is stored as 5000 ms.
         m->flow_control_every = std::chrono::seconds(v);
      }
      return true;
   }
   if (arg == "--ack-delay-ms") {
      *used = value != nullptr;
      // 0 is allowed and behaves as if the option were not given.
      if (!count_of(value, 600 * 1000, &v)) {
         *err = "--ack-delay-ms takes milliseconds from 0 to 600000";
      } else {
         m->ack_delay = std::chrono::milliseconds(v);
      }
      return true;
   }
   if (arg == "--close-after-handshake") {
      *used = value != nullptr;
      if (!count_of(value, 24 * 3600, &v) || v == 0) {
         *err = "--close-after-handshake takes seconds from 1 to 86400";
      } else {
         m->close_after_handshake = std::chrono::seconds(v);
      }
      return true;
   }
   if (arg == "--apply-delay-ms") {
      *used = value != nullptr;
      if (!count_of(value, 60 * 1000, &v)) {
         *err = "--apply-delay-ms takes milliseconds from 0 to 60000";
      } else {
         m->apply_delay = std::chrono::milliseconds(v);
      }
      return true;
   }
   if (arg == "--flush-delay-ms") {
      *used = value != nullptr;
      if (!count_of(value, 600 * 1000, &v)) {
         *err = "--flush-delay-ms takes milliseconds from 0 to 600000";
      } else {
         m->flush_delay = std::chrono::milliseconds(v);
      }
      return true;
   }
   if (arg == "--stop-reading-after") {
      *used = value != nullptr;
      // 0 is refused because it means never; 1ull << 40 caps the count at about 1.1 trillion
      // messages.
      if (!count_of(value, 1ull << 40, &v) || v == 0) {
         *err = "--stop-reading-after takes a count of IO messages from 1";
      } else {
         m->stop_reading_after = v;
      }
      return true;
   }
   // False lets parse_options try its own options on arg.
   return false;
}

const char *misbehaviour_usage()
{
   // Appended to the usage text at its %s.
   return "Misbehaviours, as real gateways have them (none by default):\n"
          "--flow-control-every SECONDS asks a connection for flow control once it has\n"
          "  replicated SECONDS since its last sync ended, and closes it once its output\n"
          "  has gone out (a tick later at the least), the daemon staying paused until\n"
          "  it connects again:\n"
          "    connection N: asking for flow control\n"
          "    connection N: closing after flow control\n"
          "--duplicate-acks sends every IO acknowledgement twice.\n"
          "--ack-delay-ms N sends every IO acknowledgement N ms after its IO was\n"
          "  applied, in order.\n"
          "--stop-reading-after N makes the first connection read nothing more once it\n"
          "  has applied N IO messages (heartbeats and US acks still go out):\n"
          "    connection 1: stopped reading after N IO messages\n"
         "--close-after-handshake SECONDS closes every connection as soon as the\n"
         "  daemon's start marker has followed its handshake, for SECONDS from the\n"
         "  first handshake answered:\n"
         "    connection N: closing after its handshake\n"
         "--apply-delay-ms N applies each IO message N ms late, as a slow disk\n"
         "  would; heartbeats and US acks go out between messages, so they keep to\n"
         "  their tick (1 s) only while N is well below it.\n"
         "--flush-delay-ms N acknowledges the flush marker N ms after the images\n"
         "  were synced, as a gateway whose disk syncs slowly would; heartbeats and\n"
         "  US acks go on meanwhile.\n";
}

} // namespace zugw
