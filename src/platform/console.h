// The three standard streams of the tool: listings and reports go out, diagnostics
// and progress go to err, answers come from in. Tests point them at files.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace console {

/// Formatted text on the standard output.
void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// Formatted text on the standard error stream; pending standard output goes first.
void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// The same with a va_list.
void verr(const char* fmt, std::va_list ap);
/// "text: <system error text>\n" on the standard error stream, for the last system error.
void err_system(const char* text);
/// Writes the standard error stream in blocks when it is not a terminal (call before
/// anything is written to it).
void buffer_errors();
/// Pushes pending output of both streams to their files.
void flush();
/// Reads one line of at most `size` - 1 characters (like fgets). False at end of input.
bool read_line(char* buf, std::size_t size);

/// The live status line, for a person at a terminal: drawn over the current line of the
/// standard error stream and taken away again before any other output, which then lands
/// on the screen exactly as it would have without it. Off unless enabled; nothing at
/// all is drawn or tracked while it is off.
void enable_status(bool on);
bool status_enabled();
/// Draws `text` (cut to the screen's width) as the status line, ending in "\r".
void show_status(const char* text);
/// Puts back what the status line covered; the cursor returns to where it was.
void hide_status();
/// Writes `text` over the current line from its start, blanking the rest of what the line
/// showed; the cursor stays behind the text. Only while the status line is enabled.
void replace_line(const char* text);

/// Replaces the streams (tests); nullptr keeps the current one.
void set_streams(std::FILE* out, std::FILE* err, std::FILE* in);
std::FILE* out_stream();
std::FILE* err_stream();

}  // namespace console
