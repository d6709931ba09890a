// cim-invoke: the management client.  Loads the replication management
// provider the way the host's CIM broker does, calls one of its methods with
// the arguments given on the command line, and prints what it answers.
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cimbroker.h"
#include "host/cimbroker_host.h"
#include "include/daemon_cim.h"

namespace {

// The provider name passed with the library path to cimHostProviderLoad; kProviderLibrary is the
// file default_provider looks for beside this program.
const char *const kProviderName = "DorvelProvider";
const char *const kProviderLibrary = "libdorvelprovider.so";
// An output argument whose presence makes main report the call as failed and exit 1, even when the
// status is OK.
const char *const kErrorArg = "ErrorString";
// The provider's test setting for --answer-budget-ms, and its bounds.
const char *const kBudgetSetter = "dorvel_ProviderSetAnswerBudget";
// The upper bound for --answer-budget-ms. The ul suffix keeps the product unsigned long, matching
// what strtoul returns and the %lu conversions in usage.
constexpr unsigned long kBudgetMaxMs = ZU_CIM_ANSWER_BUDGET_S * 1000ul;

// "  name  text", the text folded at word ends to fit 79 columns.
void print_item(FILE *out, const std::string &name, const std::string &text)
{
   // Text starts at column 20, and each line holds at most 79 characters unless a single word is
   // longer.
   constexpr size_t kIndent = 20;
   constexpr size_t kWidth = 79;
   std::string line = "  " + name;
   // Pads the name to the text column, or to one space past a longer name, so the text never
   // touches it. For example, "  verbose" (9 characters) is padded to 20, and a 30-character name
   // line is padded to 31.
   line.resize(kIndent > line.size() + 1 ? kIndent : line.size() + 1, ' ');
   // start marks where text begins on the current line. The first word on a line is therefore
   // never wrapped, even when it alone passes kWidth.
   size_t start = line.size();
   std::istringstream words(text);
   for (std::string word; words >> word;) {
      // Wraps only when the line already holds a word and a space plus this word would pass 79
      // columns. Continuation lines are indented to kIndent so they align under the first line's
      // text.
      if (line.size() > start && line.size() + 1 + word.size() > kWidth) {
         fprintf(out, "%s\n", line.c_str());
         line.assign(kIndent, ' ');
         start = line.size();
      }
      // A space goes only between words, never before the first word on a line.
      line += line.size() > start ? " " + word : word;
   }
   // Always prints the last line; for an empty text that line is only the padded name.
   fprintf(out, "%s\n", line.c_str());
}

void usage(FILE *out)
{
   fprintf(out,
           "usage: cim-invoke [--provider PATH] [--verbose] [--answer-budget-ms MS]\n"
           "                  METHOD [NAME=VALUE ...]\n"
           "       cim-invoke --help\n"
           "\n"
           "Calls one method of the replication management provider, as the CIM broker\n"
           "does, and prints each output argument on one line as \"NAME: VALUE\".\n"
           "\n"
           "  NAME=VALUE       an input argument; every value is text, and a VALUE of\n"
           "                   the form @FILE is read from FILE\n"
           "  --provider PATH  the provider library (default: %s beside\n"
           "                   this program)\n"
           "  --verbose        copy the provider's log lines to stderr\n"
           "  --answer-budget-ms MS\n"
           "                   for tests: the time the provider gives the daemon for the\n"
           "                   whole call (default %lu, 1 to %lu)\n"
           "  --help           this text\n"
           "\n"
           "Exit status: 0 when the method succeeded; 1 when it failed (a failed status,\n"
           "an \"ErrorString\" output argument, which is also shown on stderr, or\n"
           "get_cg_info of an id no CG runs); 2 for a bad command line (an unknown\n"
           "method too) or a provider that cannot be loaded.  A daemon that has not\n"
           "answered within %d s fails the call; the text says whether the request may\n"
           "still take effect.\n"
           "\n"
           "Each value is printed on one line: a newline, carriage return or tab inside\n"
           "it shows as \\n, \\r or \\t, another control character as \\xHH, and line\n"
           "ends at its end are left out.\n"
           "\n"
           "ZU_ROOT is the root prefix of every host path (unset: /): the provider asks\n"
           "the daemon on $ZU_ROOT/var/run/qorinsockcim.\n"
           "\n"
           "Methods and the arguments they use:\n",
           kProviderLibrary, kBudgetMaxMs, kBudgetMaxMs, ZU_CIM_ANSWER_BUDGET_S);
   // Each method from the table prints its description, then its accepted and required argument
   // names as continuation lines under an empty name.
   for (const cimHostMethodDesc &m : cimHostManagementMethods()) {
      print_item(out, m.name, m.what);
      if (!m.args.empty()) {
         std::string names;
         for (const char *a : m.args) {
            names += names.empty() ? a : std::string(" ") + a;
         }
         print_item(out, "", "args: " + names);
      }
      if (!m.required.empty()) {
         std::string names;
         for (const char *a : m.required) {
            names += names.empty() ? a : std::string(" ") + a;
         }
         print_item(out, "", "needs: " + names);
      }
   }
   fprintf(out, "\nArguments:\n");
   // Then each argument's description under its own name.
   for (const cimHostArgDesc &a : cimHostManagementArgs()) {
      print_item(out, a.name, a.what);
   }
}

// text on one line (see the usage text).
std::string one_line(std::string text)
{
   // Trailing line ends are dropped before escaping, so "a\tb\r\n" prints as a\tb. A newline
   // inside the value is escaped instead.
   while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
   }
   std::string out;
   // The bytes are unsigned char so that bytes above 0x7f compare as large and pass through
   // unchanged. As plain char they would be negative and fall into the \xHH branch.
   for (unsigned char c : text) {
      if (c == '\n') {
         out += "\\n";
      } else if (c == '\r') {
         out += "\\r";
      } else if (c == '\t') {
         out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
         char esc[8];
         // A byte 0x1b prints as \x1b. Four characters plus the NUL fit in esc.
         snprintf(esc, sizeof esc, "\\x%02x", c);
         out += esc;
      } else {
         out.push_back(static_cast<char>(c));
      }
   }
   return out;
}

