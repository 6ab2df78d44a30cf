#include "support/other_account.h"

#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr size_t PACKET = 2048;

// One request a packet: a letter and its text; the answer is a packet too.
void serve(int fd, mqd_t q) {
  std::vector<char> buf(PACKET);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) _exit(0);
    const std::string text(buf.data() + 1, static_cast<size_t>(n - 1));
    std::string answer;
    int err = 0;
    switch (buf[0]) {
      case 'S':
        if (mq_send(q, text.data(), text.size(), 0) != 0) err = errno;
        answer = std::to_string(err);
        break;
      case 'N': {  // the path, a zero, the message
        const size_t cut = text.find('\0');
        const std::string path = text.substr(0, cut);
        const std::string m = cut == std::string::npos ? std::string() : text.substr(cut + 1);
        const mqd_t by_name = mq_open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (by_name == static_cast<mqd_t>(-1)) {
          err = errno;
        } else {
          if (mq_send(by_name, m.data(), m.size(), 0) != 0) err = errno;
          mq_close(by_name);
        }
        answer = std::to_string(err);
        break;
      }
      case 'R': {
        mq_attr attr{};
        mq_getattr(q, &attr);
        std::vector<char> m(static_cast<size_t>(attr.mq_msgsize > 0 ? attr.mq_msgsize : 8192));
        for (;;) {
          const ssize_t got = mq_receive(q, m.data(), m.size(), nullptr);
          if (got < 0) break;
          if (!answer.empty()) answer += '|';
          answer.append(m.data(), strnlen(m.data(), static_cast<size_t>(got)));
        }
        break;
      }
      default:
        answer = "?";
    }
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

}  // namespace

other_account::~other_account() {
  if (link >= 0) close(link);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool other_account::make_queue(const std::string &path, mode_t mode) {
  if (geteuid() != 0) return false;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const std::string name = path;
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    char ok = 0;
    mqd_t q = static_cast<mqd_t>(-1);
    if (setgroups(0, nullptr) == 0 && setresgid(OTHER_GID, OTHER_GID, OTHER_GID) == 0 &&
        setresuid(OTHER_UID, OTHER_UID, OTHER_UID) == 0) {
      mq_attr attr{};
      attr.mq_maxmsg = 10;
      attr.mq_msgsize = 1024;
      q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, mode, &attr);
      if (q != static_cast<mqd_t>(-1) && fchmod(q, mode) == 0) ok = 1;
    }
    send(fds[1], &ok, 1, MSG_NOSIGNAL);
    if (!ok) _exit(1);
    serve(fds[1], q);
    _exit(0);
  }
  close(fds[1]);
  link = fds[0];
  char ok = 0;
  return recv(link, &ok, 1, 0) == 1 && ok == 1;
}

namespace {

std::string ask(int link, char what, const std::string &text) {
  const std::string request = std::string(1, what) + text;
  if (send(link, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "gone";
  std::vector<char> buf(PACKET);
  const ssize_t n = recv(link, buf.data(), buf.size(), 0);
  return n < 0 ? "gone" : std::string(buf.data(), static_cast<size_t>(n));
}

int errno_of(const std::string &answer) {
  return answer.empty() || answer[0] < '0' || answer[0] > '9' ? -1 : std::stoi(answer);
}

}  // namespace

int other_account::send_on_its_queue(const std::string &message) {
  return errno_of(ask(link, 'S', message));
}

int other_account::send_by_name(const std::string &path, const std::string &message) {
  return errno_of(ask(link, 'N', path + std::string(1, '\0') + message));
}

std::string other_account::read_its_queue() { return ask(link, 'R', ""); }
