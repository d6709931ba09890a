// zu-gateway: the remote end of the gateway protocol, for tests and the demo.
// Listens for daemons, answers their handshakes, applies their IO messages to
// replica images and acknowledges them; one thread, one poll loop, any number
// of connections.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/misbehave.h"
#include "gateway/peer.h"
#include "gateway/stream.h"

namespace {

using namespace zugw;

// Prints the whole help text to the given stream, with the misbehaviour options filled in through
// the %s from misbehaviour_usage(); --help sends it to stdout, and parse_options then returns -1
// so main exits with status 0.
void usage(FILE *out)
{
   fprintf(out,
           "usage: zu-gateway --listen ADDR:PORT --replica-dir DIR [--sync auto|full|diff]\n"
           "                  [--ack-log FILE] [--nonsense N] [--tls-cert FILE --tls-key FILE]\n"
           "                  [MISBEHAVIOURS]\n"
           "\n"
           "A gateway peer for the replication daemon.  Listens on ADDR:PORT (port 0\n"
           "picks a free one; an IPv6 address goes in brackets) and prints\n"
           "\"zu-gateway: listening on ADDR:PORT\" first.  Each connection is one CG:\n"
           "its handshake is answered with a full sync when it names a unit this\n"
           "peer has not seen before and a differential one otherwise (--sync auto,\n"
           "the default), or always as --sync full or --sync diff says.  Every IO\n"
           "message is written into DIR/<unit id>.img at sector x 512 and then\n"
           "acknowledged; markers, statistics and profile records are acknowledged,\n"
           "the flush marker after the images are synced, and persist ids are\n"
           "answered with the same id.  A heartbeat and a US ack go to every\n"
           "connection once a second (VMIOF_TIMER_SCALE=N: N times as often, at most\n"
           "every 50 ms).\n"
           "\n"
           "--ack-log FILE appends a line per IO acknowledgement once it is sent:\n"
           "  SECONDS.MICROSECONDS UNIT OFFSET LENGTH SEQNO SUM\n"
           "(the real-time clock, the unit's id, the byte offset and length written,\n"
           "the IO's seqno and the checksum of its data, as vmx --record gives it).\n"
           "--nonsense N makes connections 1 to N answer their first IO message with\n"
           "bytes that are no message, without applying it (a misbehaving gateway).\n"
           "--tls-cert FILE --tls-key FILE: every connection speaks TLS 1.2, the peer\n"
           "proving who it is with this certificate (PEM, followed by any intermediate\n"
           "certificates) and its private key (PEM); without them, plain TCP.\n"
           "\n%s"
           "\n"
           "Output lines, all starting \"zu-gateway: \":\n"
           "  connection N from ADDR:PORT\n"
           "  connection N: handshake cg ID, vm ID, U units, sync full|diff\n"
           "  connection N: unit ID, SIZE bytes, image PATH\n"
           "  connection N: marker NAME seqno S[, total sync bytes T, pending sync bytes P]\n"
           "  connection N: source|target persist_id ID\n"
           "  connection N: error: TEXT        (the connection is then closed)\n"
           "  connection N closed: COUNTS\n"
           "  progress: connection N, cg ID, COUNTS   (each second, when COUNTS changed)\n"
           "  stopped: COUNTS                  (totals, on SIGTERM or SIGINT; exit 0)\n"
           "where COUNTS is \"bytes B, ios I, last seqno S, acked seqno A, sync markers K\"\n"
           "(\"-\" for a seqno not seen yet; acked means the acknowledgement was sent).\n",
           misbehaviour_usage());
}

// ADDR:PORT, [ADDR]:PORT.
bool split_address(const std::string &text, std::string *host, std::string *port)
{
   // Splits at the last colon, so an IPv6 address keeps its own colons in the host part:
   // "[::1]:9000" gives host "[::1]" and port "9000" before the brackets come off.
   size_t colon = text.rfind(':');
   // Refuses text with no colon, a colon first (empty host, as ":9000") or a colon last (empty
   // port, as "host:").
   if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
      return false;
   }
   *host = text.substr(0, colon);
   *port = text.substr(colon + 1);
   // Brackets come off only when both ends have one, so "[::1" goes to the resolver as it is.
   if (host->front() == '[' && host->back() == ']') {
      *host = host->substr(1, host->size() - 2);
   }
   // The port must be all digits; its range is checked later in main. "[]:80" fails here because
   // the host is empty once the brackets are gone.
   return !host->empty() && port->find_first_not_of("0123456789") == std::string::npos;
}

