/*
 * Turns vmx's command line into Options and prints its usage. Each argument is either a disk path
 * or an option looked up by name in kOptions, whose store function parses the value into Options
 * and says whether it was good. The names given are gathered in a set, and after the loop check
 * uses that set to judge their combination: the required uuid, and which workload options go
 * together. The set also decides the workload flag and the --file size default. print_usage writes
 * the help text with the command table from print_command_help in its middle.
 */
#include "host/vmx/options.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "host/vmiof_host.h"
#include "host/vmx/commands.h"
#include "host/vmx/numbers.h"

namespace vmx {

namespace {

// The options that shape the one-shot run's workload.
const char *const kWorkloadOptions[] = {"--workload", "--file",      "--size",
                                        "--depth",    "--count",     "--seconds",
                                        "--seed",     "--rate-iops", "--rate-bytes",
                                        "--progress"};

// One command-line option: takes_value says whether it needs a value, either "--name=value" or as
// the next argument.
struct Option {
   const char *name;
   bool takes_value;
   // Stores the value: false when it is no good.
   bool (*store)(Options *o, const std::string &value);
};

// Accepts decimal from 1 to max: "--depth 0" fails, and so does a value above max.
bool store_count(uint64_t *out, const std::string &v, uint64_t max)
{
   return parse_u64(v, out) && *out != 0 && *out <= max;
}

const Option kOptions[] = {
   {"--vm-uuid", true,
    [](Options *o, const std::string &v) {
       // The uuid is kept as the text given; parsing only tests it, and the parsed value is
       // dropped.
       VMIOF_UUID uuid;
       o->vm_uuid = v;
       return vmiofHostUuidParse(v.c_str(), &uuid) == VMIOF_SUCCESS;
    }},
   {"--memory-mb", true,
    [](Options *o, const std::string &v) { return store_count(&o->memory_mb, v, 1ull << 32); }},
   {"--commands", true, [](Options *o, const std::string &v) { return !(o->commands = v).empty(); }},
   {"--library", true, [](Options *o, const std::string &v) { return !(o->library = v).empty(); }},
   {"--log", true, [](Options *o, const std::string &v) { return !(o->log = v).empty(); }},
   {"--record", true, [](Options *o, const std::string &v) { return !(o->record = v).empty(); }},
   {"--fault", true,
    [](Options *o, const std::string &v) {
       o->faults.push_back(v);
       // Needs at least three colons, as CALL:SKIP:COUNT:STATUS has; what lies between them is not
       // checked here.
       return std::count(v.begin(), v.end(), ':') >= 3;
    }},
   {"--hold-scans", true,
    [](Options *o, const std::string &v) {
       // Repeatable: each use appends one disk, where a scalar option repeated keeps its last
       // value.
       o->held_scans.push_back(v);
       return !v.empty();
    }},
   {"--workload", true,
    [](Options *o, const std::string &v) {
       // The kind is set before the word is judged; only "rand" or "seq" passes.
       o->plan.kind = v == "seq" ? WorkloadKind::Sequential : WorkloadKind::Random;
       return v == "rand" || v == "seq";
    }},
   {"--file", true,
    [](Options *o, const std::string &v) {
       // --file sets its own kind; check refuses it together with --workload, so whichever came
       // last does not matter.
       o->plan.kind = WorkloadKind::File;
       return !(o->plan.file = v).empty();
    }},
   {"--size", true,
    [](Options *o, const std::string &v) {
       return parse_size_range(v, &o->plan.size_min, &o->plan.size_max);
    }},
   {"--depth", true,
    [](Options *o, const std::string &v) {
       uint64_t depth = 0;
       // depth is narrowed to 32 bits only after its bound test against kMaxDepth.
       const bool good = store_count(&depth, v, kMaxDepth);
       o->plan.depth = static_cast<uint32_t>(depth);
       return good;
    }},
   {"--count", true,
    [](Options *o, const std::string &v) { return store_count(&o->plan.count, v, UINT64_MAX); }},
   {"--seconds", true,
    [](Options *o, const std::string &v) { return parse_seconds(v, &o->plan.seconds); }},
   {"--seed", true, [](Options *o, const std::string &v) { return parse_u64(v, &o->plan.seed); }},
   {"--rate-iops", true,
    [](Options *o, const std::string &v) {
       return store_count(&o->plan.rate_iops, v, UINT64_MAX);
    }},
   {"--rate-bytes", true,
    [](Options *o, const std::string &v) {
       // A size with suffix that must not be zero, e.g. "--rate-bytes 10m" is 10485760 bytes a
       // second.
       return parse_size(v, &o->plan.rate_bytes) && o->plan.rate_bytes != 0;
    }},
   {"--progress", false, [](Options *o, const std::string &) { return o->progress = true; }},
};

// What the options given say together: "" or what is wrong.
std::string check(const Options &o, const std::set<std::string> &given)
{
   // Checked first, so a missing uuid is the error even when other things are wrong too.
   if (o.vm_uuid.empty()) {
      return "--vm-uuid is required";
   }
   std::string shaping;
   // shaping names the first workload option given, in kWorkloadOptions' order: with --seed and
   // --size given it is "--size".
   for (const char *name : kWorkloadOptions) {
      if (given.count(name) != 0 && shaping.empty()) {
         shaping = name;
      }
   }
   // Without any workload option nothing more needs checking.
   if (shaping.empty()) {
      return "";
   }
   // The workload options belong to the one-shot run only, so any of them with --commands is
   // refused.
   if (!o.commands.empty()) {
      return shaping + " is for a one-shot run; with --commands use the workload command";
   }
   const bool by_file = given.count("--file") != 0;
   if (given.count("--workload") != 0 && by_file) {
      return "--workload and --file exclude each other";
   }
   // A workload option such as --seed alone, without --workload or --file, is refused.
   if (given.count("--workload") == 0 && !by_file) {
      return shaping + " needs --workload or --file";
   }
   const bool count = given.count("--count") != 0;
   const bool seconds = given.count("--seconds") != 0;
   // --file's length is the file's, so a count or duration cannot be added.
   if (by_file && (count || seconds)) {
      return "--file writes the whole file: no --count or --seconds";
   }
   // count == seconds means both or neither: exactly one must be given.
   if (!by_file && count == seconds) {
      return "--workload needs one of --count and --seconds";
   }
   // A workload needs at least one disk to run on.
   if (o.disks.empty()) {
      return "a workload needs a DISK";
   }
   return "";
}

} // namespace

ParseResult parse_options(int argc, char **argv, Options *o, std::string *why)
{
   std::set<std::string> given;
   bool options_done = false;
   for (int i = 1; i < argc; i++) {
      const std::string arg = argv[i];
      // Arguments after "--", arguments that don't start with '-', and one-character ones such as
      // "-" are disks, kept in order.
      if (options_done || arg.size() < 2 || arg[0] != '-' || arg == "-") {
         o->disks.push_back(arg);
         continue;
      }
      if (arg == "--") {
         options_done = true;
         continue;
      }
      // Help wins at once: the arguments after it are never parsed.
      if (arg == "--help" || arg == "-h") {
         return ParseResult::Help;
      }
      // "--size=4k" gives name "--size" and value "4k"; without '=' the whole argument is the
      // name.
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const Option *opt = nullptr;
      for (const Option &candidate : kOptions) {
         if (name == candidate.name) {
            opt = &candidate;
         }
      }
      // Unknown names fail here, short ones such as "-x" included.
      if (opt == nullptr) {
         *why = "unknown option " + name;
         return ParseResult::Error;
      }
      std::string value;
      if (eq != std::string::npos) {
         value = arg.substr(eq + 1);
      } else if (opt->takes_value) {
         if (i + 1 >= argc) {
            *why = name + " needs a value";
            return ParseResult::Error;
         }
         value = argv[++i];
      }
      // "=value" on an option without a value, such as "--progress=1", is refused without calling
      // store; a flag without '=' passes store an empty value.
      if ((eq != std::string::npos && !opt->takes_value) || !opt->store(o, value)) {
         *why = "bad " + name + ": " + value;
         return ParseResult::Error;
      }
      // The set remembers only names, so a repeated option counts once for check.
      given.insert(name);
   }
   // The one-shot run has a workload exactly when --workload or --file was given.
   o->workload = given.count("--workload") != 0 || given.count("--file") != 0;
   // --file without --size writes 1 MiB at a time, replacing the 4 KiB default the help text
   // gives.
   if (given.count("--file") != 0 && given.count("--size") == 0) {
      o->plan.size_min = o->plan.size_max = 1u << 20;
   }
   *why = check(*o, given);
   return why->empty() ? ParseResult::Run : ParseResult::Error;
}

void print_usage(FILE *out)
{
   fputs(
      "usage: vmx --vm-uuid UUID [--memory-mb N] [--commands FILE|-] [workload options] DISK...\n"
      "\n"
      "A virtual machine's process.  It loads the disk filter library the way the\n"
      "host does and drives the filter's disk operations on the disks DISK..., each\n"
      "named by its descriptor path (a descriptor file with an extent line naming\n"
      "a flat data file; ddb.uuid is added when missing).  The disks that have no\n"
      "sidecars yet are attached; every disk is then opened and unstunned, and\n"
      "\"vmx: ready\" is printed (at once when there are none).  vmx holds each\n"
      "disk from its look for the sidecars to its open; a disk another process\n"
      "has open (even shared) makes vmx say so and exit 1 before it attaches or\n"
      "opens that disk.\n"
      "\n"
      "Without --commands this is a one-shot run: the workload runs on every disk at\n"
      "once, then every disk is stunned and closed and vmx prints per disk and in\n"
      "total what it wrote:\n"
      "  vmx: disk PATH writes=N bytes=N failed=N seconds=S iops=X MiBps=X sha256=HEX\n"
      "  vmx: total writes=N bytes=N failed=N seconds=S iops=X MiBps=X\n"
      "It exits 0 when every step and every write succeeded, else 1.\n"
      "\n"
      "With --commands it reads commands, one a line, and answers each with one line\n"
      "starting \"ok\" or \"error:\" (language below) until quit, the end of the\n"
      "input or SIGTERM; then it stuns the disks the guest runs on, waits for their\n"
      "writes, closes every disk and exits 0 (1 when the filter failed a stun or\n"
      "close there).  SIGTERM or SIGINT ends a one-shot run's workload early in the\n"
      "same way.\n"
      "\n"
      "Options:\n"
      "  --vm-uuid UUID      the VM's uuid (required)\n"
      "  --memory-mb N       the VM's memory in MiB (default 2048; logged)\n"
      "  --commands FILE|-   read commands from FILE, or from standard input\n"
      "  --library PATH      the filter library (default: libvmiof-disk-dorvel.so\n"
      "                      beside this program)\n"
      "  --log PATH          the log file (default: $VMIOF_LOG_FILE, else\n"
      "                      $ZU_ROOT/scratch/log/vmx.log); VMIOF_LOG_STDERR=1\n"
      "                      copies the log to standard error\n"
      "  --record FILE       append one line per completed guest write and per read\n"
      "                      the filter made of a disk (its sync reads):\n"
      "                      \"SECONDS.MICROSECONDS UUID OFFSET LENGTH STATUS KIND ORDER\n"
      "                      SUM PATH\" (real-time clock: a write's completion, a\n"
      "                      read's transfer; the disk's uuid; status 0: done; KIND\n"
      "                      write or read; ORDER the transfer's place among all of\n"
      "                      them, a read above a write read its bytes; SUM the\n"
      "                      data's checksum, as zu-gateway --ack-log gives it),\n"
      "                      complete at wait-idle and at the end\n"
      "  --fault CALL:SKIP:COUNT:STATUS\n"
      "                      after SKIP calls of the framework call CALL, fail the\n"
      "                      next COUNT with STATUS (as vmiofHostFaultSet), armed\n"
      "                      before the disks open; repeatable\n"
      "  --hold-scans DISK   hold the host's extent scans of DISK from the start, as\n"
      "                      a host slow to scan a large disk (the scan command\n"
      "                      lets them go on); repeatable\n"
      "  --help              this text\n"
      "\n"
      "Workload options (one-shot run; limits hold per disk):\n"
      "  --workload rand|seq random or sequential writes (sequential ones start at\n"
      "                      offset 0 and wrap at the disk's end)\n"
      "  --file PATH         or: write PATH's bytes from the disk's start (the last\n"
      "                      sector padded with zeros)\n"
      "  --size SIZE         bytes per write, a multiple of 512; MIN-MAX draws each\n"
      "                      write's size from that range (default 4k; 1m with --file)\n"
      "  --depth N           writes in flight (default 1)\n"
      "  --count N           writes to issue\n"
      "  --seconds S         or: issue writes for S seconds\n"
      "  --seed N            offsets, sizes and data follow from it (default 0)\n"
      "  --rate-iops N       at most N writes a second\n"
      "  --rate-bytes SIZE   at most SIZE bytes a second\n"
      "  --progress          print each second\n"
      "                      \"vmx: progress Ts writes=N bytes=N iops=X MiBps=X\"\n"
      "                      (totals so far; rates over that second)\n"
      "Sizes take a suffix k, m, g or t (binary).  Random writes start at multiples\n"
      "of 4 KiB when the sizes and the disk allow it, else of 512 bytes; a write\n"
      "never overlaps another write of its workload in flight.  The data is a\n"
      "pattern of the seed and the disk offset (host/vmx/pattern.h).\n"
      "\n"
      "Commands (DISK: a descriptor path, any spelling; double quotes group blanks;\n"
      "blank lines and lines starting with # get no answer):\n",
      out);
   // The command table's lines go between the two halves of the text, so --help always lists the
   // same commands the table runs.
   print_command_help(out);
   fputs("\n"
         "ZU_ROOT is the root prefix of every host path (unset: /).  VMIOF_TIMER_SCALE=N\n"
         "runs the host's timers N times faster.\n",
         out);
}

} // namespace vmx
