// One connection of the gateway peer: the daemon of one CG speaking the
// gateway protocol.
//
// The first message must be the handshake; the peer answers it with the sync
// the options ask for, opens the replica image of every unit, and from then
// on writes each IO message into its unit's image and acknowledges it,
// acknowledges markers (the flush marker after syncing the images), statistics
// and profile records, answers each persist id with the same id, and sends a
// heartbeat and a US ack at every tick.  Anything malformed ends the
// connection with an error line; nothing a daemon sends can stop the peer.
#ifndef ZU_GATEWAY_PEER_H
#define ZU_GATEWAY_PEER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "daemon/gateway/gw_msg.h"
#include "gateway/misbehave.h"
#include "gateway/replica.h"
#include "gateway/stream.h"

namespace zugw {

// A line on standard output, flushed at once (tests and the demo read it).
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

enum class SyncMode { Auto, Full, Diff };

// IO data, acknowledgements and sync markers counted per connection and for
// the whole run.
struct Counters {
   uint64_t bytes = 0;  // IO data written to replicas
   uint64_t ios = 0;
   uint64_t sync_markers = 0;
   bool has_last = false;
   uint64_t last_seqno = 0;   // of the last IO message received
   bool has_acked = false;
   uint64_t acked_seqno = 0;  // of the last IO acknowledgement fully sent
   bool operator==(const Counters &) const = default;
   // "bytes B, ios I, last seqno S, acked seqno A, sync markers K" ("-" for a
   // seqno not seen yet).
   std::string text() const;
};

// What every connection of the peer shares.
struct Shared {
   std::string replica_dir;
   SyncMode sync = SyncMode::Auto;
   std::set<std::string> units_seen;  // units that had a handshake answered
   // Last persist ids acknowledged per CG, offered in the next handshake reply.
   std::map<std::string, std::pair<uint32_t, uint32_t>> persist_ids;  // source, target
   Counters total;
   // --ack-log: one line per IO acknowledgement sent (null: none).
   FILE *ack_log = nullptr;
   // --nonsense N: connections 1 to N answer their first IO message with
   // bytes that are no message (and leave the IO unapplied), for tests of a
   // gateway that misbehaves.
   int nonsense = 0;
   // The misbehaviours of real gateways (gateway/misbehave.h).
   Misbehaviour misbehave;
   // When the first handshake was answered (unset: not yet).
   std::optional<std::chrono::steady_clock::time_point> first_handshake;
   // The period of the heartbeats and US acks.
   std::chrono::milliseconds tick{1000};
};

using Clock = std::chrono::steady_clock;

class Connection {
public:
   Connection(int id, std::unique_ptr<Stream> stream, Shared *shared);
   Connection(const Connection &) = delete;
   Connection &operator=(const Connection &) = delete;

   // Reads and answers what has arrived, until `until` at the latest: the
   // heartbeat of the tick then due must not wait for a long run of IO
   // messages to be applied.  False when the connection is over (its error
   // line, if any, printed).
   bool on_readable(Clock::time_point until);
   // Sends queued output.  False when the connection failed.
   bool on_writable();
   // The heartbeat and US ack of one tick, once the handshake is answered.
   void tick();
   // What is due by now of the misbehaviours: acknowledgements held back
   // (the flush marker's among them), flow control and the close after it.  False when the connection is over.
   bool on_time(Clock::time_point now);
   // When on_time next has something to do (Clock::time_point::max(): never).
   Clock::time_point next_due() const;

   int fd() const { return stream_->fd(); }
   bool wants_read() const;
   // --stop-reading-after: this connection reads nothing more.
   bool reading_stopped() const { return reading_stopped_; }
   bool wants_write() const { return out_off_ < out_.size(); }
   // What to poll for, and whether on_readable is due after poll's revents
   // (the stream may hold bytes it already took from the socket).
   short poll_events() const
   {
      return stream_->poll_events(
         static_cast<short>((wants_read() ? POLLIN : 0) | (wants_write() ? POLLOUT : 0)));
   }
   bool readable(short revents) const
   {
      return (revents & (POLLIN | POLLHUP | POLLERR)) != 0 ||
             (wants_read() && stream_->read_ready(revents));
   }
   bool buffered() const { return wants_read() && stream_->buffered(); }
   // The progress line, when something changed since the last one or when forced.
   void print_progress(bool force);
   void print_closed() const;

private:
   struct Unit {
      zu_uuid_t id;
      std::unique_ptr<Image> image;
   };

   bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
   bool accept_header();
   bool handle();
   bool on_handshake(zu_gw_msg_ctx *ctx);
   bool on_io(zu_gw_msg_ctx *ctx);
   bool on_marker(zu_gw_msg_ctx *ctx);
   bool on_persist_id(zu_gw_msg_ctx *ctx);
   bool on_stats(zu_gw_msg_ctx *ctx);
   bool on_profile(zu_gw_msg_ctx *ctx);
   // Queues a built message.
   void queue(zu_gw_msg_ctx *ctx);
   void queue_bare(uint32_t type, uint64_t seqno);

   int id_;
   std::unique_ptr<Stream> stream_;
   Shared *shared_;
   bool replicating_ = false;
   bool nonsense_sent_ = false;
   std::string cg_;
   std::vector<Unit> units_;

   std::vector<uint8_t> msg_;  // the message being received
   uint64_t got_ = 0;          // bytes of it so far
   uint64_t need_ = 0;         // its whole size once the header is accepted, else 0
   zu_gw_msg_hdr hdr_{};

   std::string out_;           // output not yet sent, from out_off_
   size_t out_off_ = 0;
   uint64_t queued_total_ = 0;  // bytes ever queued
   uint64_t sent_total_ = 0;    // bytes ever sent
   // An IO acknowledgement queued: where its bytes end in the output, and
   // the IO it answers.
   struct IoAck {
      uint64_t end;  // queued_total_ at its end
      uint64_t seqno;
      size_t unit;   // index in units_
      uint64_t offset;
      uint64_t length;
      uint64_t sum;  // of the data, for the ack log
   };
   std::deque<IoAck> io_acks_;
   // The ack log line of an acknowledgement fully sent.
   void log_ack(const IoAck &ack) const;
   // Queues the acknowledgement of an applied IO (twice with
   // --duplicate-acks).
   void queue_io_ack(const IoAck &ack);

   // --ack-delay-ms: acknowledgements not yet due, in order.
   struct HeldAck {
      Clock::time_point due;
      IoAck ack;
   };
   std::deque<HeldAck> held_acks_;
   // --flush-delay-ms: the flush marker's acknowledgement not yet due, and
   // the seqno it answers.
   std::optional<std::pair<Clock::time_point, uint64_t>> held_flush_;
   // --flow-control-every: when the last sync ended, and when flow control was
   // asked for (unset: not yet).
   std::optional<Clock::time_point> sync_ended_;
   std::optional<Clock::time_point> flow_control_asked_;
   bool reading_stopped_ = false;

   Counters counters_;
   Counters printed_;
};

} // namespace zugw

#endif