// Formats an address in the form split_address takes back: IPv4 as "A.B.C.D:PORT", any other
// family read as IPv6 and bracketed.
std::string address_text(const sockaddr_storage &sa)
{
   // INET6_ADDRSTRLEN is room for the longest IPv6 text, so any IPv4 text fits as well.
   char host[INET6_ADDRSTRLEN] = "?";
   unsigned port = 0;
   if (sa.ss_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(&sa);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
      return std::string(host) + ":" + std::to_string(port);
   }
   const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
   inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
   port = ntohs(in6->sin6_port);
   return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A non-blocking listening socket on the first address that binds; -1 with
// the reason printed.
int listen_on(const std::string &host, const std::string &port, std::string *bound)
{
   // AF_UNSPEC lets a name resolve to IPv4 or IPv6. AI_NUMERICSERV takes the port only as a
   // number, never as a service name, which matches the digits-only check in split_address.
   addrinfo hints = {};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
   addrinfo *list = nullptr;
   int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
   if (rc != 0) {
      fprintf(stderr, "zu-gateway: cannot resolve %s: %s\n", host.c_str(), gai_strerror(rc));
      return -1;
   }
   int fd = -1;
   // Tries each resolved address in turn; fd < 0 keeps the loop going, so the first socket that
   // binds and listens ends it.
   for (addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
      // Non-blocking, so accept4 in main's loop returns EAGAIN instead of stalling the one thread
      // that serves every connection.
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
         continue;
      }
      int one = 1;
      // SO_REUSEADDR lets a restarted peer bind the same port while connections from its last run
      // are still in TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) {
         // A line is printed for each address that fails, so several lines may come before one
         // succeeds or all of them fail.
         fprintf(stderr, "zu-gateway: cannot listen on %s:%s: %s\n", host.c_str(), port.c_str(),
                 strerror(errno));
         close(fd);
         fd = -1;
      }
   }
   freeaddrinfo(list);
   if (fd >= 0) {
      sockaddr_storage sa = {};
      socklen_t len = sizeof sa;
      // getsockname gives the port actually bound; with port 0 that is the free port the kernel
      // picked, and it is the text main prints as "listening on".
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
      *bound = address_text(sa);
   }
   return fd;
}

// Ticks of heartbeats and US acks: a second, divided by VMIOF_TIMER_SCALE as
// the daemon's timers are, so that a fast-running daemon never finds the link
// silent.
std::chrono::milliseconds tick_period()
{
   long ms = 1000;
   const char *scale = getenv("VMIOF_TIMER_SCALE");
   // Example: VMIOF_TIMER_SCALE=4 gives 1000/4 = 250 ms; 100 gives 10 ms, raised to the 50 ms
   // floor. A value of 1, 0, a negative number or non-numeric text (atol gives 0) keeps one
   // second.
   if (scale != nullptr && atol(scale) > 1) {
      ms = std::max(50L, 1000L / atol(scale));
   }
   return std::chrono::milliseconds(ms);
}

// shared is handed by pointer to every Connection, so the replica folder, sync mode,
// misbehaviours, nonsense count and running totals set or kept here are the ones each connection
// reads and updates.
struct Options {
   std::string listen;
   std::string ack_log;
   std::string tls_cert;
   std::string tls_key;
   Shared shared;
};

// 0 go on, else the exit status.
int parse_options(int argc, char **argv, Options *opt)
{
   // Each argument is a misbehaviour, an option that takes the next argument as its value, or an
   // error; the first error ends parsing with status 2.
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
         usage(stdout);
         // -1 means help was printed; main turns it into exit status 0.
         return -1;
      }
      bool used = false;
      std::string err;
      // Misbehaviour options are tried first. value is null when arg is the last argument, so
      // parse_misbehaviour can report a missing value itself.
      if (parse_misbehaviour(arg, i + 1 < argc ? argv[i + 1] : nullptr, &opt->shared.misbehave,
                             &used, &err)) {
         if (!err.empty()) {
            fprintf(stderr, "zu-gateway: %s\n", err.c_str());
            return 2;
         }
         // Skips the next argument only when parse_misbehaviour consumed it, as a flag such as
         // --duplicate-acks does not.
         i += used ? 1 : 0;
         continue;
      }
      // Each of these needs a value; when arg is the last argument the condition fails and it
      // falls through to the unknown-or-incomplete error below.
      if ((arg == "--listen" || arg == "--replica-dir" || arg == "--sync" || arg == "--ack-log" ||
           arg == "--nonsense" || arg == "--tls-cert" || arg == "--tls-key") &&
          i + 1 < argc) {
         std::string value = argv[++i];
         if (arg == "--tls-cert" || arg == "--tls-key") {
            (arg == "--tls-cert" ? opt->tls_cert : opt->tls_key) = value;
         } else if (arg == "--ack-log") {
            opt->ack_log = value;
         } else if (arg == "--nonsense") {
            char *end = nullptr;
            // An empty value is refused on its own because strtol on "" leaves end at a '\0' and
            // would pass; *end != '\0' refuses trailing text such as "3x".
            const long n = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 0 || n > 1000000) {
               fprintf(stderr, "zu-gateway: --nonsense takes a count, not %s\n", value.c_str());
               return 2;
            }
            // Connections numbered 1 to n answer nonsense; 0 leaves every connection well-behaved.
            opt->shared.nonsense = static_cast<int>(n);
         } else if (arg == "--listen") {
            opt->listen = value;
         } else if (arg == "--replica-dir") {
            opt->shared.replica_dir = value;
         } else if (value == "auto" || value == "full" || value == "diff") {
            opt->shared.sync = value == "auto" ? SyncMode::Auto
                               : value == "full" ? SyncMode::Full
                                                 : SyncMode::Diff;
         } else {
            fprintf(stderr, "zu-gateway: --sync takes auto, full or diff, not %s\n", value.c_str());
            return 2;
         }
         continue;
      }
      fprintf(stderr, "zu-gateway: unknown or incomplete argument: %s; see --help\n", arg.c_str());
      return 2;
   }
   // Checked after the loop, so the options may come in any order.
   if (opt->listen.empty() || opt->shared.replica_dir.empty()) {
      fprintf(stderr, "zu-gateway: --listen and --replica-dir are required; see --help\n");
      return 2;
   }
   // Both or neither: one without the other is refused rather than falling back to plain TCP.
   if (opt->tls_cert.empty() != opt->tls_key.empty()) {
      fprintf(stderr, "zu-gateway: --tls-cert and --tls-key go together\n");
      return 2;
   }
   return 0;
}

} // namespace