bool read_value_file(const std::string &path, std::string *value, std::string *error)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      *error = "cannot read " + path + ": " + strerror(errno);
      return false;
   }
   std::ostringstream s;
   // Streams the whole file into s. Afterwards bad() signals a read error, as distinct from
   // reaching the end of the file.
   s << in.rdbuf();
   if (in.bad()) {
      *error = "cannot read " + path + ": " + strerror(errno);
      return false;
   }
   *value = s.str();
   // Values are text, so a file holding a NUL byte is refused rather than passed on.
   if (value->find('\0') != std::string::npos) {
      *error = path + " holds a NUL byte; values are text";
      return false;
   }
   return true;
}

// The input arguments from "NAME=VALUE" words; false with a text for people.
bool parse_args(const char *method, char **words, int count, std::vector<cimHostArg> *args,
                std::string *error)
{
   // desc is null for a method the table does not list. Its argument names are then not checked,
   // and the provider alone judges them.
   const cimHostMethodDesc *desc = cimHostManagementMethod(method);
   for (int i = 0; i < count; i++) {
      std::string word = words[i];
      size_t eq = word.find('=');
      // eq == 0 rejects "=x", because a name needs at least one character. The value may be empty,
      // as in "cgid=".
      if (eq == std::string::npos || eq == 0) {
         *error = "argument \"" + word + "\" is not NAME=VALUE";
         return false;
      }
      std::string name = word.substr(0, eq);
      std::string value = word.substr(eq + 1);
      // A linear scan over the arguments taken so far, so the second occurrence of a name fails.
      for (const cimHostArg &a : *args) {
         if (a.name == name) {
            *error = "argument " + name + " is given twice";
            return false;
         }
      }
      // Only a leading @ reads a file: "@/tmp/v" becomes the content of /tmp/v.
      if (!value.empty() && value[0] == '@') {
         std::string why;
         // substr copies the path before value is overwritten with the file's content.
         if (!read_value_file(value.substr(1), &value, &why)) {
            *error = "argument " + name + ": " + why;
            return false;
         }
      }
      // An argument the method's entry does not list only warns. It is still passed on, so the
      // provider decides.
      if (desc != nullptr) {
         bool known = false;
         for (const char *a : desc->args) {
            known = known || name == a;
         }
         if (!known) {
            fprintf(stderr, "cim-invoke: warning: %s does not use the argument %s (passed on "
                            "anyway)\n",
                    method, name.c_str());
         }
      }
      args->push_back(cimHostStringArg(name, value));
   }
   return true;
}

// "" when every argument the method cannot do without is given and not
// empty, else which one is missing.
std::string missing_argument(const char *method, const std::vector<cimHostArg> &args)
{
   // For a method not in the table, nothing is checked here.
   const cimHostMethodDesc *desc = cimHostManagementMethod(method);
   if (desc == nullptr) {
      return "";
   }
   for (const char *name : desc->required) {
      bool given = false;
      for (const cimHostArg &a : args) {
         // An argument given as NAME= with an empty value counts as not given, because its
         // rendering is empty.
         given = given || (a.name == name && !a.value.render().empty());
      }
      // Only the first missing argument, in the table's order, is reported.
      if (!given) {
         return std::string(method) + " needs the argument " + name;
      }
   }
   return "";
}

