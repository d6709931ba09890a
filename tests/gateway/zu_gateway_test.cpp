// The zu-gateway peer driven over loopback by a client that builds its
// messages with the daemon's own builders: the handshake answer, replica
// images, acknowledgements, unsolicited messages, malformed input and the
// output lines tests and the demo wait on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "host/data_sum.h"
#include "tests/support/cim_invoke_run.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/gw_wire.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

// Starts the zu-gateway binary from the build tree and drives it over loopback with clients that
// build their messages with the daemon's own builders. GatewayTest::start launches a GwPeer on a
// fresh TempRoot replica folder, and TearDown sends it SIGTERM and expects exit 0, so every
// fixture test also checks a clean shutdown. Every connection must send its handshake before
// anything else, because the peer reads the first message as the handshake; handshake, send_io and
// answered wrap the build, send, receive and check steps. Results are checked both on the wire and
// in the peer's output lines, which name connections by a number counted from 1 in accept order.
// The command-line tests run the binary directly through HostProcess and compare its exit code and
// its exact stderr and stdout.
const std::string kGateway = std::string(ZU_BUILD_DIR) + "/bin/zu-gateway";

// A negative status or a death by signal gives -1, so a crash or a failed wait never passes as
// exit code 0.
int exit_code(int status)
{
   return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the text form of a UUID, the form the peer prints in its output lines and uses in image
// file names.
std::string text_of(const zu_uuid_t &u)
{
   char t[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&u, t);
   return t;
}

// The svdid comes from seed and the third field from seed + 100, with size in bytes; the tests
// reuse a seed to mean the same unit, so unit(2, 1 << 20) built twice names one image.
zu_gw_unit_desc unit(uint8_t seed, uint64_t size)
{
   return {seeded_uuid(seed), size, seeded_uuid(seed + 100)};
}

// Byte i is seed + 31*i + i/512, cut to 8 bits. Since 31*512 is a multiple of 256, without the i
// >> 9 term every 512-byte sector would repeat the first; with it, for seed 1, byte 0 is 1 and
// byte 512 is 2, so a sector written at the wrong offset shows up in the comparisons.
std::string pattern(size_t n, uint8_t seed)
{
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = static_cast<char>(seed + i * 31 + (i >> 9));
   }
   return s;
}

// Sends the handshake; the reply must be the first thing the peer sends.
std::optional<zu_gw_handshake_reply> handshake(GwClient &c, uint8_t cg_seed,
                                               const std::vector<zu_gw_unit_desc> &units)
{
   // The CG id comes from cg_seed and the VM id from cg_seed + 1; the result is nullopt when
   // building, sending, receiving or parsing fails, or when the first message back is not a
   // handshake.
   std::vector<uint8_t> buf(ZU_GW_HANDSHAKE_BUF_LEN);
   zu_gw_msg_ctx ctx;
   // handshake(c, 40, ...) therefore announces cg seeded_uuid(40) and vm seeded_uuid(41), the two
   // ids the peer's handshake line is checked for.
   const zu_uuid_t cg = seeded_uuid(cg_seed), vm = seeded_uuid(cg_seed + 1);
   if (zu_gw_build_handshake(&ctx, buf.data(), buf.size(), &cg, &vm,
                             static_cast<uint32_t>(units.size()), units.data(), nullptr) != 0 ||
       !c.send(&ctx)) {
      return std::nullopt;
   }
   // Plain recv takes whatever comes first, so any heartbeat sent ahead of the reply would fail
   // the handshake here, which is the order the comment above requires.
   std::optional<GwMsg> m = c.recv();
   // 48 is the header length used throughout this file; header and elements together must fit in a
   // reply buffer of ZU_GW_REPLY_BUF_LEN.
   if (!m || m->hdr.messagetype != ZU_GW_MSG_HANDSHAKE || m->hdr.length > ZU_GW_REPLY_BUF_LEN - 48) {
      return std::nullopt;
   }
   // The parser works on one contiguous message, so the header and the elements received apart are
   // joined again in their stream order.
   std::vector<uint8_t> whole(sizeof m->hdr + m->elems.size());
   memcpy(whole.data(), &m->hdr, sizeof m->hdr);
   memcpy(whole.data() + sizeof m->hdr, m->elems.data(), m->elems.size());
   zu_gw_msg_ctx rctx;
   if (zu_init_msg_from_ostream(&rctx, whole.data(), whole.size()) != 0) {
      return std::nullopt;
   }
   // Zero-initialised, so any field the parse does not set reads as 0; callers judge the reply by
   // its result, sync_flags and present fields.
   zu_gw_handshake_reply reply = {};
   zu_gw_parse_handshake_reply(&m->hdr, &rctx, &reply);
   return reply;
}

// Sectors are 512 bytes, as the image comparisons below assume; false if either the build or the
// send fails.
bool send_io(GwClient &c, uint64_t seqno, const zu_gw_unit_desc &u, uint64_t sector,
             const std::string &data)
{
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   return zu_gw_build_io(&ctx, buf, sizeof buf, seqno, &u.svdid, sector, data.data(),
                         data.size()) == 0 &&
          c.send(&ctx);
}

// The next answer is a header-only message of this type and seqno.
::testing::AssertionResult answered(GwClient &c, uint32_t type, uint64_t seqno)
{
   // recv_answer is used here, while handshake uses plain recv for the first message.
   std::optional<GwMsg> m = c.recv_answer();
   if (!m) {
      return ::testing::AssertionFailure() << "no answer";
   }
   // An answer must also have length 0 and pass zu_gw_hdr_valid, so an acknowledgement that
   // carries elements or a damaged header fails as well as one with the wrong type or seqno.
   if (m->hdr.messagetype != type || m->hdr.seqno != seqno || m->hdr.length != 0 ||
       !zu_gw_hdr_valid(&m->hdr)) {
      return ::testing::AssertionFailure()
             << "type " << m->hdr.messagetype << " seqno " << m->hdr.seqno << " length "
             << m->hdr.length << ", expected type " << type << " seqno " << seqno;
   }
   return ::testing::AssertionSuccess();
}

