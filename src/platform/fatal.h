// Fatal errors: the message is printed, then the run unwinds to main, which ends the
// process with status -1. Tests catch fatal_exit to look at the message.
#pragma once

struct fatal_exit {};  // not a std::exception; the message is already printed

/// Prints the formatted message on the standard error stream and throws fatal_exit.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// Prints "text: <system error text>\n" and throws fatal_exit.
[[noreturn]] void fatal_system(const char* text);

/// The last fatal error's message as printed ("" before any) and the system's error
/// number when it was raised (0 when there was none), for the advice main adds after it.
const char* last_fatal_message();
int last_fatal_error();
