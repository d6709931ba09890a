/*
 * Parses zu-demo's command line by looking each argument up in a table of options; each entry says
 * whether it takes the next argument as its value and has a store function that writes into
 * Options. A store function returns "" when the value is good, else a description of a good one
 * that parse_options puts into the error text. After every argument is stored, one check across
 * options runs, so option order does not matter for it. print_usage gives the text that --help
 * asks for.
 */
#include "host/demo/options.h"

#include <cstring>

#include "host/vmx/numbers.h"

namespace zudemo {

namespace {

// A value's check: "" when it is good, else what a good one is (after "bad
// value for OPTION: VALUE").
using Store = std::string (*)(Options *o, const std::string &value);

// takes_value decides whether parse_options consumes the following argv entry; store is called
// with "" for flags.
struct Option {
   const char *name;
   bool takes_value;
   Store store;
};

// Turns a condition into a store function's result: "" when good, else the description of a good
// value.
std::string unless(bool good, const char *what)
{
   return good ? "" : what;
}

// A repeated option is stored again, so its last value wins.
const Option kOptions[] = {
   {"--disk-size", true,
    [](Options *o, const std::string &v) {
       // For example, "6m" is accepted; "3m" fails as below kSmallestDisk, and 5000000 bytes fails
       // as not a whole number of MiB.
       if (!vmx::parse_size(v, &o->disk_size)) {
          return std::string("a size: bytes, or with a suffix k, m, g");
       }
       if (o->disk_size < kSmallestDisk) {
          return std::string("the smallest is 4m");
       }
       return unless(o->disk_size % (1ull << 20) == 0, "a multiple of 1m");
    }},
   {"--prefill", true,
    [](Options *o, const std::string &v) {
       // No check against the disk size happens here.
       return unless(vmx::parse_size(v, &o->prefill), "a size: bytes, or with a suffix k, m, g");
    }},
   {"--seconds", true,
    [](Options *o, const std::string &v) {
       return unless(vmx::parse_seconds(v, &o->seconds), "seconds above 0, at most 1000000");
    }},
   {"--workload", true,
    [](Options *o, const std::string &v) {
       // The value is stored before it is checked; a bad one still ends parsing with Error.
       o->workload = v;
       return unless(v == "rand" || v == "seq", "rand or seq");
    }},
   {"--size", true,
    [](Options *o, const std::string &v) {
       // "4k-256k" gives 4096 and 262144 and passes; a minimum of 256 or a maximum above 64 MiB
       // fails, and so does any size not a multiple of 512.
       return unless(vmx::parse_size_range(v, &o->size_min, &o->size_max) && o->size_min >= 512 &&
                        o->size_min % 512 == 0 && o->size_max % 512 == 0 &&
                        o->size_max <= (64ull << 20),
                     "a size or MIN-MAX, multiples of 512 from 512 to 64m");
    }},
   {"--depth", true,
    [](Options *o, const std::string &v) {
       uint64_t d = 0;
       const bool good = vmx::parse_u64(v, &d) && d >= 1 && d <= 1024;
       // The cast happens before the range result is returned, but a value outside 1 to 1024
       // returns Error, so the stored depth is then not used.
       o->depth = static_cast<uint32_t>(d);
       return unless(good, "from 1 to 1024");
    }},
   {"--rate-bytes", true,
    [](Options *o, const std::string &v) {
       return unless(vmx::parse_size(v, &o->rate_bytes), "a size: bytes, or with a suffix k, m, g");
    }},
   {"--wait", true,
    [](Options *o, const std::string &v) {
       return unless(vmx::parse_seconds(v, &o->wait), "seconds above 0, at most 1000000");
    }},
   {"--keep", false,
    [](Options *o, const std::string &) {
       o->keep = true;
       return std::string();
    }},
   {"--quiet", false,
    [](Options *o, const std::string &) {
       o->quiet = true;
       return std::string();
    }},
   {"--tls", false,
    [](Options *o, const std::string &) {
       o->tls = true;
       return std::string();
    }},
};

} // namespace

// Stops at the first problem: a later --help or later arguments are then never looked at, and why
// is set only for Error.
ParseResult parse_options(int argc, char **argv, Options *o, std::string *why)
{
   for (int i = 1; i < argc; i++) {
      const std::string arg = argv[i];
      // --help returns at once, so arguments after it are not checked.
      if (arg == "--help" || arg == "-h") {
         return ParseResult::Help;
      }
      const Option *opt = nullptr;
      for (const Option &candidate : kOptions) {
         if (arg == candidate.name) {
            opt = &candidate;
         }
      }
      if (opt == nullptr) {
         *why = "unknown argument " + arg;
         return ParseResult::Error;
      }
      std::string value;
      if (opt->takes_value) {
         if (i + 1 >= argc) {
            *why = arg + " needs a value";
            return ParseResult::Error;
         }
         // The value is taken verbatim, even when it starts with "--".
         value = argv[++i];
      }
      if (const std::string good = opt->store(o, value); !good.empty()) {
         *why = "bad value for " + arg + ": " + value + " (" + good + ")";
         return ParseResult::Error;
      }
   }
   // Checked after the loop because --size and --disk-size may come in either order.
   if (o->size_max > o->disk_size) {
      *why = "--size is larger than --disk-size";
      return ParseResult::Error;
   }
   return ParseResult::Run;
}

void print_usage(FILE *out)
{
   // Describes the exit statuses and defaults, which the caller and Options must keep in step with
   // this text.
   fprintf(out,
           "usage: zu-demo [OPTIONS]\n"
           "\n"
           "Replicates a virtual machine's writes end to end under a fresh temporary\n"
           "root: makes two virtual disks (descriptor and flat file) with data on them,\n"
           "starts the gateway peer zu-gateway on loopback and the daemon host\n"
           "iofilterd, creates a CG of both disks with cim-invoke add_cg, runs the VM\n"
           "process vmx with a write workload on both disks, waits until every write\n"
           "is proven to be at the gateway (an acknowledgement of its own record, or of\n"
           "sync reads made after it), stops everything in order and compares each\n"
           "replica with its disk.  A progress line each second, a summary at the end.\n"
           "Exit status 0 when every replica equals its disk, 1 otherwise, 2 for a\n"
           "bad command line, 130 when Ctrl-C (SIGINT or SIGTERM) stopped it: the\n"
           "guest stops at once and the programs stop in order, nothing is compared.\n"
           "\n"
           "Options (SIZE: bytes, or with a suffix k, m, g):\n"
           "  --disk-size SIZE    size of each disk, a multiple of 1 MiB, at least 4m\n"
           "                      (default 1g)\n"
           "  --prefill SIZE      data written on each disk before replication (default 64m)\n"
           "  --seconds S         how long the guest writes (default 20)\n"
           "  --workload rand|seq random or sequential offsets (default rand)\n"
           "  --size MIN-MAX      bytes per write, drawn from the range (default 4k-256k)\n"
           "  --depth N           writes in flight per disk (default 32)\n"
           "  --rate-bytes SIZE   at most this many bytes a second per disk (default: no limit)\n"
           "  --wait S            how long to wait for the last writes to reach the gateway\n"
           "                      (default 120)\n"
           "  --keep              leave the root folder behind: disks, replicas, vmx's\n"
           "                      record (writes.log), the gateway's ack log (acks.log)\n"
           "                      and output (zu-gateway.log), the programs' logs\n"
           "                      (scratch/log) and standard errors (*.err)\n"
           "  --quiet             no progress lines\n"
           "  --tls               replicate over TLS: makes a CA, the host's and the gateway's\n"
           "                      certificates under the root and sets FEATURE_SUPPORT 4\n"
           "  --help              this text\n"
           "\n"
           "The programs run from the folder of zu-demo (build/bin).  Their logs are in\n"
           "the root folder, whose path is printed first: a fresh folder zu-demo.XXXXXX\n"
           "in $TMPDIR (/tmp when TMPDIR is unset or empty).  With the default sizes it\n"
           "grows to about 4 GiB (the disks and their replicas).\n");
}

} // namespace zudemo
