// Standard streams with a seam for tests, and the status line drawn at a terminal.
#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/environment.h"

namespace console {
namespace {
std::FILE* out_file = nullptr;
std::FILE* err_file = nullptr;
std::FILE* in_file = nullptr;

std::FILE* o() { return out_file ? out_file : stdout; }
std::FILE* e() { return err_file ? err_file : stderr; }
std::FILE* i() { return in_file ? in_file : stdin; }

constexpr std::size_t status_width = 76;  // as wide as the walk's own progress lines

// What the current screen line holds, as far as the tool's own output made it: the
// status line must give back exactly that. Kept only while the status line is enabled.
struct screen_line {
  char text[512];
  std::size_t length = 0;  // characters on the line
  std::size_t column = 0;  // where the cursor is

  void put(const char* s) {
    for (; *s; ++s) {
      char c = *s;
      if (c == '\n') {
        length = column = 0;
      } else if (c == '\r') {
        column = 0;
      } else if (c == '\t') {  // a tab moves over what is there; blanks say the same
        do put_char(' ');
        while (column % 8 != 0 && column < sizeof text);
      } else {
        put_char(c);
      }
    }
  }
  void put_char(char c) {
    if (column >= sizeof text) return;
    text[column++] = c;
    if (column > length) length = column;
  }
};

struct status_state {
  bool enabled = false;
  bool shown = false;
  bool out_shares_screen = false;  // standard output is a terminal too
  std::size_t drawn = 0;           // columns the status line covers
  screen_line line;
} status;

/// Writes formatted text to `f`, keeping the screen line up to date and the status
/// line out of its way.
void write_tracked(std::FILE* f, const char* fmt, std::va_list ap) {
  char small[1024];
  std::va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  hide_status();
  if (static_cast<std::size_t>(n) < sizeof small) {
    std::fputs(small, f);
    status.line.put(small);
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  std::fputs(big.c_str(), f);
  status.line.put(big.c_str());
}

}  // namespace

void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fflush(e());  // the other half of keeping both streams in order
  if (status.enabled && status.out_shares_screen)
    write_tracked(o(), fmt, ap);
  else
    std::vfprintf(o(), fmt, ap);
  va_end(ap);
}

void err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verr(fmt, ap);
  va_end(ap);
}

void verr(const char* fmt, std::va_list ap) {
  std::fflush(o());  // keeps the order of both streams when they share a terminal
  if (status.enabled)
    write_tracked(e(), fmt, ap);
  else
    std::vfprintf(e(), fmt, ap);
}

void err_system(const char* text) {
  int saved = errno;
  std::fflush(o());
  if (status.enabled) {
    err("%s: %s\n", text, std::strerror(saved));
    errno = saved;
    return;
  }
  std::fprintf(e(), "%s: %s\n", text, std::strerror(saved));
}

void buffer_errors() {
  // Unbuffered, a walk's "Scan:" line per entry is a system call per entry. Each stream
  // is flushed before the other is written, so in a shared file their order stays.
  static char buffer[1 << 16];
  if (!err_file && !platform::is_terminal(stderr)) std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

void flush() {
  std::fflush(o());
  std::fflush(e());
}

bool read_line(char* buf, std::size_t size) {
  hide_status();
  flush();  // a prompt must be visible before the answer is read
  if (size == 0) return false;
  buf[0] = '\0';
  bool got = std::fgets(buf, static_cast<int>(size), i()) != nullptr;
  if (status.enabled) status.line = screen_line{};  // the answer's line end
  // An answer is no system error: a refusal that ends the run after it must not carry
  // the error number of some earlier call into the advice that follows.
  errno = 0;
  return got;
}

void enable_status(bool on) {
  hide_status();
  status = status_state{};
  status.enabled = on;
  status.out_shares_screen = on && platform::is_terminal(o());
}

bool status_enabled() { return status.enabled; }

namespace {

/// Columns the status line may use now: 76, or one less than the terminal's width when
/// that is smaller. Asked at every drawing, so a window made narrower is followed.
std::size_t usable_width() {
  std::size_t width = status_width;
  int columns = platform::terminal_columns(e());
  if (columns > 1 && static_cast<std::size_t>(columns) - 1 < width)
    width = static_cast<std::size_t>(columns) - 1;
  return width;
}

/// Where the terminal row that the cursor is on begins within the tracked line: a line
/// longer than the terminal is wide has wrapped, and a carriage return goes back only to
/// the start of its last row. Only that row may be drawn over and given back.
std::size_t row_start(const screen_line& l) {
  int columns = platform::terminal_columns(e());
  if (columns <= 0 || l.length <= static_cast<std::size_t>(columns)) return 0;
  std::size_t c = static_cast<std::size_t>(columns);
  return (l.length - 1) / c * c;
}

}  // namespace

void show_status(const char* text) {
  if (!status.enabled) return;
  std::size_t width = usable_width();
  std::size_t n = std::strlen(text);
  if (n > width) n = width;
  std::fflush(o());
  // Padded over everything the row held, so nothing of it shows behind the text, but
  // never past the terminal's edge: a wrapped status line would scroll at every update.
  const screen_line& l = status.line;
  std::size_t held = l.length - row_start(l);
  std::size_t cover = held > width ? held : width;
  if (cover < status.drawn) cover = status.drawn;
  if (cover > width) cover = width;
  std::fprintf(e(), "\r%.*s%*s\r", static_cast<int>(n), text, static_cast<int>(cover - n), "");
  std::fflush(e());
  status.shown = true;
  status.drawn = cover;
}

void hide_status() {
  if (!status.shown) return;
  status.shown = false;
  const screen_line& l = status.line;
  std::size_t from = row_start(l);
  std::size_t held = l.length - from;
  std::size_t cover = status.drawn > held ? status.drawn : held;
  std::size_t at = l.column > from ? l.column - from : 0;
  std::fprintf(e(), "\r%.*s%*s\r%.*s", static_cast<int>(held), l.text + from,
               static_cast<int>(cover - held), "", static_cast<int>(at), l.text + from);
  std::fflush(e());
  status.drawn = 0;
}

void replace_line(const char* text) {
  if (!status.enabled) return;
  hide_status();
  std::size_t width = usable_width();
  std::size_t n = std::strlen(text);
  if (n > width) n = width;
  const screen_line& l = status.line;
  std::size_t held = l.length - row_start(l);
  std::size_t cover = held > n ? held : n;
  if (cover > width) cover = width;
  char line[512];
  std::snprintf(line, sizeof line, "\r%.*s%*s", static_cast<int>(n), text,
                static_cast<int>(cover - n), "");
  err("%s", line);
}

void set_streams(std::FILE* out_f, std::FILE* err_f, std::FILE* in_f) {
  if (out_f) out_file = out_f;
  if (err_f) err_file = err_f;
  if (in_f) in_file = in_f;
}

std::FILE* out_stream() { return o(); }
std::FILE* err_stream() { return e(); }

}  // namespace console
