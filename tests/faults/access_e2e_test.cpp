// Who may reach the running monitor, and what its inputs can do: the
// console pipe and the command queue are closed to other users (their
// modes, and a real attempt from a child that has become nobody); texts
// carrying SQL are stored as texts and change no statement.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/msgqueue.h"
#include "proto/console_records.h"
#include "support/running_monitor.h"

namespace {

constexpr uid_t NOBODY = 65534;

// What a child that dropped to nobody gets when it tries: 0 when it got
// in, else the errno of its attempt (or 255 when it could not drop).
int attempt_as_nobody(int (*attempt)(const std::string &), const std::string &what) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(255);
    _exit(attempt(what));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

int connect_pipe(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return 0;
  return errno;
}

int open_queue_for_writing(const std::string &name) {
  if (mq_open(name.c_str(), O_WRONLY) != static_cast<mqd_t>(-1)) return 0;
  return errno;
}

class access : public running_monitor_test {
 protected:
  void SetUp() override {
    msg_close(COMMAND_QUEUE);
    t.apply_env();
    running_monitor_test::SetUp();
  }
};

TEST_F(access, PipeAndQueueAreClosedToOtherUsers) {
  start();
  const std::string pipe = t.runtime_dir + "/pipe/KWAM40";
  const std::string queue = "/" + t.mq_prefix + COMMAND_QUEUE;
  // The queue exists once the monitor runs; the pipe once it listens.
  struct stat st{};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stat(pipe.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end) mon->pump(20);
  ASSERT_EQ(stat(pipe.c_str(), &st), 0) << pipe;
  EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
  // The queue is made by whichever side opens it first; a message that is
  // no command makes sure it is there. A queue descriptor is a file
  // descriptor on Linux: fstat gives its mode.
  ASSERT_TRUE(msg_write(COMMAND_QUEUE, "z", 2));
  const mqd_t mq = mq_open(queue.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(mq, static_cast<mqd_t>(-1)) << queue << ": " << std::strerror(errno);
  ASSERT_EQ(fstat(mq, &st), 0);
  mq_close(mq);
  EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;

  EXPECT_EQ(attempt_as_nobody(connect_pipe, pipe), EACCES);
  EXPECT_EQ(attempt_as_nobody(open_queue_for_writing, queue), EACCES);
  EXPECT_TRUE(mon->status < 0 && kill(mon->pid, 0) == 0) << "the monitor ended";
  stop();
}

// Group and word texts made of SQL go through the console's add-word
// command from the queue: each is stored as given, the other rows and
// tables stay as they were.
TEST_F(access, SqlInTextsChangesNoStatement) {
  t.sql("insert into KeyWords (KeyWordGroup, KeyWord) values ('KEEP', 'kept')");
  start();
  web("198.51.100.7", "203.0.113.5", "/page");
  settle();
  const long long sites = q("select count(*) from Sites");
  const struct {
    const char *group, *word;
  } cases[] = {
      {"G1'; DROP TABLE Sites; --", "w1"},
      {"G2", "w2'); DELETE FROM KeyWords; --"},
      {"G3\" OR 1=1 --", "' OR '1'='1"},
      {"G4", "x'||(SELECT Password FROM Users)||'"},
  };
  for (const auto &c : cases) {
    const std::string m = std::string(1, MSG_ADD_DICWORD) + c.group + "\n" + c.word;
    ASSERT_TRUE(msg_write(COMMAND_QUEUE, m.c_str(), m.size() + 1));
  }
  settle();
  EXPECT_TRUE(wait_value("select count(*) from KeyWords", 5)) << q("select count(*) from KeyWords");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group);
    std::string g = c.group, w = c.word;
    auto quote = [](std::string s) {
      for (size_t at = s.find('\''); at != std::string::npos; at = s.find('\'', at + 2))
        s.insert(at, 1, '\'');
      return "'" + s + "'";
    };
    EXPECT_EQ(q("select count(*) from KeyWords where KeyWordGroup = " + quote(g) +
                " and KeyWord = " + quote(w)),
              1);
  }
  EXPECT_EQ(q("select count(*) from KeyWords where KeyWordGroup = 'KEEP'"), 1);
  EXPECT_EQ(q("select count(*) from Sites"), sites);
  stop();
  EXPECT_EQ(t.query_text("pragma integrity_check"), "ok");
}

}  // namespace
