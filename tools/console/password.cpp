// The password prompt. Echo is turned off on the terminal for as long as
// the line is read, and turned back on even when Ctrl+C ends the reading.
#include "password.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// Reads up to a line end or end of file, a byte at a time so that nothing
// after the line is taken from standard input.
std::string read_line(int fd, password_buffer &out) {
  out.length = 0;
  for (;;) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR && !interrupted) continue;
    if (n < 0) {
      if (interrupted) return "interrupted";
      return std::string("cannot read the password: ") + strerror(errno);
    }
    if (n == 0) {
      if (out.length == 0) return "no password on standard input";
      break;
    }
    if (c == '\n') break;
    if (out.length + 1 >= sizeof out.text) return "the password is too long";
    out.text[out.length++] = c;
  }
  // A line typed or written on another system may end with "\r\n".
  if (out.length > 0 && out.text[out.length - 1] == '\r') --out.length;
  out.text[out.length] = 0;
  return {};
}

std::string read_from_terminal(password_buffer &out) {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return read_line(STDIN_FILENO, out);
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;

  // Without SA_RESTART the read returns at Ctrl+C, so echo can be restored.
  struct sigaction act{}, old_int{}, old_term{};
  act.sa_handler = on_interrupt;
  sigemptyset(&act.sa_mask);
  sigaction(SIGINT, &act, &old_int);
  sigaction(SIGTERM, &act, &old_term);

  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string error = read_line(STDIN_FILENO, out);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (interrupted) std::fputc('\n', stderr);

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return error;
}

}  // namespace

password_buffer::~password_buffer() { explicit_bzero(text, sizeof text); }

std::string read_password(password_buffer &out) {
  std::string error = isatty(STDIN_FILENO) ? read_from_terminal(out) : read_line(STDIN_FILENO, out);
  if (!error.empty()) explicit_bzero(out.text, sizeof out.text);
  return error;
}