// Each test gets its own TempRoot, so replica images and the peer's connection numbering start
// fresh; start must run before peer_ is used.
class GatewayTest : public ::testing::Test {
protected:
   // GwPeer receives the replica folder plus any extra arguments and environment; port 0 means the
   // peer did not come up and its stderr is shown. An ASSERT here ends only start, not the calling
   // test.
   void start(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {})
   {
      peer_ = std::make_unique<GwPeer>(replicas(), args, env);
      ASSERT_NE(peer_->port(), 0) << peer_->proc().err();
   }
   void TearDown() override
   {
      // Skipped when start never ran or the peer never started; otherwise the peer must exit 0
      // within 10 s of SIGTERM, printing its stdout if not.
      if (peer_ && peer_->proc().started()) {
         peer_->proc().signal(SIGTERM);
         EXPECT_EQ(exit_code(peer_->proc().wait_exit(10000)), 0) << peer_->proc().out();
      }
   }
   std::string replicas() const { return root_.path() + "/replicas"; }
   // One image file per svdid, named by its text form: <replicas>/<svdid>.img, shared by every
   // connection that announces that unit.
   std::string image(const zu_gw_unit_desc &u) const
   {
      return replicas() + "/" + text_of(u.svdid) + ".img";
   }

   TempRoot root_;
   std::unique_ptr<GwPeer> peer_;
};

// ------------------------------------------------------------ command line

TEST(GatewayCommandLine, HelpAndBadArguments)
{
   // --help exits 0 and prints the usage line on stdout.
   HostProcess help(kGateway, {"--help"}, {});
   EXPECT_EQ(exit_code(help.wait_exit(5000)), 0);
   EXPECT_NE(help.out().find("usage: zu-gateway --listen ADDR:PORT --replica-dir DIR "
                             "[--sync auto|full|diff]"),
             std::string::npos);
   // Each refusal is its reason on one line, not the whole help.
   const std::string base[] = {"--listen", "127.0.0.1:0", "--replica-dir", "/tmp"};
   // Prepends the valid --listen and --replica-dir pair, so the appended option is the only thing
   // wrong with each case.
   auto with = [&](std::vector<std::string> more) {
      more.insert(more.begin(), std::begin(base), std::end(base));
      return more;
   };
   struct Case {
      std::vector<std::string> args;
      std::string err;
   };
   // A value-taking option given last without its value is refused in two ways: --sync alone
   // counts as an unknown or incomplete argument, while --flow-control-every, --apply-delay-ms,
   // --flush-delay-ms and --close-after-handshake alone give their own range message.
   const Case cases[] = {
      {{}, "--listen and --replica-dir are required; see --help"},
      {{"--listen", "127.0.0.1:0"}, "--listen and --replica-dir are required; see --help"},
      {{"--replica-dir", "/tmp"}, "--listen and --replica-dir are required; see --help"},
      {{"--listen", "127.0.0.1", "--replica-dir", "/tmp"}, "--listen takes ADDR:PORT, not 127.0.0.1"},
      {{"--listen", "127.0.0.1:http", "--replica-dir", "/tmp"},
       "--listen takes ADDR:PORT, not 127.0.0.1:http"},
      {with({"--sync", "sometimes"}), "--sync takes auto, full or diff, not sometimes"},
      {with({"--verbose"}), "unknown or incomplete argument: --verbose; see --help"},
      {with({"--sync"}), "unknown or incomplete argument: --sync; see --help"},
      {with({"--flow-control-every", "0"}), "--flow-control-every takes seconds from 1 to 86400"},
      {with({"--flow-control-every"}), "--flow-control-every takes seconds from 1 to 86400"},
      {with({"--ack-delay-ms", "-5"}), "--ack-delay-ms takes milliseconds from 0 to 600000"},
      {with({"--ack-delay-ms", "soon"}), "--ack-delay-ms takes milliseconds from 0 to 600000"},
      {with({"--stop-reading-after", "0"}), "--stop-reading-after takes a count of IO messages from 1"},
      {with({"--stop-reading-after", "2x"}), "--stop-reading-after takes a count of IO messages from 1"},
      {with({"--apply-delay-ms", "60001"}), "--apply-delay-ms takes milliseconds from 0 to 60000"},
      {with({"--apply-delay-ms"}), "--apply-delay-ms takes milliseconds from 0 to 60000"},
      {with({"--flush-delay-ms", "600001"}), "--flush-delay-ms takes milliseconds from 0 to 600000"},
      {with({"--flush-delay-ms"}), "--flush-delay-ms takes milliseconds from 0 to 600000"},
      {with({"--close-after-handshake", "0"}), "--close-after-handshake takes seconds from 1 to 86400"},
      {with({"--close-after-handshake"}), "--close-after-handshake takes seconds from 1 to 86400"},
   };
   for (const Case &c : cases) {
      HostProcess p(kGateway, c.args, {});
      // Argument errors exit 2, unlike the exit 1 that RefusalsSayWhy expects for an unusable
      // replica folder.
      EXPECT_EQ(exit_code(p.wait_exit(5000)), 2) << testing::PrintToString(c.args);
      // The whole of stderr is compared, so the refusal must be exactly one line prefixed with
      // "zu-gateway: ", not the help text.
      EXPECT_EQ(p.err(), "zu-gateway: " + c.err + "\n") << testing::PrintToString(c.args);
      EXPECT_EQ(p.out(), "") << testing::PrintToString(c.args);
   }
}

// Port range errors exit 2 and replica-folder errors exit 1, each with a single stderr line.
TEST(GatewayCommandLine, RefusalsSayWhy)
{
   TempRoot root;
   const std::string dir = root.path() + "/replicas";
   const std::string file = root.path() + "/a-file";
   write_file(file, "x");
   struct Case {
      std::vector<std::string> args;
      int exit;
      std::string err;
   };
   // 18446744073709551617 is 2^64 + 1, which would come out as the valid port 1 if read modulo
   // 2^64; the case requires it be refused and echoed digit for digit. The bracketed [::1] form
   // gets as far as the port check.
   const Case cases[] = {
      {{"--listen", "127.0.0.1:99999", "--replica-dir", dir}, 2,
       "zu-gateway: --listen port 99999 is outside 1 to 65535 (0 picks a free one)\n"},
      {{"--listen", "127.0.0.1:65536", "--replica-dir", dir}, 2,
       "zu-gateway: --listen port 65536 is outside 1 to 65535 (0 picks a free one)\n"},
      {{"--listen", "[::1]:18446744073709551617", "--replica-dir", dir}, 2,
       "zu-gateway: --listen port 18446744073709551617 is outside 1 to 65535 (0 picks a free "
       "one)\n"},
      {{"--listen", "127.0.0.1:0", "--replica-dir", root.path() + "/none/dir"}, 1,
       "zu-gateway: cannot use " + root.path() +
          "/none/dir as replica folder: No such file or directory\n"},
      {{"--listen", "127.0.0.1:0", "--replica-dir", file}, 1,
       "zu-gateway: cannot use " + file + " as replica folder: not a folder\n"},
   };
   for (const Case &c : cases) {
      HostProcess p(kGateway, c.args, {});
      EXPECT_EQ(exit_code(p.wait_exit(5000)), c.exit) << testing::PrintToString(c.args);
      EXPECT_EQ(p.err(), c.err);
      EXPECT_EQ(p.out(), "") << testing::PrintToString(c.args);
   }
   // Nothing was made on the way.
   struct stat st;
   // None of the refused runs created the replica folder.
   EXPECT_NE(stat(dir.c_str(), &st), 0);
}

