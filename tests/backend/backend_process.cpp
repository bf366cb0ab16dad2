/*
 * Runs the backend program as a child process and collects what it writes through two pipes.
 * start() spawns it and reads until a first line is there; later reads fill output_ and errors_
 * through the same readUntil(), and wait() reads both pipes to their end before reap() stores the
 * status. A pid_ above zero marks a child not yet reaped.
 */
#include "backend_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace {

// How long a start or stop may take before the program is taken to hang:
// a guard against a stuck test run, not a measure of speed.
constexpr int hangGuardMs = 30000;

}  // namespace

BackendProcess::~BackendProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap();
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool BackendProcess::start(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes as 1 and 2
  // lose the flag and stay open there.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argvText{FENRO_BACKEND};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argvText, so argvText must not change from here until the
  // spawn.
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fault = posix_spawn(&pid_, FENRO_BACKEND, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, the pipes would not reach their end when the child
  // exits, and wait() would sit until the hang guard.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (fault != 0) {
    pid_ = -1;
    errors_ = "can't start " FENRO_BACKEND;
    return false;
  }
  if (readUntil([&] { return output_.find('\n') != std::string::npos; })) {
    readyLine_ = output_.substr(0, output_.find('\n'));
    if (readyLine_.rfind("fenro-backend: listening on ", 0) == 0) return true;
  }
  wait();
  return false;
}

int BackendProcess::stop(int signal) {
  this->signal(signal);
  return wait();
}

void BackendProcess::signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

bool BackendProcess::awaitErrors(const std::string& text) {
  return readUntil([&] { return errors_.find(text) != std::string::npos; });
}

int BackendProcess::wait() {
  if (pid_ > 0) {
    readUntil([] { return false; });
    reap();
  }
  return status_;
}

std::string BackendProcess::url() const {
  size_t start = readyLine_.find("listening on ");
  return start == std::string::npos ? "" : readyLine_.substr(start + 13);
}

int BackendProcess::port() const {
  size_t colon = readyLine_.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(readyLine_.c_str() + colon + 1);
}

bool BackendProcess::readUntil(const std::function<bool()>& done) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&output_, &errors_};
  int open = 2;
  if (done()) return true;
  while (open > 0) {
    // The guard starts anew with each wait, so it limits silence, not the total time. The killed
    // child is left for reap().
    if (poll(fds, 2, hangGuardMs) <= 0) {
      kill(pid_, SIGKILL);
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll skips a negative descriptor, so an ended pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, n);
    }
    if (done()) return true;
  }
  return false;
}

void BackendProcess::reap() {
  int raw = 0;
  // An exit with 1 gives 1; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
  if (waitpid(pid_, &raw, 0) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  pid_ = -1;
}