// Calls the method; when the daemon may hold the answer long and has not
// answered within a second, says that it waits.
cimHostOutcome invoke(cimHostProvider *provider, const char *method,
                      const std::vector<cimHostArg> &args)
{
   // Only methods whose entry carries a long_wait text get the notice thread; all others are
   // called directly.
   const cimHostMethodDesc *desc = cimHostManagementMethod(method);
   if (desc == nullptr || desc->long_wait == nullptr) {
      return cimHostInvoke(provider, method, args);
   }
   std::mutex mu;
   std::condition_variable cv;
   bool answered = false;
   // The note thread waits up to a second for answered. The predicate also covers a notify sent
   // before the wait began and spurious wake-ups, so the text is printed at most once and only on
   // a timeout.
   std::thread note([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return answered; })) {
         fprintf(stderr, "cim-invoke: %s: %s\n", method, desc->long_wait);
      }
   });
   // The call itself runs on this thread while the note thread waits.
   cimHostOutcome outcome = cimHostInvoke(provider, method, args);
   {
      // answered is set under the mutex so the note thread cannot test the predicate between the
      // store and its wait. Otherwise it would miss the wake-up and hold up the join for the rest
      // of the second.
      std::lock_guard<std::mutex> lock(mu);
      answered = true;
   }
   cv.notify_all();
   // Joined before returning, because the thread holds references to mu, cv and answered on this
   // frame.
   note.join();
   return outcome;
}

std::string default_provider()
{
   std::error_code ec;
   // /proc/self/exe names this program. If it cannot be read, the library is looked for in the
   // current directory.
   std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
   return (ec ? std::filesystem::path(".") : self.parent_path()) / kProviderLibrary;
}

std::string daemon_socket()
{
   // Trailing slashes are stripped, so "/r/" gives "/r" plus ZU_CIM_SOCK_PATH, while unset or "/"
   // gives the bare socket path.
   const char *root = getenv("ZU_ROOT");
   std::string path = root != nullptr ? root : "";
   while (!path.empty() && path.back() == '/') {
      path.pop_back();
   }
   return path + ZU_CIM_SOCK_PATH;
}

// A command line cim-invoke cannot run: the reason on one line, and where
// to read how to use it, rather than the whole help.
int bad_command_line(const std::string &why)
{
   // Exit status 2 is the one usage gives for a bad command line.
   fprintf(stderr, "cim-invoke: %s; see --help\n", why.c_str());
   return 2;
}

// What a failed status means to the user.
std::string status_text(CMPIrc rc)
{
   // Only these three statuses get their own text; any other status reads "failed".
   switch (rc) {
   case CMPI_RC_ERR_METHOD_NOT_FOUND:
      return "no such method; cim-invoke --help lists the methods";
   case CMPI_RC_ERR_FAILED:
      return "the provider failed";
   case CMPI_RC_ERR_INVALID_PARAMETER:
      return "invalid argument";
   default:
      return "failed";
   }
}

} // namespace

