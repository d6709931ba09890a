// A host program run by the demo: its standard output read line by line on a
// thread of its own (kept for whoever waits for a line, and copied to a log
// file after a time stamp when asked), its standard input a pipe the demo
// writes commands into, its standard error in a file.  It runs in a process
// group of its own, so that a Ctrl-C at the terminal reaches the demo alone,
// which stops its programs in order; it gets SIGTERM when the demo dies.  The
// process is killed and reaped when the Child goes, whatever happened before.
#ifndef ZU_DEMO_CHILD_H
#define ZU_DEMO_CHILD_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zudemo {

class Child {
public:
   // Starts program with args; env entries ("NAME=value") are added to the
   // demo's environment.  started() tells whether it runs.
   Child(const std::string &name, const std::string &program, const std::vector<std::string> &args,
         const std::string &err_file, const std::vector<std::string> &env = {},
         const std::string &out_log = "");
   ~Child();
   Child(const Child &) = delete;
   Child &operator=(const Child &) = delete;

   bool started() const { return pid_ > 0; }
   const std::string &name() const { return name_; }

   // Waits for a line from index `from` on that satisfies match; the line,
   // or "" (and *found false) at the end of output, after timeout, or once
   // the abort flag (set_abort_flag) is set.  *next (when given) receives the
   // index after the line.
   std::string wait_line(const std::function<bool(const std::string &)> &match,
                         std::chrono::milliseconds timeout, size_t from = 0,
                         size_t *next = nullptr, bool *found = nullptr);
   // The number of lines read so far, and a copy of those from index from.
   size_t line_count();
   std::vector<std::string> lines(size_t from = 0);
   // When line i arrived (steady clock), or the epoch for no such line.
   std::chrono::steady_clock::time_point line_time(size_t i);

   // Writes one line to its standard input; false when it cannot take it.
   bool send(const std::string &line);
   void signal(int sig);
   // Waits for it to end and for the end of its output (every line read,
   // up to timeout): the exit code, 128 + the signal that ended it, or -1
   // when it still runs after timeout.
   int wait_exit(std::chrono::milliseconds timeout);

   // A flag (a stop signal's) that ends every wait_line early; null: none.
   static void set_abort_flag(const std::atomic<bool> *flag);

private:
   void read_output(int fd);

   std::string name_;
   pid_t pid_ = -1;
   int in_fd_ = -1;
   bool reaped_ = false;
   int status_ = -1;
   std::thread reader_;
   std::mutex mu_;
   std::condition_variable cv_;
   std::vector<std::string> lines_;
   std::vector<std::chrono::steady_clock::time_point> times_;
   bool eof_ = false;
   FILE *out_log_ = nullptr;
};

} // namespace zudemo

#endif
