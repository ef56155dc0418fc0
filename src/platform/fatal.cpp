#include "platform/fatal.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console.h"

void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console::verr(fmt, ap);
  va_end(ap);
  console::flush();
  throw fatal_exit{};
}

void fatal_system(const char* text) {
  console::err_system(text);
  console::flush();
  throw fatal_exit{};
}