// ----------------------------------------------------------------- handshake

TEST_F(GatewayTest, HandshakeAnswerFollowsTheSyncOption)
{
   // Three 1 MiB units; only their set per handshake changes between steps.
   const zu_gw_unit_desc a = unit(1, 1 << 20), b = unit(2, 1 << 20), c = unit(3, 1 << 20);
   struct Step {
      std::vector<zu_gw_unit_desc> units;
      uint8_t flags;
   };
   // In auto mode a handshake is answered FULL when one of its units has not been announced before
   // ({a, b} first, then {b, c} with c new) and DIFF when all have ({a, b} again, then {c}). full
   // and diff answer the same flag on every step.
   const struct {
      const char *mode;
      std::vector<Step> steps;
   } cases[] = {
      {"auto", {{{a, b}, ZU_GW_SYNC_FLAG_FULL}, {{a, b}, ZU_GW_SYNC_FLAG_DIFF},
                {{b, c}, ZU_GW_SYNC_FLAG_FULL}, {{c}, ZU_GW_SYNC_FLAG_DIFF}}},
      {"full", {{{a}, ZU_GW_SYNC_FLAG_FULL}, {{a}, ZU_GW_SYNC_FLAG_FULL}}},
      {"diff", {{{a}, ZU_GW_SYNC_FLAG_DIFF}, {{a, b}, ZU_GW_SYNC_FLAG_DIFF}}},
   };
   for (const auto &mode : cases) {
      // Each mode gets its own peer and replica folder, so auto's history starts empty; this peer
      // is local rather than peer_, so the loop stops it and checks exit 0 itself.
      GwPeer peer(replicas() + "-" + mode.mode, {"--sync", mode.mode});
      ASSERT_NE(peer.port(), 0) << mode.mode;
      int step = 0;
      for (const Step &s : mode.steps) {
         step++;
         // A new client per step, so the peer's connection number equals step.
         GwClient client(peer.port());
         ASSERT_TRUE(client.ok());
         // Every step uses cg seed 40, so all steps are one CG reconnecting.
         std::optional<zu_gw_handshake_reply> reply = handshake(client, 40, s.units);
         ASSERT_TRUE(reply) << mode.mode << " step " << step;
         EXPECT_EQ(reply->result, 0) << mode.mode << " step " << step;
         EXPECT_EQ(reply->sync_flags, s.flags) << mode.mode << " step " << step;
         // 0x1f sets the five low bits of the reply's presence mask.
         EXPECT_EQ(reply->present, 0x1fu) << "every element the daemon looks up";
         const std::string line = "connection " + std::to_string(step) + ": handshake cg " +
                                  text_of(seeded_uuid(40)) + ", vm " + text_of(seeded_uuid(41)) + ", " +
                                  std::to_string(s.units.size()) + " units, sync " +
                                  (s.flags == ZU_GW_SYNC_FLAG_FULL ? "full" : "diff");
         EXPECT_TRUE(peer.wait_text(line)) << peer.proc().out();
      }
      peer.proc().signal(SIGTERM);
      EXPECT_EQ(exit_code(peer.proc().wait_exit(10000)), 0);
   }
}

// ------------------------------------------------------------------ data

TEST_F(GatewayTest, IoLandsInTheReplicaImagesOfSeveralCgsAndIsAcknowledgedBySeqno)
{
   start();
   // a is 8 MiB, b is 64 KiB (sectors 0 to 127) and c is 1 MiB (sectors 0 to 2047); a and b share
   // connection one, c is on connection two.
   const zu_gw_unit_desc a = unit(1, 8 << 20), b = unit(2, 64 << 10), c = unit(3, 1 << 20);
   GwClient one(peer_->port()), two(peer_->port());
   ASSERT_TRUE(one.ok() && two.ok());
   ASSERT_TRUE(handshake(one, 10, {a, b}));
   ASSERT_TRUE(handshake(two, 20, {c}));

   struct Write {
      GwClient *client;
      const zu_gw_unit_desc *u;
      uint64_t seqno;
      uint64_t sector;
      std::string data;
   };
   // c's write at sector 2048 - 8 = 2040 covers 8 sectors and ends on sector 2047; b's write at
   // sector 127 is its last sector.
   const std::vector<Write> writes = {
      {&one, &a, 5, 8, pattern(4096, 1)},
      {&two, &c, 900, 0, pattern(512, 2)},
      {&one, &b, 6, 0, pattern(512, 3)},
      {&one, &a, 9, 2048, pattern(1 << 20, 4)},            // larger than any single read
      {&two, &c, 901, (1 << 20) / 512 - 8, pattern(4096, 5)},  // ends at the last byte
      {&one, &b, 10, 127, pattern(512, 6)},                // the last sector
   };
   // Each write waits for its acknowledgement before the next goes, so answers on each client come
   // in table order.
   for (const Write &w : writes) {
      ASSERT_TRUE(send_io(*w.client, w.seqno, *w.u, w.sector, w.data));
      EXPECT_TRUE(answered(*w.client, ZU_GW_MSG_IO, w.seqno));
   }
   // After the acknowledgement the data is in the image file.
   for (const Write &w : writes) {
      std::string img = read_file(image(*w.u));
      // The image is as long as the unit even after writes that touch only parts of it.
      ASSERT_EQ(img.size(), w.u->svd_size);
      EXPECT_EQ(img.compare(w.sector * 512, w.data.size(), w.data), 0) << w.seqno;
   }
   // Connection 1 carried 4096 + 512 + 1048576 + 512 = 1053696 bytes in 4 IOs, the last seqno 10;
   // connection 2 carried 512 + 4096 = 4608 bytes in 2 IOs, the last seqno 901.
   EXPECT_TRUE(peer_->wait_text("progress: connection 1, cg " + text_of(seeded_uuid(10)) +
                                ", bytes 1053696, ios 4, last seqno 10, acked seqno 10, "
                                "sync markers 0"))
      << peer_->proc().out();
   EXPECT_TRUE(peer_->wait_text("progress: connection 2, cg " + text_of(seeded_uuid(20)) +
                                ", bytes 4608, ios 2, last seqno 901, acked seqno 901, "
                                "sync markers 0"));
}

