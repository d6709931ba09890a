// One connection of the gateway peer.
#include "gateway/peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/network/li_proto.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "host/data_sum.h"

namespace zugw {

namespace {

// The largest IO message taken: 64 MiB of data.
constexpr uint64_t kMaxIoMsg = ZU_GW_IO_FIRST_PIECE_LEN + (64ULL << 20);
// Reading stops while this much output waits for a daemon that does not read.
constexpr size_t kMaxOutput = 4u << 20;
// Messages handled per readable call, so one busy connection cannot starve
// the others.
constexpr int kReadBudget = 64;
// A receive buffer grown past this is given back after its message.
constexpr size_t kKeepBuffer = 1u << 20;

// "-" stands for a seqno not seen yet, as the COUNTS format in the usage text shows.
std::string seqno_text(bool has, uint64_t seqno)
{
   return has ? std::to_string(seqno) : "-";
}

std::string uuid_text(const zu_uuid_t &id)
{
   // zu_uuid_to_string fills a buffer of ZU_UUID_STR_LEN chars, which the returned std::string
   // then copies.
   char text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&id, text);
   return text;
}

} // namespace

// Every output line goes to stdout with the "zu-gateway: " prefix and is flushed at once, so a
// test reading the pipe sees each line as soon as it is said.
void say(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   fputs("zu-gateway: ", stdout);
   vfprintf(stdout, fmt, ap);
   fputc('\n', stdout);
   fflush(stdout);
   va_end(ap);
}

std::string Counters::text() const
{
   return "bytes " + std::to_string(bytes) + ", ios " + std::to_string(ios) + ", last seqno " +
          seqno_text(has_last, last_seqno) + ", acked seqno " +
          seqno_text(has_acked, acked_seqno) + ", sync markers " + std::to_string(sync_markers);
}

// msg_ starts with room for one header; accept_header grows it to the size of each message.
Connection::Connection(int id, std::unique_ptr<Stream> stream, Shared *shared)
   : id_(id), stream_(std::move(stream)), shared_(shared), msg_(ZU_GW_MSG_HDR_LEN)
{
}

// Prints the error and returns false, so a handler can end with return fail(...) and main's loop
// then closes the connection; the text is cut at 511 characters.
bool Connection::fail(const char *fmt, ...)
{
   char text[512];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   say("connection %d: error: %s", id_, text);
   return false;
}

bool Connection::wants_read() const
{
   // Stops asking for input when reading was stopped by --stop-reading-after or when 4 MiB or more
   // of output is still unsent, so a daemon that does not read its acknowledgements cannot make
   // the peer buffer without bound.
   return !reading_stopped_ && out_.size() - out_off_ < kMaxOutput;
}

bool Connection::on_readable(Clock::time_point until)
{
   // Each message goes through two reads: the header into msg_ while need_ is 0, then, once
   // accept_header has set need_, the rest of the message; after handle both counters go back to
   // 0. At most kReadBudget messages are handled per call.
   for (int handled = 0; handled < kReadBudget && !reading_stopped_;) {
      // Once one message has been handled, reading stops when the next tick is due, so heartbeats
      // keep time even under --apply-delay-ms; the first message of a call always proceeds.
      if (handled != 0 && Clock::now() >= until) {
         return true;
      }
      // The header is complete but not yet checked; this runs once per message, before any of its
      // body is read.
      if (need_ == 0 && got_ == ZU_GW_MSG_HDR_LEN && !accept_header()) {
         return false;
      }
      uint64_t target = need_ == 0 ? ZU_GW_MSG_HDR_LEN : need_;
      if (got_ < target) {
         // Reads only up to the end of the current message, never into the next, so msg_ always
         // holds exactly one message.
         ssize_t n = stream_->read(msg_.data() + got_, target - got_);
         if (n == kStreamAgain) {
            // No more input just now; got_ and need_ keep the partial message for the next call.
            return true;
         }
         if (n == kStreamError) {
            return fail("read failed: %s", stream_->error_text().c_str());
         }
         if (n == 0) {
            // End of input between messages is a normal close, ending the connection with no error
            // line; inside a message it is an error.
            return got_ == 0 ? false : fail("connection closed inside a message");
         }
         got_ += static_cast<uint64_t>(n);
         continue;
      }
      if (!handle()) {
         return false;
      }
      got_ = 0;
      need_ = 0;
      // After a large message, such as a 64 MiB IO, the buffer drops back to header size, so one
      // big write does not hold that memory for the life of the connection.
      if (msg_.size() > kKeepBuffer) {
         msg_.assign(ZU_GW_MSG_HDR_LEN, 0);
         msg_.shrink_to_fit();
      }
      handled++;
   }
   return true;
}

