// The program's log in real files: lines with their time, a full file turned
// into the older one, a write that fails, lines from two threads at once, and
// the program's own file under %LOCALAPPDATA%.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/system_call_override.h"
#include "tests/support/temp_folder.h"
#include "win32/log_file.h"

namespace {

// Binary mode lets the tests see the CR LF line ends as written. A missing file reads as empty.
std::string contentOf(const std::string& path) {
  std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::string content = contentOf(path);
  // Only text closed by CR LF counts as a line: "a\r\nb" gives just "a", so a half-written last
  // line shows up as one missing.
  for (size_t start = 0, end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(content.substr(start, end - start));
  }
  return lines;
}

// A line as the log writes it: the UTC time to the millisecond, a space, the text.
const std::regex loggedLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");

std::string textOf(const std::string& line) {
  std::smatch match;
  // A line of the wrong form comes back with a marker in front, so the comparison fails and its
  // message shows the line itself.
  return std::regex_match(line, match, loggedLine) ? match[1].str() : "not a logged line: " + line;
}

TEST(LogFile, EachLineComesWithItsTimeOnALineOfItsOwnInAFolderMadeForIt) {
  TempFolder folder;
  std::string path = folder.path("FenroVPN\\fenro.log");
  LogFile log(path, programLogLimit);
  // In the third case CR and LF each become a space, hence two after "one". In the last, the dots
  // take two bytes each, 1027 in all, and the expected text ends at 1023 with no half of a dot
  // after it.
  struct Case {
    const char* name;
    std::string line;
    std::string written;
  } cases[] = {
      {"plain text", "start", "start"},
      {"UTF-8 kept as it is", "switch to Germany · Frankfurt", "switch to Germany · Frankfurt"},
      {"line breaks and other control characters become spaces", "one\r\ntwo\tthree\x1b", "one  two three "},
      {"a very long line is cut, where a character starts", std::string(1023, 'a') + "··", std::string(1023, 'a')},
  };
  for (const Case& c : cases) log.add(c.line);
  std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(textOf(lines[i]), cases[i].written);
  }
}

TEST(LogFile, AFullFileBecomesTheOlderOneAndOnlyOneIsKept) {
  TempFolder folder;
  std::string path = folder.path("fenro.log");
  constexpr uint64_t limit = 1000;
  LogFile log(path, limit);
  const std::string padding(70, 'x');
  constexpr int count = 60;  // some four files' worth
  // A line takes 99 or 100 bytes: 24 of time, a space, 72 or 73 of text and CR LF. Ten fill a
  // file, so 60 turn it over several times.
  for (int i = 0; i < count; ++i) log.add(std::to_string(i) + " " + padding);

  std::vector<std::string> older = linesOf(path + ".1"), newer = linesOf(path);
  EXPECT_LE(contentOf(path).size(), limit);
  EXPECT_LE(contentOf(path + ".1").size(), limit);
  // The next line needs at most 100 bytes, so a file with no room for it holds more than 900.
  EXPECT_GT(contentOf(path + ".1").size(), limit - 100) << "the older file was turned before it was full";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path + ".2")));
  std::vector<std::string> kept = older;
  kept.insert(kept.end(), newer.begin(), newer.end());
  ASSERT_FALSE(kept.empty());
  // The newest lines, in order, the last one included.
  int first = count - int(kept.size());
  // With 20 lines kept, first is 40 and the texts must run from 40 to 59 across both files,
  // without a gap.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(textOf(kept[i]), std::to_string(first + int(i)) + " " + padding);
}

BOOL WINAPI failingWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

HANDLE WINAPI failingCreate(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI failingMove(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_SHARING_VIOLATION);
  return FALSE;
}

