// Fatal errors. A function that "fails fatally" prints its message and throws fatal_exit,
// which unwinds to the program's edge and is caught only there: spindig's main ends the
// process with status 255 (run returns -1); spindig-mount ends with 255 while it sets
// up, and once it serves answers that one request with EIO and serves on; the fuzzers
// go on with the next input; tests look at the message. Nothing between the edge and the throw catches it; destructors release what
// the run holds.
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