// Every length and type is checked here, before the body is read.
bool Connection::accept_header()
{
   // Copies the header out of msg_ before the resize below can move its storage.
   memcpy(&hdr_, msg_.data(), sizeof hdr_);
   if (!zu_gw_hdr_valid(&hdr_)) {
      return fail("bad message header (magic, version or constant)");
   }
   const uint32_t type = hdr_.messagetype;
   // The default limit, for every type the switch below does not change.
   uint64_t limit = ZU_GW_CTL_BUF_LEN;
   // Until a handshake is answered, only a handshake is taken; after it, only the replication
   // types listed below.
   if (!replicating_) {
      if (type != ZU_GW_MSG_HANDSHAKE) {
         return fail("first message is of type %u (%s), not a handshake", type,
                     zu_gw_msg_type_to_str(type));
      }
      limit = ZU_GW_HANDSHAKE_BUF_LEN;
   } else {
      switch (type) {
      case ZU_GW_MSG_IO:
         limit = kMaxIoMsg;
         break;
      case ZU_GW_MSG_HB:
         // A heartbeat carries no elements: a limit of the header length alone lets only length 0
         // through.
         limit = ZU_GW_MSG_HDR_LEN;
         break;
      case ZU_GW_MSG_MARKER:
      case ZU_GW_MSG_SOURCE_PERSIST_ID:
      case ZU_GW_MSG_TARGET_PERSIST_ID:
      case ZU_GW_MSG_STATS:
      case ZU_GW_MSG_PROFILE:
         break;
      default:
         return fail("unexpected message of type %u (%s)", type, zu_gw_msg_type_to_str(type));
      }
   }
   // The announced length is checked against the limit before need_ uses it, so no message can
   // size the buffer past its type's limit, as 64 MiB of data for an IO.
   if (!zu_gw_hdr_fits(&hdr_, limit)) {
      return fail("%s message announces %llu bytes of elements, more than %llu",
                  zu_gw_msg_type_to_str(type), static_cast<unsigned long long>(hdr_.length),
                  static_cast<unsigned long long>(limit - ZU_GW_MSG_HDR_LEN));
   }
   need_ = ZU_GW_MSG_HDR_LEN + hdr_.length;
   if (msg_.size() < need_) {
      // The buffer only grows here; on_readable shrinks it after a large message.
      msg_.resize(need_);
   }
   return true;
}

bool Connection::handle()
{
   zu_gw_msg_ctx ctx;
   // The context covers the whole message, header included, for the parser of its type.
   if (zu_init_msg_from_ostream(&ctx, msg_.data(), need_) != 0) {
      return fail("%s message with malformed elements", zu_gw_msg_type_to_str(hdr_.messagetype));
   }
   switch (hdr_.messagetype) {
   case ZU_GW_MSG_HANDSHAKE:
      return on_handshake(&ctx);
   case ZU_GW_MSG_IO:
      return on_io(&ctx);
   case ZU_GW_MSG_MARKER:
      return on_marker(&ctx);
   case ZU_GW_MSG_SOURCE_PERSIST_ID:
   case ZU_GW_MSG_TARGET_PERSIST_ID:
      return on_persist_id(&ctx);
   case ZU_GW_MSG_STATS:
      return on_stats(&ctx);
   case ZU_GW_MSG_PROFILE:
      return on_profile(&ctx);
   // Only heartbeats reach here, since accept_header lets no other unlisted type through.
   default:  // a heartbeat: nothing to answer
      return true;
   }
}

