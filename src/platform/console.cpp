// Standard streams with a seam for tests.
#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace console {
namespace {
std::FILE* out_file = nullptr;
std::FILE* err_file = nullptr;
std::FILE* in_file = nullptr;

std::FILE* o() { return out_file ? out_file : stdout; }
std::FILE* e() { return err_file ? err_file : stderr; }
std::FILE* i() { return in_file ? in_file : stdin; }
}  // namespace

void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(o(), fmt, ap);
  va_end(ap);
}

void err(const char* fmt, ...) {
  std::fflush(o());  // keeps the order of both streams when they share a terminal
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(e(), fmt, ap);
  va_end(ap);
}

void verr(const char* fmt, std::va_list ap) {
  std::fflush(o());
  std::vfprintf(e(), fmt, ap);
}

void err_system(const char* text) {
  int saved = errno;
  std::fflush(o());
  std::fprintf(e(), "%s: %s\n", text, std::strerror(saved));
}

void flush() {
  std::fflush(o());
  std::fflush(e());
}

bool read_line(char* buf, std::size_t size) {
  flush();  // a prompt must be visible before the answer is read
  if (size == 0) return false;
  buf[0] = '\0';
  return std::fgets(buf, static_cast<int>(size), i()) != nullptr;
}

void set_streams(std::FILE* out_f, std::FILE* err_f, std::FILE* in_f) {
  if (out_f) out_file = out_f;
  if (err_f) err_file = err_f;
  if (in_f) in_file = in_f;
}

std::FILE* out_stream() { return o(); }
std::FILE* err_stream() { return e(); }

}  // namespace console
