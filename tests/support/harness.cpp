/*
 * Implements the test helpers for Linux and Windows. In-process runs call the tool's run() after
 * captured_console points its console at temporary files through console::set_streams, and the
 * real streams come back when it is destroyed, so output must be read before then. run_tool starts
 * the command from tool_command() as a child with standard streams redirected to files in its own
 * scratch_dir, waits with a timeout, kills an overrunning child and records a gtest failure, then
 * reads the files back.
 */
#include "support/harness.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "platform/console.h"
#include "platform/fatal.h"

#ifndef SPINDIG_BINARY
#error "SPINDIG_BINARY must name the built tool"
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace harness {

// vsnprintf stops at 1023 characters plus the terminator, so longer output is cut short without an
// error.
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

namespace {
// Flushes pending writes and rewinds first, so each call returns everything written to the stream
// so far.
std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

/// A read/write stream on a file that goes away when it is closed. The Windows C
/// runtime's tmpfile() puts its files in the root of the current drive, which users
/// may not write to; a file in the temporary directory does not have that problem.
std::FILE* temp_stream() {
#ifdef _WIN32
  // Names come from a generator seeded once; the x flag fails on an existing file, so a clash just
  // tries another name, up to 100 times.
  static std::mt19937_64 names{std::random_device{}()};
  for (int tries = 0; tries < 100; ++tries) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("spindig-stream-" + std::to_string(names()))).string();
    if (std::FILE* f = std::fopen(path.c_str(), "w+bxD")) return f;  // x: new; D: deleted on close
  }
  throw std::runtime_error("cannot create a temporary stream");
#else
  return std::tmpfile();
#endif
}

#ifndef _WIN32
/// Waits until `pid` ends (true, its status in `st`) or `seconds` have passed (false).
bool wait_for_exit(pid_t pid, double seconds, int& st) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  // pidfd_open through syscall gives a descriptor that polls readable when the process ends; when
  // it fails (-1) the loop falls back to sleeping.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (auto pause = std::chrono::microseconds(500);;) {
    pid_t done = waitpid(pid, &st, WNOHANG);
    // A waitpid error other than EINTR, such as ECHILD, also ends the wait with true, leaving st
    // as it was.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {  // wakes as soon as the process ends
      // The poll timeout is the milliseconds left plus one, at most 1000: 0.4 ms left truncates to
      // 0 and still waits 1 ms instead of spinning.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      struct pollfd p = {pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    } else {
      std::this_thread::sleep_for(pause);
      // Without a pidfd the pause doubles from 0.5 ms up to 20 ms: 0.5, 1, 2, 4, 8, 16, 20, 20 and
      // so on.
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}
#endif
}  // namespace

scratch_dir::scratch_dir() {
  static std::mt19937_64 names{std::random_device{}()};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int tries = 0; tries < 100; ++tries) {
    // The modulo keeps names to at most nine digits; create_directory returns false for an
    // existing path, which costs one more try.
    std::filesystem::path p = base / ("spindig-test-" + std::to_string(names() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  // Owner permissions are added back to the directory itself first, so a test that made it
  // read-only does not stop remove_all; errors go to ec and are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

captured_console::captured_console(const std::string& input)
    : out_(temp_stream()), err_(temp_stream()), in_(temp_stream()) {
  std::fwrite(input.data(), 1, input.size(), in_);
  std::rewind(in_);
  console::set_streams(out_, err_, in_);
}

captured_console::~captured_console() {
  // The real streams go back before the files are closed, so the console never holds a closed
  // FILE*.
  console::set_streams(stdout, stderr, stdin);
  std::fclose(out_);
  std::fclose(err_);
  std::fclose(in_);
}

std::string captured_console::out() { return slurp(out_); }
std::string captured_console::err() { return slurp(err_); }

result run_in_process(std::vector<std::string> args, const std::string& cwd,
                      const std::string& input) {
  // The name becomes argv[0], as a shell would pass it; argv points into `args`, which lives until
  // run() returns.
  args.insert(args.begin(), "spindig");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::filesystem::path was = std::filesystem::current_path();
  // The working directory is process-wide: it is changed for run() and set back afterwards.
  std::filesystem::current_path(cwd);
  result r;
  {
    captured_console con(input);
    int status;
    try {
      status = ::run(static_cast<int>(args.size()), argv.data());
    } catch (const fatal_exit&) {
      status = -1;
    }
    // A fatal end is -1, and masking with 0xFF makes it 255 as a shell reports it; a status of 3
    // stays 3.
    r.status = status & 0xFF;
    r.out = con.out();
    r.err = con.err();
  }
  std::filesystem::current_path(was);
  return r;
}

std::string run_in_process_merged(std::vector<std::string> args) {
  args.insert(args.begin(), "spindig");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // One file for both streams keeps their text in write order; console::flush runs before the
  // streams are restored so buffered text reaches it.
  std::FILE* both = std::tmpfile();
  std::FILE* in = std::tmpfile();
  console::set_streams(both, both, in);
  try {
    ::run(static_cast<int>(args.size()), argv.data());
  } catch (const fatal_exit&) {
  }
  console::flush();
  console::set_streams(stdout, stderr, stdin);
  std::rewind(both);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, both)) > 0;) text.append(buf, n);
  std::fclose(both);
  std::fclose(in);
  return text;
}