bool Connection::on_handshake(zu_gw_msg_ctx *ctx)
{
   auto req = std::make_unique<zu_gw_handshake_req>();
   if (zu_gw_parse_handshake(ctx, req.get()) != 0) {
      return fail("malformed handshake");
   }
   if (req->n_units == 0) {
      return fail("handshake announces no unit");
   }
   bool any_new = false;
   for (uint32_t i = 0; i < req->n_units; i++) {
      const zu_gw_unit_desc &u = req->units[i];
      std::string name = uuid_text(u.svdid);
      // Refuses a unit named twice in one handshake; units_ holds the units already taken from
      // this same handshake.
      for (const Unit &known : units_) {
         if (zu_uuid_cmp(&known.id, &u.svdid) == 0) {
            return fail("handshake announces unit %s twice", name.c_str());
         }
      }
      std::string err;
      std::unique_ptr<Image> image = Image::open(shared_->replica_dir, name, u.svd_size, &err);
      if (!image) {
         return fail("%s", err.c_str());
      }
      // any_new is true when at least one unit was not seen by any earlier connection of this run;
      // units_seen is updated only after the reply is built.
      any_new = any_new || shared_->units_seen.count(name) == 0;
      units_.push_back({u.svdid, std::move(image)});
   }
   cg_ = uuid_text(req->cg_id);

   // With --sync auto: the first connection naming a unit gets a full sync, and a reconnection
   // naming only known units gets a differential one.
   const bool full = shared_->sync == SyncMode::Full || (shared_->sync == SyncMode::Auto && any_new);
   zu_gw_handshake_reply reply = {};
   reply.sync_flags = full ? ZU_GW_SYNC_FLAG_FULL : ZU_GW_SYNC_FLAG_DIFF;
   // Persist ids recorded earlier for this CG, on any connection, are sent back in the reply; a CG
   // with none gets zeros.
   auto ids = shared_->persist_ids.find(cg_);
   if (ids != shared_->persist_ids.end()) {
      reply.source_persist_id = ids->second.first;
      reply.target_persist_id = ids->second.second;
   }
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   zu_gw_msg_ctx out;
   zu_gw_build_handshake_reply(&out, buf, sizeof buf, &reply);
   queue(&out);

   // Set once per run; the --close-after-handshake window is measured from it.
   if (!shared_->first_handshake) {
      shared_->first_handshake = Clock::now();
   }
   say("connection %d: handshake cg %s, vm %s, %u units, sync %s", id_, cg_.c_str(),
       uuid_text(req->vm_id).c_str(), req->n_units, full ? "full" : "diff");
   for (const Unit &u : units_) {
      shared_->units_seen.insert(uuid_text(u.id));
      say("connection %d: unit %s, %llu bytes, image %s", id_, uuid_text(u.id).c_str(),
          static_cast<unsigned long long>(u.image->size()), u.image->path().c_str());
   }
   // From now on accept_header takes replication messages and refuses a second handshake.
   replicating_ = true;
   return true;
}

