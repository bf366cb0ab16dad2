#pragma once
// A short log of what the program did, for the user who has to ask for help
// and for us: UTF-8 lines, each after the time it was written (UTC), kept to
// about a size with one older file beside it, the same name with ".1".
// Writing it never gets in the way: a line that can't be written is lost, and
// nothing else changes, the thread's last error included. It records what
// the program did, never where a page went: no address a page asked for.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class LogFile {
 public:
  // A line that would take the file past `limit` bytes goes to a new file,
  // the full one becoming the older one in place of the one before.
  LogFile(std::string path, uint64_t limit);

  // Adds the line with its time, on one line of its own (its line breaks
  // become spaces, and a very long one is cut); from any thread.
  void add(std::string_view line);

 private:
  std::string path_;  // "" writes nothing
  uint64_t limit_;
  std::mutex mutex_;
};

// The program's log: fenro.log in the settings folder's namesake in
// %LOCALAPPDATA% (FenroVPN), about 256 KB, with fenro.log.1.
inline constexpr uint64_t programLogLimit = 256 * 1024;

// The folder that holds the program's log (UTF-8); "" without LOCALAPPDATA.
std::string programLogFolder();

// Adds a line to the program's log; from any thread, and a failure changes nothing.
void logLine(std::string_view line);
