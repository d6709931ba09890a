// vmx's command line.
#ifndef VMX_OPTIONS_H
#define VMX_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/vmx/workload.h"

namespace vmx {

struct Options {
   std::string vm_uuid;
   uint64_t memory_mb = 2048;
   std::string commands;  // "-": standard input; empty: a one-shot run
   std::string library;   // empty: the filter library beside the program
   std::string log;       // empty: the default log file
   std::string record;    // empty: no record of the writes
   std::vector<std::string> faults;  // --fault CALL:SKIP:COUNT:STATUS, armed before the disks open
   std::vector<std::string> held_scans;  // --hold-scans DISK, held before the disks open
   bool workload = false; // a workload was asked for (one-shot run)
   WorkloadPlan plan;
   bool progress = false;
   std::vector<std::string> disks;
};

enum class ParseResult { Run, Help, Error };

// Parses argv; on Error *why says what is wrong.
ParseResult parse_options(int argc, char **argv, Options *options, std::string *why);

void print_usage(FILE *out);

} // namespace vmx

#endif