bool Connection::on_io(zu_gw_msg_ctx *ctx)
{
   // Connections numbered up to --nonsense answer their first IO message, once, with a header's
   // length of 0xee bytes instead of an acknowledgement, leaving the image unwritten; later IO
   // messages are handled normally.
   if (id_ <= shared_->nonsense && !nonsense_sent_) {
      nonsense_sent_ = true;
      say("connection %d: answering IO seqno %llu with nonsense", id_,
          static_cast<unsigned long long>(hdr_.seqno));
      const std::string junk(ZU_GW_MSG_HDR_LEN, '\xee');
      out_ += junk;
      // Counted in queued_total_ so that IO acknowledgements queued later still line up with
      // sent_total_.
      queued_total_ += junk.size();
      return true;
   }
   zu_gw_io io;
   if (zu_gw_parse_io(ctx, &io) != 0) {
      return fail("malformed IO message, seqno %llu", static_cast<unsigned long long>(hdr_.seqno));
   }
   Unit *unit = nullptr;
   // The handshake refused duplicate units, so at most one unit matches.
   for (Unit &u : units_) {
      if (zu_uuid_cmp(&u.id, &io.svdid) == 0) {
         unit = &u;
      }
   }
   if (unit == nullptr) {
      return fail("IO seqno %llu for unit %s, which the handshake did not announce",
                  static_cast<unsigned long long>(hdr_.seqno), uuid_text(io.svdid).c_str());
   }
   if (shared_->misbehave.apply_delay.count() > 0) {
      // The sleep holds up the whole single-threaded loop, so every connection waits, not just
      // this one.
      std::this_thread::sleep_for(shared_->misbehave.apply_delay);
   }
   std::string err;
   if (!unit->image->write(io.sector, io.data, io.datalen, &err)) {
      return fail("IO seqno %llu: %s", static_cast<unsigned long long>(hdr_.seqno), err.c_str());
   }
   // Both the connection's own counts and the run's totals get the IO.
   for (Counters *c : {&counters_, &shared_->total}) {
      c->bytes += io.datalen;
      c->ios++;
      c->has_last = true;
      c->last_seqno = hdr_.seqno;
   }
   // The checksum is worked out only when there is an ack log to write it to.
   const uint64_t sum = shared_->ack_log != nullptr ? zuhost::data_sum(io.data, io.datalen) : 0;
   // The byte offset is sector * 512, so sector 8 is byte 4096; the unit is kept as its index in
   // units_, and end is left 0 until queue_io_ack fills it.
   const IoAck ack = {0, hdr_.seqno, static_cast<size_t>(unit - units_.data()), io.sector * 512,
                      io.datalen, sum};
   if (shared_->misbehave.ack_delay.count() > 0) {
      // With one fixed delay, later acks fall due later, so held_acks_ stays in due order and
      // on_time can take them from the front.
      held_acks_.push_back({Clock::now() + shared_->misbehave.ack_delay, ack});
   } else {
      queue_io_ack(ack);
   }
   // Only connection 1, and only at exactly N applied IO messages; an IO answered with nonsense is
   // not counted.
   if (id_ == 1 && shared_->misbehave.stop_reading_after != 0 &&
       counters_.ios == shared_->misbehave.stop_reading_after) {
      reading_stopped_ = true;
      say("connection %d: stopped reading after %llu IO messages", id_,
          static_cast<unsigned long long>(counters_.ios));
   }
   return true;
}

void Connection::queue_io_ack(const IoAck &ack)
{
   queue_bare(ZU_GW_MSG_IO, ack.seqno);
   io_acks_.push_back(ack);
   // end is the total of bytes queued once this ack is in out_, so once sent_total_ reaches it the
   // ack has been written and on_writable counts it as acked; a duplicate, queued after, is not
   // tracked.
   io_acks_.back().end = queued_total_;
   if (shared_->misbehave.duplicate_acks) {
      queue_bare(ZU_GW_MSG_IO, ack.seqno);
   }
}

bool Connection::on_marker(zu_gw_msg_ctx *ctx)
{
   zu_gw_marker m;
   if (zu_gw_parse_marker(ctx, &m) != 0) {
      return fail("malformed marker message");
   }
   const auto dropping = shared_->misbehave.close_after_handshake;
   // A start marker inside the window closes the connection without an answer; first_handshake is
   // always set by then, since markers are only taken after a handshake.
   if (m.marker == REPLICATION_START && dropping.count() != 0 &&
       Clock::now() - *shared_->first_handshake < dropping) {
      say("connection %d: closing after its handshake", id_);
      return false;
   }
   if (zu_cg_marker_is_sync(m.marker)) {
      counters_.sync_markers++;
      shared_->total.sync_markers++;
   }
   // The end of a sync starts the --flow-control-every clock.
   if (m.marker == CG_FULL_SYNC_END || m.marker == CG_DRL_SYNC_END) {
      sync_ended_ = Clock::now();
   }
   if (m.has_sync_bytes) {
      say("connection %d: marker %s seqno %llu, total sync bytes %llu, pending sync bytes %llu",
          id_, zu_cg_marker_to_str(m.marker), static_cast<unsigned long long>(hdr_.seqno),
          static_cast<unsigned long long>(m.total_sync_bytes),
          static_cast<unsigned long long>(m.pending_sync_bytes));
   } else {
      say("connection %d: marker %s seqno %llu", id_, zu_cg_marker_to_str(m.marker),
          static_cast<unsigned long long>(hdr_.seqno));
   }
   if (m.marker == REPLICATION_FLUSH) {
      // Everything before the flush marker is on disk before it is echoed.
      for (Unit &u : units_) {
         std::string err;
         if (!u.image->sync(&err)) {
            return fail("%s", err.c_str());
         }
      }
      if (shared_->misbehave.flush_delay.count() > 0) {
         // The echo is held until due and sent by on_time; reading goes on meanwhile.
         held_flush_ = std::make_pair(Clock::now() + shared_->misbehave.flush_delay, hdr_.seqno);
         return true;
      }
   }
   queue_bare(ZU_GW_MSG_MARKER, hdr_.seqno);
   return true;
}