TEST_F(GatewayTest, MarkersPersistIdsStatsAndProfilesAreAnswered)
{
   start();
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(c.ok());
   ASSERT_TRUE(handshake(c, 10, {a}));
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;

   // Each marker is answered with its own seqno, here 0.
   const struct {
      uint32_t marker;
      uint64_t seqno, total, pending;
   } markers[] = {
      {REPLICATION_START, 0, 0, 0},
      {CG_FULL_SYNC_START, 0, 1 << 20, 1 << 20},
      {CG_FULL_SYNC_END, 0, 0, 0},
   };
   for (const auto &m : markers) {
      ASSERT_EQ(zu_gw_build_marker(&ctx, buf, sizeof buf, m.marker, m.seqno, m.total, m.pending), 0);
      ASSERT_TRUE(c.send(&ctx));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_MARKER, m.seqno)) << zu_cg_marker_to_str(m.marker);
   }
   ASSERT_TRUE(send_io(c, 41, a, 0, pattern(512, 9)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 41));
   // The flush marker is echoed with its seqno, the last IO's plus one.
   ASSERT_EQ(zu_gw_build_marker(&ctx, buf, sizeof buf, REPLICATION_FLUSH, 42, 0, 0), 0);
   ASSERT_TRUE(c.send(&ctx));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_MARKER, 42));

   // Each persist id is answered with a message of its own type holding one 20-byte element, from
   // which the same id must be read back.
   for (uint32_t type : {ZU_GW_MSG_SOURCE_PERSIST_ID, ZU_GW_MSG_TARGET_PERSIST_ID}) {
      ASSERT_EQ(zu_gw_build_persist_id(&ctx, buf, sizeof buf, type, 100000000), 0);
      ASSERT_TRUE(c.send(&ctx));
      std::optional<GwMsg> ack = c.recv_answer();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->hdr.messagetype, type);
      ASSERT_EQ(ack->hdr.length, 20u) << "one element: the daemon takes the id at offset 16";
      uint32_t id = 0;
      ASSERT_EQ(zu_gw_persist_ack_id(ack->elems.data(), ack->hdr.length, &id), 0);
      EXPECT_EQ(id, 100000000u);
   }

   // Stats and profile messages are answered header-only with seqno 0.
   ASSERT_EQ(zu_gw_build_stats(&ctx, buf, sizeof buf, 10, 5), 0);
   ASSERT_TRUE(c.send(&ctx));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_STATS, 0));
   zu_li_profile_rec_t rec = {1, "zu_io_2_gw_ts", 7};
   ASSERT_EQ(zu_gw_build_profile(&ctx, buf, sizeof buf, &rec), 0);
   ASSERT_TRUE(c.send(&ctx));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_PROFILE, 0));
   // The daemon's heartbeat needs no answer: the next answer is the IO's.
   ASSERT_EQ(zu_gw_build_bare(&ctx, buf, sizeof buf, ZU_GW_MSG_HB, 0), 0);
   ASSERT_TRUE(c.send(&ctx));
   ASSERT_TRUE(send_io(c, 43, a, 1, pattern(512, 10)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 43));

   // The peer prints CG_FULL_SYNC_START and CG_FULL_SYNC_END without the CG_ prefix.
   for (const char *line : {"connection 1: marker REPLICATION_START seqno 0",
                            "connection 1: marker FULL_SYNC_START seqno 0, total sync bytes "
                            "1048576, pending sync bytes 1048576",
                            "connection 1: marker FULL_SYNC_END seqno 0",
                            "connection 1: marker REPLICATION_FLUSH seqno 42",
                            "connection 1: source persist_id 100000000",
                            "connection 1: target persist_id 100000000",
                            "connection 1: stats total sync bytes 10, pending sync bytes 5"}) {
      EXPECT_TRUE(peer_->wait_text(std::string("zu-gateway: ") + line + "\n")) << line;
   }

   // A new connection of the CG is offered the ids acknowledged last.
   GwClient again(peer_->port());
   // Same cg seed 10 and unit a as before, so the answer is DIFF and carries the ids acknowledged
   // on the first connection.
   std::optional<zu_gw_handshake_reply> reply = handshake(again, 10, {a});
   ASSERT_TRUE(reply);
   EXPECT_EQ(reply->source_persist_id, 100000000u);
   EXPECT_EQ(reply->target_persist_id, 100000000u);
   EXPECT_EQ(reply->sync_flags, ZU_GW_SYNC_FLAG_DIFF);
}

// Heartbeats and US acks keep a daemon's link alive and drive its persist-id
// cycle; none may come before the handshake reply, which the daemon reads as
// the first message.
TEST_F(GatewayTest, UnsolicitedHeartbeatsAndUsAcksFollowTheHandshake)
{
   start({}, {"VMIOF_TIMER_SCALE=20"});  // a tick every 50 ms
   GwClient c(peer_->port());
   ASSERT_TRUE(c.ok());
   // 300 ms of silence, about six 50 ms ticks, is required before the handshake. The message after
   // EXPECT_FALSE is evaluated only when the expectation fails, that is only when early holds a
   // message.
   std::optional<GwMsg> early = c.recv(300);
   EXPECT_FALSE(early) << "type " << early->hdr.messagetype << " before the handshake";
   ASSERT_TRUE(handshake(c, 10, {unit(1, 1 << 20)}));
   int hb = 0, us = 0;
   // Reads at most 20 messages, 2 s each, until both kinds have been seen twice; every unsolicited
   // message must be header-only with seqno 0.
   for (int i = 0; i < 20 && (hb < 2 || us < 2); i++) {
      std::optional<GwMsg> m = c.recv(2000);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->hdr.length, 0u);
      EXPECT_EQ(m->hdr.seqno, 0u);
      hb += m->hdr.messagetype == ZU_GW_MSG_HB;
      us += m->hdr.messagetype == ZU_GW_MSG_US_ACK;
   }
   EXPECT_GE(hb, 2);
   EXPECT_GE(us, 2);
}

