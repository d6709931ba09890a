/*
 * Holds the table of commands and turns one input line into one answer. split_words breaks the
 * line into words, and run_command looks up the first word in kCommands. It then checks the
 * argument count against that entry's bounds and calls its handler. print_command_help prints the
 * same table for --help. Answers are built with ok and error.
 */
#include "host/vmx/commands.h"

namespace vmx {

namespace {

// Columns of a command's description in --help (after its indent of 6).
constexpr size_t kHelpWidth = 72;

// Only the flag is set here. The command loop checks session.quit and stops reading once it is
// true.
std::string cmd_quit(Session &s, const Args &)
{
   s.quit = true;
   return ok();
}

// Each entry holds a name, its usage text, its help, the fewest and most arguments it takes, and
// its handler. run_command searches the entries in order, and --help prints them in the same
// order.
const Command kCommands[] = {
   {"attach", "DISK [LINK...]",
    "attach the filter to the disk (LINK: further link names, as of a disk with snapshots); "
    "refused while another process has the disk open, even shared",
    1, kAnyArgs, cmd_attach},
   {"open", "DISK [readonly|noio|create|shared...]",
    "open the disk with those open flags; the guest waits for the first unstun; a disk "
    "another process has open is refused unless both open it shared",
    1, 5, cmd_open},
   {"close", "DISK", "stop the disk's workloads, wait for its writes and close it", 1, 1,
    cmd_close},
   {"detach", "DISK [delete]",
    "detach the filter from the disk (delete: the Delete flag); refused while another "
    "process has the disk open, even shared",
    1, 2, cmd_detach},
   {"stun", "DISK", "stop the guest on the disk, wait for its writes, then stun it", 1, 1,
    cmd_stun},
   {"unstun", "DISK", "unstun the disk; the guest runs once every stun is undone", 1, 1,
    cmd_unstun},
   {"grow", "DISK SIZE",
    "grow the disk to SIZE bytes (or with k, m or g): the flat file, the filter's grow, then "
    "the descriptor's extent line; the guest's workloads then write across the new size; "
    "answer \"ok capacity=N\"",
    2, 2, cmd_grow},
   {"snapshot", "DISK prepare|notify|fail",
    "the filter's snapshot event, and nothing else of a snapshot; a prepare the filter "
    "answers with 4 waits for its completion: \"ok status=4 completion=S progress=P\" "
    "(\"ok status=0\" otherwise); after a prepare the disk's replication stays paused, "
    "through notify or fail, until an unstun leaves the disk with no stun (unstun DISK; a "
    "host stuns the disk around a snapshot and unstuns it after)",
    2, 2, cmd_snapshot},
   {"migrate", "DISK prepare|fail [storage]",
    "the filter's VM migration event, and nothing else of a migration (storage: a "
    "migration of the VM's storage only); a prepare waits for its completion as a "
    "snapshot's does, and the disk's replication stays paused, through a fail, until an "
    "unstun leaves the disk with no stun (unstun DISK)",
    2, 3, cmd_migrate},
   {"clone", "DISK", "the filter's clone event (the end of a storage migration)", 1, 1,
    cmd_clone},
   {"collapse", "DISK", "the filter's snapshot collapse event", 1, 1, cmd_collapse},
   {"abort", "DISK",
    "abort each guest write in flight on the disk; answer \"ok aborted=N\", N the writes "
    "the filter completed with status 15",
    1, 1, cmd_abort},
   {"reset", "DISK",
    "reset every guest write in flight on the disk; answer \"ok aborted=N\", N the writes "
    "the filter completed with status 15",
    1, 1, cmd_reset},
   {"scan", "DISK hold|release|end",
    "the host's extent scans of the disk (open or not): hold makes each wait at its start, "
    "release lets those waiting now go on, end lets every one go on and holds no more",
    2, 2, cmd_scan},
   {"write", "DISK OFFSET LENGTH [SEED]",
    "write LENGTH bytes of SEED's pattern (default 0) at OFFSET; ok once it has completed", 3, 4,
    cmd_write},
   {"workload", "DISK rand|seq SIZE DEPTH COUNT|SECONDSs [SEED [RATE]]",
    "start writes in the background: COUNT writes or for SECONDS, DEPTH in flight, SIZE "
    "bytes each or drawn from MIN-MAX, offsets and data from SEED (default 0), at most RATE "
    "bytes a second (default 0: no limit)",
    5, 7, cmd_workload},
   {"checksum", "DISK", "answer \"ok SHA256\": the sha256 of the disk's data", 1, 1,
    cmd_checksum},
   {"wait-idle", "",
    "wait until no write is in flight and every workload has ended (or waits for a stunned "
    "disk); answer \"ok workloads=N writes=N bytes=N failed=N\" for the workloads that ended "
    "since the last wait-idle",
    0, 0, cmd_wait_idle},
   {"quit", "", "stun and close every disk and exit 0", 0, 0, cmd_quit},
};

} // namespace

std::span<const Command> commands()
{
   return kCommands;
}

std::string ok(const std::string &detail)
{
   // ok() gives "ok", and ok("capacity=N") gives "ok capacity=N".
   return detail.empty() ? "ok" : "ok " + detail;
}

std::string error(const std::string &why)
{
   return "error: " + why;
}

// A double quote switches quoting on or off and is dropped, and blanks inside quotes stay in the
// word. For example, write "a b"c gives the words write and a bc. An empty pair "" still yields an
// empty word, because the quote sets in_word.
bool split_words(std::string_view line, Args *words)
{
   words->clear();
   std::string word;
   bool in_word = false;
   bool quoted = false;
   for (const char c : line) {
      if (c == '"') {
         quoted = !quoted;
         in_word = true;
      } else if (!quoted && (c == ' ' || c == '\t')) {
         if (in_word) {
            words->push_back(word);
            word.clear();
            in_word = false;
         }
      } else {
         word.push_back(c);
         in_word = true;
      }
   }
   if (in_word) {
      words->push_back(word);
   }
   // Returns false when a quote is left open. The words split up to that point are left in *words.
   return !quoted;
}

std::string run_command(Session &session, std::string_view line)
{
   Args words;
   if (!split_words(line, &words)) {
      return error("a double quote is not closed");
   }
   // A blank line or a line starting with # gives an empty reply, which the command loop leaves
   // unanswered.
   if (words.empty() || words[0][0] == '#') {
      return "";
   }
   for (const Command &cmd : commands()) {
      if (words[0] != cmd.name) {
         continue;
      }
      // args leaves out the command name, so min_args and max_args count only the arguments.
      const Args args(words.begin() + 1, words.end());
      if (args.size() < cmd.min_args || args.size() > cmd.max_args) {
         // For example, "write d0 0" has 2 arguments, fewer than 3, and gets "error: usage: write
         // DISK OFFSET LENGTH [SEED]". A command with no usage text gets no trailing blank.
         return error(std::string("usage: ") + cmd.name + (cmd.args[0] != '\0' ? " " : "") +
                      cmd.args);
      }
      return cmd.run(session, args);
   }
   return error("unknown command: " + words[0]);
}

void print_command_help(FILE *out)
{
   for (const Command &cmd : commands()) {
      std::string head = std::string("  ") + cmd.name;
      if (cmd.args[0] != '\0') {
         head += std::string(" ") + cmd.args;
      }
      fprintf(out, "%s\n", head.c_str());
      // The description, wrapped at the blanks to 78 columns.
      std::string_view text = cmd.help;
      while (!text.empty()) {
         // For a 100-character text whose last blank at or before column 72 is at index 68, the
         // first line holds 68 characters. The rest starts after that blank.
         size_t cut = text.size();
         if (cut > kHelpWidth) {
            cut = text.rfind(' ', kHelpWidth);
            cut = cut == std::string_view::npos ? kHelpWidth : cut;
         }
         fprintf(out, "      %.*s\n", static_cast<int>(cut), text.data());
         // Skips the blank the line was cut at, so the next line does not start with a space.
         text.remove_prefix(cut < text.size() ? cut + 1 : cut);
      }
   }
}

} // namespace vmx