bool Connection::on_persist_id(zu_gw_msg_ctx *ctx)
{
   uint32_t id = 0;
   if (zu_gw_parse_persist_id(ctx, &id) != 0) {
      return fail("malformed persist id message");
   }
   const bool source = hdr_.messagetype == ZU_GW_MSG_SOURCE_PERSIST_ID;
   // operator[] creates a zeroed pair for a CG seen here for the first time, so only the half
   // being set changes.
   auto &ids = shared_->persist_ids[cg_];
   (source ? ids.first : ids.second) = id;
   say("connection %d: %s persist_id %u", id_, source ? "source" : "target", id);
   uint8_t buf[ZU_GW_MSG_HDR_LEN + 64];
   zu_gw_msg_ctx out;
   // The reply carries the same type and id back.
   zu_gw_build_persist_id(&out, buf, sizeof buf, hdr_.messagetype, id);
   queue(&out);
   return true;
}

bool Connection::on_stats(zu_gw_msg_ctx *ctx)
{
   uint64_t total = 0, pending = 0;
   if (zu_gw_parse_stats(ctx, &total, &pending) != 0) {
      return fail("malformed statistics message");
   }
   say("connection %d: stats total sync bytes %llu, pending sync bytes %llu", id_,
       static_cast<unsigned long long>(total), static_cast<unsigned long long>(pending));
   queue_bare(ZU_GW_MSG_STATS, hdr_.seqno);
   return true;
}

bool Connection::on_profile(zu_gw_msg_ctx *ctx)
{
   zu_li_profile_rec_t rec;
   if (zu_gw_parse_profile(ctx, &rec) != 0) {
      return fail("malformed profile message");
   }
   // The record is only checked to be well formed, then acknowledged.
   queue_bare(ZU_GW_MSG_PROFILE, hdr_.seqno);
   return true;
}

void Connection::queue(zu_gw_msg_ctx *ctx)
{
   // Takes the message piece by piece into out_; queued_total_ counts every byte ever queued on
   // this connection, which IO ack ends are measured against.
   zu_init_msg_context(ctx);
   uint64_t len = 0;
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
      out_.append(reinterpret_cast<const char *>(p), len);
      queued_total_ += len;
   }
}

void Connection::queue_bare(uint32_t type, uint64_t seqno)
{
   uint8_t buf[ZU_GW_MSG_HDR_LEN];
   zu_gw_msg_ctx ctx;
   zu_gw_build_bare(&ctx, buf, sizeof buf, type, seqno);
   queue(&ctx);
}

void Connection::log_ack(const IoAck &ack) const
{
   if (shared_->ack_log == nullptr) {
      return;
   }
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   // Real-time seconds with microseconds taken from tv_nsec / 1000, as the --ack-log format in the
   // usage text gives.
   fprintf(shared_->ack_log, "%lld.%06ld %s %llu %llu %llu %016llx\n",
           static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
           uuid_text(units_[ack.unit].id).c_str(), static_cast<unsigned long long>(ack.offset),
           static_cast<unsigned long long>(ack.length), static_cast<unsigned long long>(ack.seqno),
           static_cast<unsigned long long>(ack.sum));
}