// ------------------------------------------------------------ bad input

// Each bad input closes its own connection with an error line; a healthy
// connection alongside keeps being served.
TEST_F(GatewayTest, MalformedInputClosesThatConnectionOnly)
{
   start();
   const zu_gw_unit_desc a = unit(1, 1 << 20), b = unit(2, 1 << 20);
   GwClient healthy(peer_->port());
   ASSERT_TRUE(healthy.ok());
   ASSERT_TRUE(handshake(healthy, 10, {a}));

   // Builds a header-only message and then overwrites its 8-byte length field, so the header can
   // announce any element length, including lengths that never arrive.
   auto hdr_bytes = [](uint32_t type, uint64_t seqno, uint64_t length) {
      uint8_t buf[48];
      zu_gw_msg_ctx ctx;
      zu_gw_build_bare(&ctx, buf, sizeof buf, type, seqno);
      memcpy(buf + offsetof(zu_gw_msg_hdr, length), &length, 8);
      return std::string(reinterpret_cast<char *>(buf), 48);
   };
   // Flattens a built message into its exact byte stream by concatenating the chunks
   // zu_get_msg_nw_stream returns until nullptr. The buffer is static and reused by each call, and
   // each result is copied out into the string before the next call.
   auto built = [](const std::function<int(zu_gw_msg_ctx *, uint8_t *, uint64_t)> &build) {
      static std::vector<uint8_t> buf(ZU_GW_HANDSHAKE_BUF_LEN);
      zu_gw_msg_ctx ctx;
      build(&ctx, buf.data(), buf.size());
      std::string out;
      zu_init_msg_context(&ctx);
      uint64_t len;
      for (const uint8_t *p; (p = zu_get_msg_nw_stream(&ctx, &len)) != nullptr;) {
         out.append(reinterpret_cast<const char *>(p), len);
      }
      return out;
   };
   // The bad connections announce only a, so io_b's unit b is unknown to them. io_end starts at
   // sector 2048, one past a's last; io_past starts at 2047 and writes two sectors, one of them
   // past the end.
   const std::string data(512, 'x');
   const std::string io_b = built([&](zu_gw_msg_ctx *x, uint8_t *p, uint64_t n) {
      return zu_gw_build_io(x, p, n, 3, &b.svdid, 0, data.data(), data.size());
   });
   const std::string io_end = built([&](zu_gw_msg_ctx *x, uint8_t *p, uint64_t n) {
      return zu_gw_build_io(x, p, n, 3, &a.svdid, (1 << 20) / 512, data.data(), data.size());
   });
   const std::string two_sectors(1024, 'y');
   const std::string io_past = built([&](zu_gw_msg_ctx *x, uint8_t *p, uint64_t n) {
      return zu_gw_build_io(x, p, n, 3, &a.svdid, (1 << 20) / 512 - 1, two_sectors.data(),
                            two_sectors.size());
   });
   // Only the first byte changes, so the rest of the header is the well-formed IO's.
   std::string bad_magic = io_b;
   bad_magic[0] = 'X';
   // An IO whose data element claims more than the message holds.
   std::string runs_past = io_end;
   const uint64_t claim = 600;
   // 600 exceeds the 512 bytes of data that follow.
   memcpy(&runs_past[48 + 56 + 8], &claim, 8);
   // A handshake announcing three units and holding two.
   std::string short_hs = built([&](zu_gw_msg_ctx *x, uint8_t *p, uint64_t n) {
      zu_gw_unit_desc units[2] = {a, b};
      zu_uuid_t cg = seeded_uuid(50);
      return zu_gw_build_handshake(x, p, n, &cg, &cg, 2, units, nullptr);
   });
   const uint32_t three = 3;
   // The unit count now reads 3 while only two unit descriptors follow.
   memcpy(&short_hs[48 + 32 + 16], &three, 4);

   // handshake_first decides whether the bad bytes are the connection's first message or follow a
   // valid handshake. The limit printed for the handshake length is 22612, so 22613 is the
   // smallest refused value; a heartbeat must carry no elements at all.
   const struct {
      const char *what;
      bool handshake_first;
      std::string bytes;
      const char *error;
   } cases[] = {
      {"bad magic", false, bad_magic, "bad message header"},
      {"IO before the handshake", false, io_b, "first message is of type 2 (IO), not a handshake"},
      {"handshake longer than any CG's", false, hdr_bytes(ZU_GW_MSG_HANDSHAKE, 0, 22613),
       "HANDSHAKE message announces 22613 bytes of elements, more than 22612"},
      {"handshake with a unit missing", false, short_hs, "malformed handshake"},
      {"length of all ones", true, hdr_bytes(ZU_GW_MSG_MARKER, 0, UINT64_MAX),
       "MARKER message announces 18446744073709551615 bytes"},
      {"element running past the message", true, runs_past, "IO message with malformed elements"},
      {"IO for a unit not announced", true, io_b, "which the handshake did not announce"},
      {"IO at the sector past the end", true, io_end, "runs past the end"},
      {"IO running past the end", true, io_past, "runs past the end"},
      {"US ack from the daemon", true, hdr_bytes(ZU_GW_MSG_US_ACK, 0, 0),
       "unexpected message of type 6 (US_ACK)"},
      {"type 0", true, hdr_bytes(0, 0, 0), "unexpected message of type 0 (UNKNOWN)"},
      {"type 12", true, hdr_bytes(12, 0, 0), "unexpected message of type 12 (UNKNOWN)"},
      {"a second handshake", true, hdr_bytes(ZU_GW_MSG_HANDSHAKE, 0, 0),
       "unexpected message of type 1 (HANDSHAKE)"},
      {"heartbeat with elements", true, hdr_bytes(ZU_GW_MSG_HB, 0, 20),
       "HB message announces 20 bytes of elements, more than 0"},
      {"closed inside a message", true, hdr_bytes(ZU_GW_MSG_MARKER, 0, 20),
       "connection closed inside a message"},
   };
   // The healthy client is connection 1, so the first bad client is connection 2 and each case
   // adds one; the healthy seqnos run from 101.
   int conn = 1;
   uint64_t seqno = 100;
   for (const auto &c : cases) {
      conn++;
      GwClient bad(peer_->port());
      ASSERT_TRUE(bad.ok());
      if (c.handshake_first) {
         ASSERT_TRUE(handshake(bad, 60, {a})) << c.what;
      }
      ASSERT_TRUE(bad.send_raw(c.bytes)) << c.what;
      // This case's header announces 20 bytes that never come; half-closing the write side lets
      // the peer see the end of the stream inside the message. The other cases are closed by the
      // peer itself.
      if (std::string(c.what) == "closed inside a message") {
         shutdown(bad.fd(), SHUT_WR);
      }
      EXPECT_TRUE(bad.closed_by_peer()) << c.what;
      const std::string line = "zu-gateway: connection " + std::to_string(conn) + ": error: ";
      // The error text and the closed line are searched for from this connection's own "error:"
      // line onward.
      EXPECT_TRUE(peer_->wait_output([&](const std::string &out) {
         size_t at = out.find(line);
         return at != std::string::npos && out.find(c.error, at) != std::string::npos &&
                out.find("connection " + std::to_string(conn) + " closed", at) != std::string::npos;
      })) << c.what << "\n"
          << peer_->proc().out();

      seqno++;
      // After each bad case the healthy connection writes one IO at sector seqno (101 to 115,
      // inside a's 2048 sectors) and must get its answer.
      ASSERT_TRUE(send_io(healthy, seqno, a, seqno, data)) << c.what;
      EXPECT_TRUE(answered(healthy, ZU_GW_MSG_IO, seqno)) << c.what;
   }
}

