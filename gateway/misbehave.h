// The ways the gateway peer can misbehave as real gateways do, for tests of
// the daemon: it asks for flow control, acknowledges twice or late, stops
// reading, drops each link as soon as it is made, applies slowly, or is
// slow to acknowledge the flush marker.  Each is
// a command-line option of its own; none is on by default.
#ifndef ZU_GATEWAY_MISBEHAVE_H
#define ZU_GATEWAY_MISBEHAVE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace zugw {

struct Misbehaviour {
   // --flow-control-every SECONDS: a connection that has replicated for
   // SECONDS since its last sync ended is asked for flow control, and closed
   // once its output has gone out (a tick later at the least): the daemon
   // stays paused until it connects again.  0: never.
   std::chrono::milliseconds flow_control_every{0};
   // --duplicate-acks: every IO acknowledgement is sent twice.
   bool duplicate_acks = false;
   // --ack-delay-ms N: every IO acknowledgement goes out N ms after its IO
   // was applied (still in order).
   std::chrono::milliseconds ack_delay{0};
   // --stop-reading-after N: the first connection reads nothing more once it
   // has applied N IO messages; it still sends heartbeats and US acks.  0:
   // never.
   uint64_t stop_reading_after = 0;
   // --close-after-handshake SECONDS: for SECONDS from the first handshake
   // the peer answers, every connection is closed as soon as the daemon's
   // start marker has followed its handshake.  0: never.
   std::chrono::milliseconds close_after_handshake{0};
   // --apply-delay-ms N: applying each IO message takes N ms more, as on a
   // slow disk.  The peer sleeps on its one loop, so heartbeats go out
   // between messages: on time only while N is well below the tick.
   std::chrono::milliseconds apply_delay{0};
   // --flush-delay-ms N: the flush marker is acknowledged N ms after the
   // images were synced, as by a gateway whose disk syncs slowly; the
   // connection goes on reading and heart-beating meanwhile.
   std::chrono::milliseconds flush_delay{0};
};

// When arg is one of the options above: true, with its value taken from
// value (null when arg was the last argument; the option then needs none or
// fails) and *used set to whether value was consumed.  A bad or missing value
// gives true with the text of the error in *err.  False for any other
// argument.
bool parse_misbehaviour(const std::string &arg, const char *value, Misbehaviour *m, bool *used,
                        std::string *err);

// The options' lines of the usage text.
const char *misbehaviour_usage();

} // namespace zugw

#endif