bool Connection::on_writable()
{
   // Writes until the stream would block; a partial write moves out_off_ by what went out.
   while (out_off_ < out_.size()) {
      ssize_t n = stream_->write(out_.data() + out_off_, out_.size() - out_off_);
      if (n == kStreamAgain) {
         break;
      }
      if (n < 0) {
         return fail("write failed: %s", stream_->error_text().c_str());
      }
      out_off_ += static_cast<size_t>(n);
      sent_total_ += static_cast<uint64_t>(n);
   }
   bool logged = false;
   // Acks whose last byte has gone out are counted as acked and logged in queue order.
   while (!io_acks_.empty() && io_acks_.front().end <= sent_total_) {
      for (Counters *c : {&counters_, &shared_->total}) {
         c->has_acked = true;
         c->acked_seqno = io_acks_.front().seqno;
      }
      log_ack(io_acks_.front());
      logged = true;
      io_acks_.pop_front();
   }
   // One flush per call, after all acks it logged, rather than one per line.
   if (logged && shared_->ack_log != nullptr) {
      fflush(shared_->ack_log);
   }
   // When everything is sent the buffer is emptied; otherwise sent bytes are cut from the front
   // only once they pass 4 MiB, so out_ does not keep growing with sent data.
   if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
   } else if (out_off_ > kMaxOutput) {
      out_.erase(0, out_off_);
      out_off_ = 0;
   }
   return true;
}

void Connection::tick()
{
   // No heartbeats or US acks before the handshake is answered.
   if (replicating_) {
      queue_bare(ZU_GW_MSG_HB, 0);
      queue_bare(ZU_GW_MSG_US_ACK, 0);
   }
}

bool Connection::on_time(Clock::time_point now)
{
   // Held acks go out in order once due, each through queue_io_ack so they are tracked as sent
   // like any other.
   while (!held_acks_.empty() && held_acks_.front().due <= now) {
      queue_io_ack(held_acks_.front().ack);
      held_acks_.pop_front();
   }
   if (held_flush_ && held_flush_->first <= now) {
      queue_bare(ZU_GW_MSG_MARKER, held_flush_->second);
      held_flush_.reset();
   }
   const auto every = shared_->misbehave.flow_control_every;
   if (every.count() == 0 || !replicating_) {
      return true;
   }
   if (!flow_control_asked_) {
      // Asked once, only after a sync has ended and `every` has passed since; a connection whose
      // sync never ends is never asked.
      if (sync_ended_ && now - *sync_ended_ >= every) {
         say("connection %d: asking for flow control", id_);
         queue_bare(ZU_GW_MSG_FLOW_CONTROL, 0);
         flow_control_asked_ = now;
      }
      return true;
   }
   // Ready again once everything owed has gone out: the daemon connects anew.
   if (held_acks_.empty() && !held_flush_ && !wants_write() &&
       now - *flow_control_asked_ >= shared_->tick) {
      // Closes once nothing held or unsent is left and at least a tick has passed since asking:
      // with 1 s ticks, a request at t closes at t + 1 s at the earliest.
      say("connection %d: closing after flow control", id_);
      return false;
   }
   return true;
}

Clock::time_point Connection::next_due() const
{
   // The earliest deadline this connection has, so main's poll wakes for it; max when there is
   // none.
   Clock::time_point due = Clock::time_point::max();
   if (!held_acks_.empty()) {
      due = held_acks_.front().due;
   }
   if (held_flush_) {
      due = std::min(due, held_flush_->first);
   }
   const auto every = shared_->misbehave.flow_control_every;
   if (every.count() != 0 && replicating_) {
      if (flow_control_asked_) {
         // Matches the deadlines on_time checks: the close a tick after asking, or the request
         // `every` after the sync ended.
         due = std::min(due, *flow_control_asked_ + shared_->tick);
      } else if (sync_ended_) {
         due = std::min(due, *sync_ended_ + every);
      }
   }
   return due;
}

void Connection::print_progress(bool force)
{
   // Before the handshake a connection prints nothing; unchanged counts are skipped unless forced.
   if (!replicating_ || (!force && counters_ == printed_)) {
      return;
   }
   printed_ = counters_;
   say("progress: connection %d, cg %s, %s", id_, cg_.c_str(), counters_.text().c_str());
}

void Connection::print_closed() const
{
   say("connection %d closed: %s", id_, counters_.text().c_str());
}

} // namespace zugw