// ---------------------------------------------------------------- stop

// --ack-log: a line per IO acknowledgement once sent, naming the unit, the
// byte offset and length, the seqno and the data's checksum, stamped no
// earlier than the send.
TEST_F(GatewayTest, AckLogHasALinePerIoAcknowledgement)
{
   const std::string log = root_.path() + "/acks.log";
   start({"--ack-log", log});
   const zu_gw_unit_desc a = unit(1, 1 << 20), b = unit(2, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a, b}));
   // time() drops the fraction, so before is never later than the true send time and the stamp
   // check cannot fail on rounding.
   const double before = static_cast<double>(time(nullptr));
   ASSERT_TRUE(send_io(c, 41, a, 8, pattern(4096, 1)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 41));
   ASSERT_TRUE(send_io(c, 42, b, 0, pattern(512, 2)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 42));
   // The line follows the send that the client has just seen.
   std::vector<std::string> lines;
   // Polls until the log has two lines, then requires exactly two.
   ASSERT_TRUE(eventually([&] { return (lines = lines_of(read_file(log))).size() >= 2; }))
      << read_file(log);
   ASSERT_EQ(lines.size(), 2u);
   // A space and then 16 zero-padded hex digits of data_sum over the data.
   const auto sum = [](const std::string &data) {
      char text[24];
      snprintf(text, sizeof text, " %016llx",
               static_cast<unsigned long long>(zuhost::data_sum(data.data(), data.size())));
      return std::string(text);
   };
   // Each line reads "<stamp> <svdid> <byte offset> <length> <seqno> <sum>": sector 8 gives offset
   // 4096 with length 4096, and sector 0 of b gives offset 0 with length 512.
   const std::pair<const zu_gw_unit_desc *, std::string> want[] = {
      {&a, " 4096 4096 41" + sum(pattern(4096, 1))}, {&b, " 0 512 42" + sum(pattern(512, 2))}};
   for (size_t i = 0; i < 2; i++) {
      // The stamp is everything before the first space; the rest is compared whole.
      const size_t space = lines[i].find(' ');
      ASSERT_NE(space, std::string::npos) << lines[i];
      EXPECT_GE(atof(lines[i].substr(0, space).c_str()), before) << lines[i];
      EXPECT_EQ(lines[i].substr(space + 1), text_of(want[i].first->svdid) + want[i].second);
   }
}

// --nonsense 1: the first connection answers its first IO with bytes that
// are no message and leaves the IO out of the image; later IOs and later
// connections are served as usual.
TEST_F(GatewayTest, NonsenseAnswersOnlyTheFirstIoOfTheFirstConnections)
{
   start({"--nonsense", "1"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   {
      GwClient c(peer_->port());
      ASSERT_TRUE(handshake(c, 10, {a}));
      ASSERT_TRUE(send_io(c, 1, a, 0, pattern(512, 1)));
      // The answer to IO 1 is ZU_GW_MSG_HDR_LEN bytes of 0xee, read raw because it does not parse
      // as a message.
      const std::string junk = c.recv_bytes(ZU_GW_MSG_HDR_LEN);
      EXPECT_EQ(junk, std::string(ZU_GW_MSG_HDR_LEN, '\xee'));
      ASSERT_TRUE(send_io(c, 2, a, 8, pattern(512, 2)));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 2));
      // IO 2 wrote sector 8, so sector 0 still zero shows that IO 1 was left out of the image.
      EXPECT_EQ(read_file(image(a)).substr(0, 512), std::string(512, '\0'));
   }
   // A second connection with the same CG and unit is served as usual; its IO at sector 0 lands.
   GwClient d(peer_->port());
   ASSERT_TRUE(handshake(d, 10, {a}));
   ASSERT_TRUE(send_io(d, 3, a, 0, pattern(512, 3)));
   EXPECT_TRUE(answered(d, ZU_GW_MSG_IO, 3));
   EXPECT_EQ(read_file(image(a)).substr(0, 512), pattern(512, 3));
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 1: answering IO seqno 1 with nonsense"));
}

// --duplicate-acks: each IO is acknowledged twice, one copy right after the
// other; everything else is answered once.
TEST_F(GatewayTest, DuplicateAcksAnswerEachIoTwice)
{
   start({"--duplicate-acks"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a}));
   // Both copies must come back-to-back with the same seqno before the next IO goes.
   for (uint64_t seqno : {5, 6}) {
      ASSERT_TRUE(send_io(c, seqno, a, seqno, pattern(512, 1)));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, seqno));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, seqno));
   }
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_marker(&ctx, buf, sizeof buf, REPLICATION_FLUSH, 7, 0, 0), 0);
   ASSERT_TRUE(c.send(&ctx));
   // The next answer after this one must be IO 8's, so a second copy of the marker's answer would
   // fail it.
   EXPECT_TRUE(answered(c, ZU_GW_MSG_MARKER, 7));
   ASSERT_TRUE(send_io(c, 8, a, 8, pattern(512, 2)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 8));
}

