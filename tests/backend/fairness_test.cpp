// Connections share the backend's loops: one caller that sends request after
// request keeps no one else waiting, and new callers go to every loop.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <thread>

#include "backend_process.h"
#include "raw_caller.h"

namespace {

// Starts backend with args on no more than count of the processors this
// test may use, which the program starts one loop for each of; returns
// false when it didn't start. processors says how many it got.
bool startOnProcessors(BackendProcess& backend, const std::vector<std::string>& args, int count, int& processors) {
  cpu_set_t own;
  if (sched_getaffinity(0, sizeof own, &own) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  processors = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && processors < count; ++cpu)
    if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &some), ++processors;
  sched_setaffinity(0, sizeof some, &some);  // the program inherits this thread's
  bool started = backend.start(args);
  sched_setaffinity(0, sizeof own, &own);
  return started;
}

// How many times each of the backend's loop threads has waited for an
// event, by thread: a loop with nothing to do waits once and goes on
// waiting. With asleep, only once every loop is waiting (none still starting).
std::map<std::string, long> loopWaits(pid_t pid, bool asleep = false) {
  std::map<std::string, long> waits;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return waits;
  while (dirent* entry = readdir(folder)) {
    std::string task = tasks + "/" + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name != "fenro-loop") continue;
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    size_t state = stat.rfind(") ");
    if (asleep && (state == std::string::npos || stat.compare(state + 2, 1, "S") != 0)) {
      closedir(folder);
      return {};
    }
    std::ifstream status(task + "/status");
    for (std::string field; status >> field;)
      if (field == "voluntary_ctxt_switches:") status >> waits[entry->d_name];
  }
  closedir(folder);
  return waits;
}

const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";

// How many replies text holds, counting from the start of each status line.
size_t countReplies(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("HTTP/1.1 200 "); at != std::string::npos; at = text.find("HTTP/1.1 200 ", at + 1)) ++count;
  return count;
}

// Reads sock to its end, or to a reply's end when one is enough; returns
// what came, and in last the time the system received the last piece of
// it, as the kernel stamps arriving segments.
std::string readStamped(int sock, bool one, timespec& last) {
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  std::string text;
  char buffer[64 * 1024];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  pollfd ready{sock, POLLIN, 0};
  while (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(hangGuard).count())) > 0) {
    iovec piece{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &message, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&last, CMSG_DATA(c), sizeof last);
    if (one && countReplies(text) == 1 && text.ends_with("}")) break;
  }
  return text;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// One loop, a caller that sends all the requests a connection may carry at
// once, and another who asks at the same moment: the other's reply comes
// before the first caller's last, not after all of them. (The program is
// held while the requests come, so both wait when it goes on.)
TEST(BackendFairness, AnswersOthersWhileOneCallerSendsManyRequests) {
  BackendProcess backend;
  int processors = 0;
  ASSERT_TRUE(startOnProcessors(backend, {"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"}, 1, processors))
      << backend.errors();
  // Room for every reply unread, so that the backend never waits for the caller.
  int many = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int room = 4 * 1024 * 1024;
  setsockopt(many, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(backend.port()));
  address.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(connect(many, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(sendAll(many, health));
  ASSERT_EQ(readReply(many).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  backend.signal(SIGSTOP);
  int status = 0;
  ASSERT_EQ(waitpid(backend.pid(), &status, WUNTRACED), backend.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  std::string requests;
  for (int i = 1; i < 1000; ++i) requests += health;  // the rest of the connection's thousand
  ASSERT_TRUE(sendAll(many, requests));
  int other = connectFrom("127.0.0.6", backend.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendAll(other, health));
  backend.signal(SIGCONT);

  timespec otherAnswered{}, manyDone{};
  std::string reply = readStamped(other, true, otherAnswered);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  std::string replies = readStamped(many, false, manyDone);
  EXPECT_EQ(countReplies(replies), 999u);
  EXPECT_TRUE(before(otherAnswered, manyDone)) << "the other caller answered at " << otherAnswered.tv_sec << "."
                                               << otherAnswered.tv_nsec << ", the first's last reply at "
                                               << manyDone.tv_sec << "." << manyDone.tv_nsec;
  close(other);
  close(many);
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

// Callers that come one at a time, each while every loop waits, are shared
// among the loops, not all taken by the one that happens to wait first.
TEST(BackendFairness, SharesNewCallersAmongTheLoops) {
  BackendProcess backend;
  int processors = 0;
  ASSERT_TRUE(startOnProcessors(backend, {"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0"}, 4, processors))
      << backend.errors();
  if (processors < 2) GTEST_SKIP() << "one processor: one loop";
  // The loops start once the program listens: each waits for its first event.
  std::map<std::string, long> before;
  for (auto end = std::chrono::steady_clock::now() + hangGuard;
       before.size() < static_cast<size_t>(processors) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = loopWaits(backend.pid(), true);
  }
  ASSERT_EQ(before.size(), static_cast<size_t>(processors));

  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n\r\n";
  for (int caller = 0; caller < 8 * processors; ++caller) {
    int sock = connectFrom("127.0.0.5", backend.port());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(sendAll(sock, request));
    std::string reply = readToEnd(sock);  // to the close: the loop has done with it
    close(sock);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "caller " << caller << ": " << reply;
  }
  std::map<std::string, long> after = loopWaits(backend.pid());
  for (const auto& [thread, waits] : before) {
    SCOPED_TRACE("loop thread " + thread);
    EXPECT_GT(after[thread], waits);
  }
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

}  // namespace
