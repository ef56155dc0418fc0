/*
 * Keeps each fatal error's text and errno for main's advice, prints the message, flushes both
 * streams and throws fatal_exit.
 */
#include "platform/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace {
char last_message[1024];
int last_error = 0;
}  // namespace

void fatal(const char* fmt, ...) {
  // Saved first, since formatting and printing may change errno.
  last_error = errno;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  std::vsnprintf(last_message, sizeof last_message, fmt, copy);
  va_end(copy);
  console::verr(fmt, ap);
  va_end(ap);
  console::flush();
  throw fatal_exit{};
}

void fatal_system(const char* text) {
  last_error = errno;
  std::snprintf(last_message, sizeof last_message, "%s: %s\n", text, std::strerror(last_error));
  // err_system reads errno itself.
  errno = last_error;
  console::err_system(text);
  console::flush();
  throw fatal_exit{};
}

const char* last_fatal_message() { return last_message; }
int last_fatal_error() { return last_error; }