// --flush-delay-ms 500: the flush marker is acknowledged only after the
// delay, while heartbeats (every 50 ms here) go on; what follows it is
// answered as usual.
TEST_F(GatewayTest, ADelayedFlushIsAcknowledgedAfterHeartbeats)
{
   start({"--flush-delay-ms", "500"}, {"VMIOF_TIMER_SCALE=20"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a}));
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_marker(&ctx, buf, sizeof buf, REPLICATION_FLUSH, 7, 0, 0), 0);
   // Taken before the send, so the measured gap is never shorter than the peer's own delay.
   const auto sent = std::chrono::steady_clock::now();
   ASSERT_TRUE(c.send(&ctx));
   int heartbeats = 0;
   std::optional<GwMsg> m;
   // Reads every message, 5 s each at most, until the marker's answer, counting heartbeats on the
   // way; a timeout ends the loop with m empty.
   while ((m = c.recv(5000)) && m->hdr.messagetype != ZU_GW_MSG_MARKER) {
      heartbeats += m->hdr.messagetype == ZU_GW_MSG_HB ? 1 : 0;
   }
   ASSERT_TRUE(m) << "the flush marker is never acknowledged";
   EXPECT_EQ(m->hdr.seqno, 7u);
   EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
   // At least one heartbeat during the 500 ms shows the timers kept running while the flush was
   // held.
   EXPECT_GT(heartbeats, 0);
   ASSERT_TRUE(send_io(c, 8, a, 8, pattern(512, 2)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 8));
}

// --ack-delay-ms: IO acknowledgements come no sooner than the delay after
// their IO, in order; other answers are not held back.
TEST_F(GatewayTest, DelayedAcksComeLateAndInOrder)
{
   start({"--ack-delay-ms", "300"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a}));
   const auto sent = std::chrono::steady_clock::now();
   ASSERT_TRUE(send_io(c, 1, a, 0, pattern(512, 1)));
   ASSERT_TRUE(send_io(c, 2, a, 1, pattern(512, 2)));
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   // Sent after both IOs, yet answered first, since only IO acknowledgements are held back.
   ASSERT_EQ(zu_gw_build_stats(&ctx, buf, sizeof buf, 10, 5), 0);
   ASSERT_TRUE(c.send(&ctx));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_STATS, 0));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 1));
   // IO 1's acknowledgement comes at least 300 ms after the IOs were sent, and IO 2's follows it.
   EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 2));
   // Both IOs are in the image, though their acknowledgements were delayed.
   EXPECT_EQ(read_file(image(a)).substr(0, 1024), pattern(512, 1) + pattern(512, 2));
}

// --stop-reading-after 2: the first connection applies two IOs, reads
// nothing more and keeps sending heartbeats; the next connection reads.
TEST_F(GatewayTest, TheFirstConnectionStopsReadingAfterItsCount)
{
   start({"--stop-reading-after", "2"}, {"VMIOF_TIMER_SCALE=20"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a}));
   for (uint64_t seqno : {1, 2}) {
      ASSERT_TRUE(send_io(c, seqno, a, seqno, pattern(512, 1)));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, seqno));
   }
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 1: stopped reading after 2 IO messages\n"));
   // IO 3 goes into the socket but is never read, so no IO answer may come; the loop reads up to
   // 100 messages, 1 s each, and stops at three heartbeats.
   ASSERT_TRUE(send_io(c, 3, a, 3, pattern(512, 3)));
   int heartbeats = 0;
   for (int i = 0; i < 100 && heartbeats < 3; i++) {
      std::optional<GwMsg> m = c.recv(1000);
      ASSERT_TRUE(m);
      ASSERT_NE(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_IO));
      heartbeats += m->hdr.messagetype == ZU_GW_MSG_HB ? 1 : 0;
   }
   EXPECT_EQ(heartbeats, 3);

   // A second connection with another CG and unit is read and answered normally while the first
   // stays stuck.
   GwClient d(peer_->port());
   ASSERT_TRUE(handshake(d, 11, {unit(2, 1 << 20)}));
   for (uint64_t seqno = 10; seqno < 14; seqno++) {
      ASSERT_TRUE(send_io(d, seqno, unit(2, 1 << 20), seqno, pattern(512, 4)));
      EXPECT_TRUE(answered(d, ZU_GW_MSG_IO, seqno));
   }
}

// --apply-delay-ms 20: 32 IO messages that arrived together take longer to
// apply than a tick (50 ms here), and heartbeats still go out between their
// acknowledgements: a daemon must not find a gateway that is busy applying
// silent.  Every IO is applied and acknowledged in order.
TEST_F(GatewayTest, HeartbeatsGoOutWhileARunOfIoMessagesIsApplied)
{
   start({"--apply-delay-ms", "20"}, {"VMIOF_TIMER_SCALE=20"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a}));
   // 32 IOs at 20 ms each take about 640 ms, around thirteen 50 ms ticks.
   constexpr uint64_t kRun = 32;
   std::string run;
   std::string written;
   for (uint64_t seqno = 1; seqno <= kRun; seqno++) {
      const std::string data = pattern(512, static_cast<uint8_t>(seqno));
      written += data;
      uint8_t buf[ZU_GW_CTL_BUF_LEN];
      zu_gw_msg_ctx ctx;
      // IO seqno s writes sector s - 1, so the 32 sectors are consecutive and written is the
      // expected start of the image.
      ASSERT_EQ(zu_gw_build_io(&ctx, buf, sizeof buf, seqno, &a.svdid, seqno - 1, data.data(),
                               data.size()),
                0);
      zu_init_msg_context(&ctx);
      uint64_t len = 0;
      for (const uint8_t *p; (p = zu_get_msg_nw_stream(&ctx, &len)) != nullptr;) {
         run.append(reinterpret_cast<const char *>(p), len);
      }
   }
   // One send: the run waits in the socket as a whole.
   ASSERT_TRUE(c.send_raw(run));
   uint64_t acked = 0;
   int heartbeats_within = 0;
   // Heartbeats are counted only after the first acknowledgement, so they fall inside the run
   // rather than before it.
   while (acked < kRun) {
      std::optional<GwMsg> m = c.recv(10000);
      ASSERT_TRUE(m) << "acknowledged up to " << acked;
      if (m->hdr.messagetype == ZU_GW_MSG_IO) {
         // Acknowledgements must come one by one in seqno order, with no gaps.
         ASSERT_EQ(m->hdr.seqno, acked + 1);
         acked = m->hdr.seqno;
      } else if (m->hdr.messagetype == ZU_GW_MSG_HB && acked > 0) {
         heartbeats_within++;
      }
   }
   EXPECT_GT(heartbeats_within, 0);
   EXPECT_EQ(read_file(image(a)).substr(0, written.size()), written);
}

