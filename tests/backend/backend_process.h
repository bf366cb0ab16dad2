#pragma once
// fenro-backend run as a child process, the way the lead's scripts run it.

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// One run of the backend program, from start to the status it ended with.
class BackendProcess {
 public:
  BackendProcess() = default;
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;
  ~BackendProcess();  // ends a program still running

  // Starts the program with args and waits until it prints its ready line or
  // ends. Returns true when it listens; else status() and errors() tell why.
  bool start(const std::vector<std::string>& args);

  // Asks the program to end with signal, reads the rest of its output and
  // returns its status.
  int stop(int signal = SIGTERM);

  // Sends signal to the running program.
  void signal(int signal);

  // Reads the program's output until its standard error holds text; false
  // when it ended, or went quiet for long, before.
  bool awaitErrors(const std::string& text);

  // Reads the rest of the program's output and returns its status once it ended.
  int wait();

  const std::string& readyLine() const { return readyLine_; }  // "fenro-backend: listening on URL"
  std::string url() const;                                     // the URL from the ready line
  int port() const;                                            // the port from the ready line
  pid_t pid() const { return pid_; }        // the running program's, -1 once it ended
  int status() const { return status_; }     // exit status once ended; 128 + signal when killed
  const std::string& output() const { return output_; }  // everything written to standard output
  const std::string& errors() const { return errors_; }  // everything written to standard error

 private:
  bool readUntil(const std::function<bool()>& done);  // reads both outputs until done() or their end
  void reap();                          // waits for the ended program and keeps its status

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string readyLine_;
  std::string output_;
  std::string errors_;
};