TEST(LogFile, AWriteThatFailsLosesItsLineAndChangesNothingElse) {
  TempFolder folder;
  std::string path = folder.path("fenro.log");
  LogFile log(path, 200);
  log.add("before");
  std::string before = contentOf(path);
  struct Case {
    const char* name;
    std::function<void()> failing;
  } cases[] = {
      {"the write fails", [&] {
         // The guard lives only as long as the lambda, so each case fails in one call and the
         // closing add runs on the real ones.
         OverrideSystemCall guard(&SystemCalls::writeFile, failingWrite);
         log.add("lost");
       }},
      {"the file can't be opened", [&] {
         OverrideSystemCall guard(&SystemCalls::createFile, failingCreate);
         log.add("lost");
       }},
      {"the full file can't become the older one", [&] {
         OverrideSystemCall guard(&SystemCalls::moveFile, failingMove);
         // This line takes 227 bytes, which with the 33 already there exceeds the limit of 200 and
         // forces the move. The short "lost" lines fit and never get that far.
         log.add(std::string(200, 'l'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_INVALID_FUNCTION);
    c.failing();
    // Checked before the files are read, since those reads could change the last error themselves.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION)) << "the thread's last error changed";
    EXPECT_EQ(contentOf(path), before);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path + ".1")));
  }
  log.add("after");
  std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(textOf(lines[1]), "after");
}

TEST(LogFile, LinesFromTwoThreadsAtOnceAreEachWholeOnce) {
  TempFolder folder;
  std::string path = folder.path("fenro.log");
  // The lines total 26060 bytes, between one limit of 16384 and two: the file must be turned once,
  // and a second turn, which would drop the oldest lines, isn't reached. Keep that in mind when
  // changing perThread or the text.
  LogFile log(path, 16 * 1024);
  // About 26 kB of lines in all: the file is handed on once while both
  // threads write, and however they take turns no line is lost to it.
  constexpr int perThread = 180;
  auto write = [&log](char name) {
    for (int i = 0; i < perThread; ++i) log.add(std::string(1, name) + " " + std::to_string(i) + " " + std::string(40, name));
  };
  std::thread a(write, 'a'), b(write, 'b');
  a.join();
  b.join();

  // The older file is read first, so the joined list is in the order of writing.
  std::vector<std::string> lines = linesOf(path + ".1");
  std::vector<std::string> newer = linesOf(path);
  lines.insert(lines.end(), newer.begin(), newer.end());
  ASSERT_FALSE(linesOf(path + ".1").empty()) << "the file was handed on";
  int next[2] = {0, 0};  // each thread's lines, every one, in its order
  for (const std::string& line : lines) {
    std::smatch match;
    std::string text = textOf(line);
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(([ab]) (\d+) ([ab]{40}))"))) << line;
    char name = match[1].str()[0];
    int number = std::stoi(match[2].str());
    // The pattern accepts a mix of both letters; this comparison catches a line into which the
    // other thread's text has slipped.
    EXPECT_EQ(match[3].str(), std::string(40, name));
    int& expected = next[name - 'a'];
    EXPECT_EQ(number, expected) << line;
    // Counts on from the number found, so one lost line is reported once and not again for every
    // line after it.
    expected = number + 1;
  }
  // Reaching 180 means number 179 was seen, which the loop alone wouldn't notice if the last lines
  // were missing.
  EXPECT_EQ(next[0], perThread) << "a's last line";
  EXPECT_EQ(next[1], perThread) << "b's last line";
}

// The program's own log goes where LOCALAPPDATA says, in a folder made for it.
TEST(ProgramLog, IsFenroLogInTheFenroVpnFolderOfLocalAppData) {
  TempFolder folder;
  // Set before the line is logged, so that the log finds the new folder; being empty, it leaves
  // exactly one line to expect.
  SetEnvironmentVariableW(L"LOCALAPPDATA", folder.root().wstring().c_str());
  logLine("program started");
  std::vector<std::string> lines = linesOf(folder.path("FenroVPN\\fenro.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(textOf(lines[0]), "program started");
}

}  // namespace