// --flow-control-every 1: a second after a connection's sync ended it is
// asked for flow control; what it sends meanwhile is still applied and
// acknowledged, then the peer closes it.  A connection without a finished
// sync is never asked.
TEST_F(GatewayTest, FlowControlComesAfterTheSyncAndThenTheConnectionCloses)
{
   start({"--flow-control-every", "1"}, {"VMIOF_TIMER_SCALE=20"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   // This CG never ends a sync, so connection 1 must never be asked; c is connection 2.
   GwClient quiet(peer_->port());
   ASSERT_TRUE(handshake(quiet, 11, {unit(2, 1 << 20)}));

   GwClient c(peer_->port());
   ASSERT_TRUE(handshake(c, 10, {a}));
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_marker(&ctx, buf, sizeof buf, CG_FULL_SYNC_END, 0, 0, 0), 0);
   // Taken before the marker goes: the peer may read it before send returns.
   const auto ended = std::chrono::steady_clock::now();
   ASSERT_TRUE(c.send(&ctx));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_MARKER, 0));
   // The flow-control request must come within 5 s, header-only.
   std::optional<GwMsg> fc = c.recv_answer(5000);
   ASSERT_TRUE(fc);
   EXPECT_EQ(fc->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_FLOW_CONTROL));
   EXPECT_EQ(fc->hdr.length, 0u);
   EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::seconds(1));
   // An IO sent after the request is still applied and acknowledged before the peer closes the
   // connection.
   ASSERT_TRUE(send_io(c, 9, a, 0, pattern(512, 5)));
   EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 9));
   EXPECT_TRUE(c.closed_by_peer());
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 2: asking for flow control\n"));
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 2: closing after flow control\n"));
   EXPECT_EQ(peer_->proc().out().find("connection 1: asking"), std::string::npos);
}

// --close-after-handshake 1: for a second from the first handshake, every
// connection is closed once the start marker has followed its handshake,
// before it reads anything more; after that second, connections stay and
// are served.
TEST_F(GatewayTest, ConnectionsCloseAfterTheirHandshakeForTheWindowThenStay)
{
   start({"--close-after-handshake", "1"});
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx start_marker;
   ASSERT_EQ(zu_gw_build_marker(&start_marker, buf, sizeof buf, REPLICATION_START, 0, 0, 0), 0);
   // Taken before the first handshake goes, so before the peer's window
   // starts when it answers it.
   const auto first = std::chrono::steady_clock::now();
   int closed = 0;
   bool stayed = false;
   // Up to 1000 connections are tried until one stays; each one closed in the window must log its
   // closing line, and at least one must be closed.
   for (int i = 1; i <= 1000 && !stayed; i++) {
      GwClient c(peer_->port());
      ASSERT_TRUE(handshake(c, 10, {a})) << "connection " << i;
      // The peer may have closed before the IO goes: that send fails.
      const bool sent = c.send(&start_marker) && send_io(c, 1, a, 0, pattern(512, 1));
      // m is empty when a send failed or no answer came, both of which count as a close.
      std::optional<GwMsg> m = sent ? c.recv_answer() : std::nullopt;
      if (!m) {
         EXPECT_TRUE(peer_->wait_text("zu-gateway: connection " + std::to_string(i) +
                                      ": closing after its handshake\n"));
         closed++;
         continue;
      }
      stayed = true;
      // The staying connection comes at least 1 s after the first handshake went.
      EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(1));
      // The first answer is the start marker's, then the IO's.
      EXPECT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 1));
   }
   EXPECT_TRUE(stayed);
   EXPECT_GE(closed, 1);
   // Sector 0 holds the IO of the connection that stayed.
   EXPECT_EQ(read_file(image(a)).substr(0, 512), pattern(512, 1));
}

TEST_F(GatewayTest, SigtermPrintsTheTotalsAndExitsZero)
{
   start();
   const zu_gw_unit_desc a = unit(1, 1 << 20);
   {
      GwClient c(peer_->port());
      ASSERT_TRUE(handshake(c, 10, {a}));
      uint8_t buf[ZU_GW_CTL_BUF_LEN];
      zu_gw_msg_ctx ctx;
      // CG_DRL_SYNC_START counts as a sync marker: connection 1's closed line shows sync markers
      // 1.
      ASSERT_EQ(zu_gw_build_marker(&ctx, buf, sizeof buf, CG_DRL_SYNC_START, 0, 0, 0), 0);
      ASSERT_TRUE(c.send(&ctx));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_MARKER, 0));
      ASSERT_TRUE(send_io(c, 7, a, 0, pattern(1024, 1)));
      EXPECT_TRUE(answered(c, ZU_GW_MSG_IO, 7));
   }
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 1 closed: bytes 1024, ios 1, last seqno 7, "
                                "acked seqno 7, sync markers 1\n"));
   // Connection 2 stays open at SIGTERM, so its progress line must appear in the output at the
   // stop.
   GwClient open(peer_->port());
   ASSERT_TRUE(handshake(open, 11, {unit(2, 1 << 20)}));
   ASSERT_TRUE(send_io(open, 3, unit(2, 1 << 20), 0, pattern(512, 2)));
   EXPECT_TRUE(answered(open, ZU_GW_MSG_IO, 3));

   peer_->proc().signal(SIGTERM);
   EXPECT_EQ(exit_code(peer_->proc().wait_exit(10000)), 0);
   const std::string &out = peer_->proc().out();
   EXPECT_NE(out.find("zu-gateway: progress: connection 2, cg " + text_of(seeded_uuid(11)) +
                      ", bytes 512, ios 1, last seqno 3, acked seqno 3, sync markers 0\n"),
             std::string::npos)
      << out;
   // The totals sum both connections, 1024 + 512 = 1536 bytes in 2 IOs; last seqno 3 is that of
   // the IO received last, not the larger 7.
   const std::string last = "zu-gateway: stopped: bytes 1536, ios 2, last seqno 3, acked seqno 3, "
                            "sync markers 1\n";
   // Guards the substr below; the totals must be the last thing printed.
   ASSERT_GE(out.size(), last.size());
   EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

} // namespace
} // namespace zutest
