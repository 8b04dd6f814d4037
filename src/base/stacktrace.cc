/*
 * Collects the calling thread's stack through libbacktrace, which reports frames to OnFrame; that
 * appends one line each to a Collector local to StackTrace. Errors are swallowed, and an empty
 * result becomes a fixed note.
 */
#include "base/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace base {
namespace {

constexpr int kMaxFrames = 64;

struct Collector {
  std::string out;
  int frames = 0;
};

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Created once; libbacktrace keeps it for the life of the process.
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  // The name is null when libbacktrace knows no function for the address.
  if (name == nullptr) return "??";
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free. A plain C name is no mangled name,
  // gives a non-zero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> d(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line,
            const char* function) {
  auto* c = static_cast<Collector*>(data);
  // A non-zero return ends the walk, so the last line possible is #63.
  if (c->frames >= kMaxFrames) return 1;
  if (file != nullptr) {
    c->out += fmt::format("  #{} {} at {}:{}\n", c->frames, Demangle(function),
                          file, line);
  } else {
    c->out +=
        fmt::format("  #{} {} (pc {:#x})\n", c->frames, Demangle(function), pc);
  }
  ++c->frames;
  return 0;
}

}  // namespace

std::string StackTrace(int skip) {
  backtrace_state* state = State();
  if (state == nullptr) return "  (no stack trace available)\n";
  Collector c;
  // One more frame for StackTrace itself.
  backtrace_full(state, skip + 1, OnFrame, IgnoreError, &c);
  if (c.out.empty()) return "  (no stack trace available)\n";
  return c.out;
}

}  // namespace base