std::vector<std::string> tool_command() {
  const char* setting = std::getenv("SPINDIG_TOOL");
  // Unset or empty means the built binary; otherwise the value is split at whitespace with no
  // quoting, so no word can contain a space.
  if (!setting || !*setting) return {SPINDIG_BINARY};
  std::vector<std::string> words;
  std::istringstream in(setting);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string tool_path() { return tool_command().back(); }

#ifdef _WIN32

namespace {
/// One argument quoted so that the C runtime of the started program reads it back as it
/// was: backslashes double only in front of a quote.
std::string quote_argument(const std::string& arg) {
  // Arguments without blanks or quotes pass unchanged; an empty one becomes "". Backslashes are
  // counted and written only once the next character is known: `x y\` becomes `"x y\\"`, so the
  // closing quote is not escaped.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string q = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote the n backslashes are doubled and one more escapes the quote: a\"b becomes
    // a\\\"b inside the quotes.
    q.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(2 * slashes, '\\');
  return q + "\"";
}

HANDLE inheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return h;
}
}  // namespace

result run_tool(const std::vector<std::string>& args, const std::string& cwd, const char* input,
                double timeout_seconds) {
  scratch_dir io;
  std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
  if (input) write_file(in_path, input);

  // The built binary runs as "spindig"; a command from SPINDIG_TOOL runs as given.
  std::vector<std::string> words = tool_command();
  // With one word, CreateProcess gets the path and the command line starts with "spindig" as
  // argv[0]; with several, program is null and the first quoted word of the line names the
  // program.
  const char* program = words.size() == 1 ? words.front().c_str() : nullptr;
  std::string line = program ? "spindig" : "";
  for (std::size_t i = 0; !program && i < words.size(); ++i) line += (i ? " " : "") + quote_argument(words[i]);
  for (const std::string& a : args) line += " " + quote_argument(a);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input ? inheritable(in_path, false) : nullptr;
  si.hStdOutput = inheritable(out_path, true);
  si.hStdError = inheritable(err_path, true);
  PROCESS_INFORMATION pi{};
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  // wine on a busy machine now and then fails to start a process that starts the next
  // time: a few tries before the test is failed.
  BOOL started = FALSE;
  DWORD why = 0;
  // Five tries at most, 200 ms apart; why keeps the last error for the exception.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    started = ::CreateProcessA(program, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               cwd.c_str(), &si, &pi);
    if (!started) why = ::GetLastError();
  }
  // The parent's copies are closed once the child has its own, whether or not it started.
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h) ::CloseHandle(h);
  if (!started)
    throw std::runtime_error("CreateProcess failed (error " + std::to_string(why) + "): " + line);
  bool timed_out = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_seconds * 1000)) ==
                   WAIT_TIMEOUT;
  if (timed_out) {
    ::TerminateProcess(pi.hProcess, 0xFFFFFFFF);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  result r;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  r.status = static_cast<int>(code & 0xFF);  // main's -1 is 0xFFFFFFFF; a shell sees 255
  r.timed_out = timed_out;
  if (timed_out) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    ADD_FAILURE() << "spindig did not end within " << timeout_seconds << " s:" << shown;
  }
  return r;
}