int main(int argc, char **argv)
{
   std::string provider_path;
   bool verbose = false;
   unsigned long budget_ms = 0;  // 0: the provider's own
   int i = 1;
   // Options end at the first word not starting with '-'. That word is the method, and every word
   // after it is an argument.
   for (; i < argc && argv[i][0] == '-'; i++) {
      const char *arg = argv[i];
      if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
         usage(stdout);
         return 0;
      }
      if (strcmp(arg, "--verbose") == 0 || strcmp(arg, "-v") == 0) {
         verbose = true;
      } else if (strcmp(arg, "--provider") == 0 && i + 1 < argc) {
         provider_path = argv[++i];
      } else if (strcmp(arg, "--answer-budget-ms") == 0 && i + 1 < argc) {
         const char *text = argv[++i];
         char *end = nullptr;
         // errno is cleared so that an ERANGE set by this strtoul can be told apart.
         errno = 0;
         budget_ms = strtoul(text, &end, 10);
         // strtoul accepts a minus sign and negates the result, so "-1" would parse as a huge
         // value; the text[0] check refuses it. Also refused are empty text, trailing characters
         // such as "10ms", overflow, 0, and anything above kBudgetMaxMs.
         if (end == text || *end != '\0' || text[0] == '-' || errno != 0 || budget_ms < 1 ||
             budget_ms > kBudgetMaxMs) {
            return bad_command_line("--answer-budget-ms takes milliseconds from 1 to " +
                                    std::to_string(kBudgetMaxMs) + ", not " + text);
         }
      } else {
         return bad_command_line(std::string("unknown or incomplete option: ") + arg);
      }
   }
   if (i >= argc) {
      return bad_command_line("no method given");
   }
   const char *method = argv[i++];
   std::vector<cimHostArg> args;
   std::string error;
   // Arguments are checked for shape, duplicates and @FILE reads before the provider is loaded, so
   // a bad command line exits 2 without loading it.
   if (!parse_args(method, argv + i, argc - i, &args, &error)) {
      fprintf(stderr, "cim-invoke: %s\n", error.c_str());
      return 2;
   }
   if (std::string missing = missing_argument(method, args); !missing.empty()) {
      return bad_command_line(missing);
   }
   if (provider_path.empty()) {
      provider_path = default_provider();
   }

   // With --verbose, LOG_PERROR copies each syslog line to stderr as well.
   openlog("cim-invoke", LOG_PID | (verbose ? LOG_PERROR : 0), LOG_USER);
   cimHostProvider *provider = cimHostProviderLoad(provider_path, kProviderName, &error);
   if (provider == nullptr) {
      fprintf(stderr, "cim-invoke: %s\n", error.c_str());
      return 2;
   }
   if (budget_ms != 0) {
      // The setter is looked up by name in the loaded library and called with the budget in
      // milliseconds.
      auto set = reinterpret_cast<void (*)(uint32_t)>(cimHostProviderSymbol(provider, kBudgetSetter));
      if (set == nullptr) {
         fprintf(stderr, "cim-invoke: %s has no %s for --answer-budget-ms\n",
                 provider_path.c_str(), kBudgetSetter);
         // Unloaded before exit 2, as on every path once the load has succeeded.
         cimHostProviderUnload(provider);
         return 2;
      }
      set(static_cast<uint32_t>(budget_ms));
   }
   // The provider is unloaded and the log closed before anything is printed.
   cimHostOutcome outcome = invoke(provider, method, args);
   cimHostProviderUnload(provider);
   closelog();

   // Every output argument is printed, even when the call failed, with the name and value each on
   // one line.
   for (const cimHostArg &out : outcome.out) {
      printf("%s: %s\n", one_line(out.name).c_str(), one_line(out.value.render()).c_str());
   }
   // Flushed so the output arguments reach stdout before any stderr message written below.
   fflush(stdout);
   // A failed status takes precedence over the get_cg_info and ErrorString checks.
   if (outcome.rc != CMPI_RC_OK) {
      fprintf(stderr, "cim-invoke: %s: status %d (%s)%s%s\n", method,
              static_cast<int>(outcome.rc), status_text(outcome.rc).c_str(),
              outcome.message.empty() ? "" : ": ", one_line(outcome.message).c_str());
      // The provider is what knows its methods (--provider may load another
      // than ours): a name it does not know is a bad command line.
      return outcome.rc == CMPI_RC_ERR_METHOD_NOT_FOUND ? 2 : 1;
   }
   // A successful get_cg_info with no output arguments still counts as a failure. The message
   // names the cgid argument if one was given.
   if (strcmp(method, "get_cg_info") == 0 && outcome.out.empty()) {
      // The provider adds no output argument when no CG has that id, as for
      // a CG that is configured but not running.
      for (const cimHostArg &a : args) {
         if (a.name == "cgid") {
            fprintf(stderr, "cim-invoke: get_cg_info: no running CG has the id %s (get_cg_list "
                            "lists the running CGs)\n",
                    one_line(a.value.render()).c_str());
         }
      }
      return 1;
   }
   // find returns null when the provider set no ErrorString.
   if (const cimHostValue *err = outcome.find(kErrorArg)) {
      fprintf(stderr, "cim-invoke: %s failed: %s\n", method, one_line(err->render()).c_str());
      // A daemon that did not take the connection in time is there: the
      // provider's text says so.
      if (err->render().rfind("QorinCIM: can't connect to Daemon", 0) == 0 &&
          err->render().find("the daemon did not take the connection") == std::string::npos) {
         // Only a text that begins with the provider's connect failure, and does not say the
         // daemon was slow to accept, adds this hint. rfind(..., 0) == 0 is a prefix test.
         fprintf(stderr, "cim-invoke: no daemon answers on %s; is iofilterd running with the "
                         "same ZU_ROOT?\n",
                 daemon_socket().c_str());
      }
      return 1;
   }
   return 0;
}