int main(int argc, char **argv)
{
   Options opt;
   int rc = parse_options(argc, argv, &opt);
   if (rc != 0) {
      // rc < 0 came from --help, a success; any positive rc is the exit status.
      return rc < 0 ? 0 : rc;
   }
   std::string host, port;
   if (!split_address(opt.listen, &host, &port)) {
      fprintf(stderr, "zu-gateway: --listen takes ADDR:PORT, not %s\n", opt.listen.c_str());
      return 2;
   }
   // The resolver would take a larger number modulo 65536.
   if (strtoull(port.c_str(), nullptr, 10) > 65535) {
      // strtoull saturates an over-long digit string at its maximum, so that is refused here too;
      // port 0 passes and asks for a free port.
      fprintf(stderr, "zu-gateway: --listen port %s is outside 1 to 65535 (0 picks a free one)\n",
              port.c_str());
      return 2;
   }
   struct stat st;
   // Creates only the last level of the path. An existing folder is accepted; EEXIST on something
   // that is not a folder, or on a path stat cannot read, is refused.
   if (mkdir(opt.shared.replica_dir.c_str(), 0755) != 0) {
      const int err = errno;
      if (err != EEXIST || stat(opt.shared.replica_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         fprintf(stderr, "zu-gateway: cannot use %s as replica folder: %s\n",
                 opt.shared.replica_dir.c_str(), err == EEXIST ? "not a folder" : strerror(err));
         return 1;
      }
   }

   if (!opt.ack_log.empty()) {
      // "a" keeps lines from earlier runs and appends new ones; "e" opens the file close-on-exec.
      opt.shared.ack_log = fopen(opt.ack_log.c_str(), "ae");
      if (opt.shared.ack_log == nullptr) {
         fprintf(stderr, "zu-gateway: cannot open %s: %s\n", opt.ack_log.c_str(), strerror(errno));
         return 1;
      }
   }

   // Null means every connection uses plain TCP; SSL_CTX_free at the end is also given null in
   // that case.
   SSL_CTX *tls = nullptr;
   if (!opt.tls_cert.empty()) {
      std::string why;
      tls = tls_server_context(opt.tls_cert, opt.tls_key, &why);
      if (tls == nullptr) {
         fprintf(stderr, "zu-gateway: %s\n", why.c_str());
         return 1;
      }
   }

   // Blocking SIGTERM and SIGINT and reading them through a signalfd turns a stop request into a
   // readable descriptor in the poll set, so it is seen at the top of a round and never breaks
   // into a message being handled.
   sigset_t stop_signals;
   sigemptyset(&stop_signals);
   sigaddset(&stop_signals, SIGTERM);
   sigaddset(&stop_signals, SIGINT);
   sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
   // With SIGPIPE ignored, a write to a daemon that has gone returns an error that on_writable
   // reports for that one connection, instead of killing the process.
   signal(SIGPIPE, SIG_IGN);
   int sig_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
   std::string bound;
   // If signalfd fails, listen_on is never called and main returns 1 with no message.
   int listen_fd = sig_fd < 0 ? -1 : listen_on(host, port, &bound);
   if (listen_fd < 0) {
      return 1;
   }
   // Printed only once bind has succeeded, and with the port actually bound.
   say("listening on %s", bound.c_str());

   // Keyed by connection number, so iteration, ticks and progress lines follow the order in which
   // connections arrived.
   std::map<int, std::unique_ptr<Connection>> conns;  // by connection number
   int next_id = 1;
   const auto period = tick_period();
   opt.shared.tick = period;
   auto next_tick = Clock::now() + period;
   auto next_progress = Clock::now() + std::chrono::seconds(1);
   bool stopping = false;

   while (!stopping) {
      // Rebuilt each round: slot 0 is the signalfd, slot 1 the listener, and connection ids[i]
      // sits at slot i + 2.
      std::vector<pollfd> pfds = {{sig_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      std::vector<int> ids;
      bool buffered = false;
      for (auto &[id, c] : conns) {
         pfds.push_back({c->fd(), c->poll_events(), 0});
         ids.push_back(id);
         // If any connection reports buffered input, poll gets a zero timeout so that input is
         // handled this round instead of waiting for the socket to signal.
         buffered = buffered || c->buffered();
      }
      auto now = Clock::now();
      // The timeout is the earliest of the next tick, the next progress line and every
      // connection's next_due; a tick in 300 ms and a held ack in 120 ms give a 120 ms wait.
      auto due = std::min(next_tick, next_progress);
      for (auto &[id, c] : conns) {
         due = std::min(due, c->next_due());
      }
      auto wait = due - now;
      // A deadline already past gives a negative wait, which is clamped to 0.
      int wait_ms = buffered ? 0 : static_cast<int>(std::max<long>(
                                      0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      // EINTR is not fatal; the round goes on with whatever revents poll left.
      if (poll(pfds.data(), pfds.size(), wait_ms) < 0 && errno != EINTR) {
         fprintf(stderr, "zu-gateway: poll failed: %s\n", strerror(errno));
         return 1;
      }
      if (pfds[0].revents & POLLIN) {
         // The rest of this round still runs; the loop ends after it.
         stopping = true;
      }
      // One accept per round; further pending connections are taken in later rounds, since the
      // listener stays readable.
      if (pfds[1].revents & POLLIN) {
         sockaddr_storage sa = {};
         socklen_t len = sizeof sa;
         int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
         if (fd >= 0) {
            say("connection %d from %s", next_id, address_text(sa).c_str());
            // Each connection gets the next number and a pointer to the shared state; with TLS the
            // accepted fd is wrapped by tls_stream.
            conns[next_id] = std::make_unique<Connection>(
               next_id, tls != nullptr ? tls_stream(fd, tls) : plain_stream(fd), &opt.shared);
            next_id++;
         } else if (errno != EAGAIN && errno != EINTR) {
            say("accept failed: %s", strerror(errno));
         }
      }
      // Only connections present when pfds was built are visited, so one accepted in this round is
      // first polled in the next.
      for (size_t i = 0; i < ids.size(); i++) {
         Connection &c = *conns[ids[i]];
         short re = pfds[i + 2].revents;
         bool alive = true;
         if (c.readable(re)) {
            // A connection that no longer reads ends only when the daemon is gone.
            alive = c.reading_stopped() ? (re & (POLLHUP | POLLERR)) == 0
                                        : c.on_readable(next_tick);
         }
         // on_time runs whether or not there was input, so held acks, a delayed flush echo and a
         // flow-control close happen on time on an idle link.
         if (alive) {
            alive = c.on_time(Clock::now());
         }
         // Answers go out as soon as they are queued.
         if (alive) {
            // on_writable runs every round without waiting for POLLOUT; it writes until the stream
            // would block.
            alive = c.on_writable();
         }
         if (!alive) {
            c.print_closed();
            // Erasing by id is fine while walking ids, which is a separate copy of the keys.
            conns.erase(ids[i]);
         }
      }
      now = Clock::now();
      if (now >= next_tick) {
         // The next tick counts from now, not from the missed deadline, so a late round sends one
         // heartbeat rather than a burst.
         next_tick = now + period;
         for (auto &[id, c] : conns) {
            // tick only queues its messages; they go out in the next round's on_writable.
            c->tick();
         }
      }
      if (now >= next_progress) {
         next_progress = now + std::chrono::seconds(1);
         for (auto &[id, c] : conns) {
            // Without force, a connection prints only when its counts changed since its last line.
            c->print_progress(false);
         }
      }
   }

   for (auto &[id, c] : conns) {
      c->on_writable();  // acknowledgements still queued, as far as the socket takes them
      // Forced, so every remaining connection prints a final line even when its counts are
      // unchanged.
      c->print_progress(true);
   }
   conns.clear();
   // The totals cover every connection of the run, closed ones included.
   say("stopped: %s", opt.shared.total.text().c_str());
   close(listen_fd);
   close(sig_fd);
   SSL_CTX_free(tls);
   if (opt.shared.ack_log != nullptr) {
      fclose(opt.shared.ack_log);
   }
   return 0;
}