#else

result run_tool(const std::vector<std::string>& args, const std::string& cwd, const char* input,
                double timeout_seconds) {
  scratch_dir io;
  std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
  if (input) write_file(in_path, input);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without input, descriptor 0 is closed in the child, so its reads of standard input fail
  // instead of waiting.
  if (input)
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addclose(&fa, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The directory change happens only in the child, leaving the test process's working directory
  // untouched.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  // The built binary runs as "spindig"; a command from SPINDIG_TOOL runs as given.
  std::vector<std::string> all = tool_command();
  std::string program = all.front();
  // A single word is the built binary, run with argv[0] "spindig" as on Windows; a longer command
  // keeps its own words, and posix_spawnp searches PATH for one such as "wine".
  if (all.size() == 1) all.front() = "spindig";
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int st = 0;
  bool timed_out = !wait_for_exit(pid, timeout_seconds, st);
  // A blocking wait after SIGKILL reaps the child, so st holds the signal and no zombie is left.
  if (timed_out) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  result r;
  r.timed_out = timed_out;
  if (timed_out) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << "spindig did not end within " << timeout_seconds << " s:" << line;
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  // A killed child gives minus its signal number: SIGKILL gives -9.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return r;
}

#endif

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing; any error
  // counts as absent.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

std::map<std::string, std::string> tree_contents(const std::string& root) {
  std::map<std::string, std::string> all;
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    // Keys use "/" on every system and std::map orders them, so two trees compare equal whatever
    // order the iteration visits them in.
    all[rel] = e.is_directory() ? "<dir>" : read_file(e.path().string());
  }
  return all;
}

bool resize_file(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  return !ec;
}

bool cut_file_behind_the_systems_back(const std::string& path, std::uint64_t size) {
#ifdef _WIN32
  using unix_name_fn = char*(__cdecl*)(const wchar_t*);
  auto unix_name = reinterpret_cast<unix_name_fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;  // not wine
  // The path is widened byte by byte, so only single-byte characters convert as intended.
  std::wstring wide(path.begin(), path.end());
  char* host_path = unix_name(wide.c_str());
  if (!host_path) return false;
  // wine starts host programs given by their host path; the shell gets the arguments
  // to truncate as they are written here.
  std::string line = "/bin/sh -c \"truncate -s " + std::to_string(size) + " '" + host_path + "'\"";
  ::HeapFree(::GetProcessHeap(), 0, host_path);
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  // wine may report a host program done before it is, and without its exit code: the
  // file's size tells.
  for (int waited = 0; waited < 100; ++waited) {
    std::error_code ec;
    // Polls up to 100 times, 50 ms apart: at most about 5 s for the size to match.
    if (std::filesystem::file_size(path, ec) == size && !ec) return true;
    ::Sleep(50);
  }
  return false;
#else
  return resize_file(path, size);
#endif
}

std::string system_text(int posix_errno) {
#ifdef _WIN32
  // The Windows half turns the system's error codes into errno; a directory's handle
  // fails its reads with ERROR_INVALID_FUNCTION, which it reports as EINVAL.
  if (posix_errno == EISDIR) posix_errno = EINVAL;
#endif
  return std::strerror(posix_errno);
}

int shell(const std::string& command) {
  int st = std::system(command.c_str());
#ifdef _WIN32
  // On Windows system() returns the command's exit code itself; on POSIX the wait status is
  // decoded, and a command ended by a signal gives -1.
  return st;
#else
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
}

std::string shell_output(const std::string& command) {
  std::string out;
#ifdef _WIN32
  // Binary mode on Windows keeps CRLF line ends as the command wrote them.
  std::FILE* p = ::_popen(command.c_str(), "rb");
#else
  std::FILE* p = ::popen(command.c_str(), "r");
#endif
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
#ifdef _WIN32
  ::_pclose(p);
#else
  ::pclose(p);
#endif
  return out;
}

}  // namespace harness
