// Stack traces for fault logs, read through GCC's libbacktrace (function,
// file and line where debug information exists).
#ifndef PAPERTRIM_BASE_STACKTRACE_H_
#define PAPERTRIM_BASE_STACKTRACE_H_

#include <string>

namespace base {

// The calling thread's stack, one frame a line ("  #3 fn at file.cc:42"),
// leaving out `skip` frames above the caller. Thread-safe. Never throws;
// returns a short note when no trace can be had.
std::string StackTrace(int skip = 0);

}  // namespace base

#endif  // PAPERTRIM_BASE_STACKTRACE_H_
