// vmx's command language: one command a line, each answered with one line
// that starts with "ok" or "error:".  The commands are rows of one table, so
// that a new command is a row and a handler.
#ifndef VMX_COMMANDS_H
#define VMX_COMMANDS_H

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vmx {

class Vm;

// What the commands of one run share.
struct Session {
   Vm &vm;
   bool quit = false;  // set by quit: no command follows
};

using Args = std::vector<std::string>;

// A handler gets the words after the command's name (their number already
// checked against the row) and returns the answer line.
using CommandFn = std::string (*)(Session &session, const Args &args);

constexpr size_t kAnyArgs = static_cast<size_t>(-1);

struct Command {
   const char *name;
   const char *args;  // the arguments as --help shows them
   const char *help;  // what it does, as --help shows it
   size_t min_args;
   size_t max_args;   // kAnyArgs: no limit
   CommandFn run;
};

// The table, in the order --help lists it.
std::span<const Command> commands();

// The words of a line: blanks separate them, double quotes group blanks into
// one ("a b".vmdk); false for a quote left open.
bool split_words(std::string_view line, Args *words);

// The answer to one line; "" for a blank line or a comment (first word
// starting with '#'), which get none.
std::string run_command(Session &session, std::string_view line);

// The command language for --help.
void print_command_help(FILE *out);

// Answers.
std::string ok(const std::string &detail = "");
std::string error(const std::string &why);

// The handlers (disk_commands.cpp, io_commands.cpp, event_commands.cpp).
std::string cmd_attach(Session &s, const Args &a);
std::string cmd_open(Session &s, const Args &a);
std::string cmd_close(Session &s, const Args &a);
std::string cmd_detach(Session &s, const Args &a);
std::string cmd_stun(Session &s, const Args &a);
std::string cmd_unstun(Session &s, const Args &a);
std::string cmd_write(Session &s, const Args &a);
std::string cmd_workload(Session &s, const Args &a);
std::string cmd_checksum(Session &s, const Args &a);
std::string cmd_wait_idle(Session &s, const Args &a);
std::string cmd_grow(Session &s, const Args &a);
std::string cmd_snapshot(Session &s, const Args &a);
std::string cmd_migrate(Session &s, const Args &a);
std::string cmd_clone(Session &s, const Args &a);
std::string cmd_collapse(Session &s, const Args &a);
std::string cmd_abort(Session &s, const Args &a);
std::string cmd_reset(Session &s, const Args &a);
std::string cmd_scan(Session &s, const Args &a);

} // namespace vmx

#endif
