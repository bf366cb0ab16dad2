// The location check against listeners on loopback that answer in each way a
// location's port can: a status line to the tunnel request (whole or in
// pieces), silence, something else, a closed connection, no listener at all,
// and names whose lookup never answers or whose first address never connects.
// The same test runs on POSIX sockets and, under Wine, on Windows sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/directory.h"
#include "proxy/location_check.h"
#include "proxy/tcp.h"
#include "tests/support/loopback_listener.h"

namespace {

using namespace loopback;

// A loopback address and port that take no connection and refuse none: a
// listener whose only place in its queue is taken, so that the system drops
// every further connection's first packet, as a lost route does.
class BlackHole {
 public:
  // Port 0 lets the system choose a free port, and portOf reads the choice back. The filler must
  // be connected before anyone else uses the port, or the caller's own connection would get the
  // queue's one place.
  explicit BlackHole(uint32_t address = firstLoopback) {
    socket_ = boundSocket(address, 0);
    listen(socket_, 0);
    port_ = portOf(socket_);
    filler_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port_);
    // The system completes this connection by itself. Nothing here calls accept, so the connection
    // stays in the queue and keeps it full.
    connect(filler_, reinterpret_cast<sockaddr*>(&where), sizeof where);
  }
  // The filler stays open as long as the object does; closing it sooner could let the port take
  // connections again.
  ~BlackHole() {
    closeSocket(filler_);
    closeSocket(socket_);
  }
  // Chosen by the system, so a test that needs a second listener at the same port number has to
  // create the hole first and ask it.
  uint16_t port() const { return port_; }

 private:
  Socket socket_, filler_;
  uint16_t port_ = 0;
};

using Clock = std::chrono::steady_clock;

class LocationCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSockets(); }
  // tcpLookUp is shared by the whole process, so a test that swaps in its own lookup would
  // otherwise leave it to the tests after it.
  void TearDown() override { tcpLookUp = lookUpAddresses; }
};

// Used for a long run of interim replies: 800 copies of a 25-byte reply make 20000 bytes with no
// final status among them.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const std::string okTunnel = "HTTP/1.0 200 Connection established\r\n\r\n";

// The table fixes where the answers part. No byte at all is Silent, while bytes that never make a
// complete final status line are NotHttp, even after a valid 100. A status counts only once its
// line has ended, so "HTTP/1.1 200 OK" without a line end is no tunnel. Interim 1xx replies are
// passed over, headers included, up to the blank line. After that 2xx forwards, 407 wants a
// password and the other statuses listed refuse.
TEST_F(LocationCheck, OnlyATunnelOpenedCountsAsForwarding) {
  struct Case {
    const char* name;
    // The pieces to send, then whether the connection is held open afterwards instead of closed.
    // The rows with NULs give the string's length, 12 characters and 3 NULs, because a string
    // built from the bare literal would stop at the first NUL.
    Behaviour behaviour;
    LocationAnswer answer;
  } cases[] = {
      {"a tunnel opened", {{okTunnel}}, LocationAnswer::Forwards},
      {"a tunnel opened, the status line in pieces", {{"HT", "TP/1.1 2", "00 OK\r\n"}}, LocationAnswer::Forwards},
      {"a tunnel opened and held", {{okTunnel}, true}, LocationAnswer::Forwards},
      {"another 2xx", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, LocationAnswer::Forwards},
      {"a password wanted", {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, LocationAnswer::WantsPassword},
      {"a password wanted, in pieces", {{"HTTP/1.1 4", "07 Proxy Authentication Required\r\n"}},
       LocationAnswer::WantsPassword},
      {"a bad gateway", {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}}, LocationAnswer::Refuses},
      {"the port forbidden", {{"HTTP/1.1 403 Access violation\r\n\r\n"}}, LocationAnswer::Refuses},
      {"the method unknown", {{"HTTP/1.0 400 Bad Request\r\nServer: p\r\n\r\n"}}, LocationAnswer::Refuses},
      {"an upstream that couldn't be reached", {{"HTTP/1.1 500 Unable to connect\r\n\r\n"}}, LocationAnswer::Refuses},
      {"a redirect", {{"HTTP/1.1 302 Found\r\n\r\n"}}, LocationAnswer::Refuses},
      {"another protocol's greeting", {{"SSH-2.0-OpenSSH_9.2\r\n"}, true}, LocationAnswer::NotHttp},
      {"text that starts like HTTP", {{"HTTP/x.1 200 OK\r\n"}}, LocationAnswer::NotHttp},
      {"a status without digits", {{"HTTP/1.1 OK\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a short line, then closed", {{"HTTP/1.1\r\n"}}, LocationAnswer::NotHttp},
      {"a status of four digits", {{"HTTP/1.1 2000 OK\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a status of nine digits", {{"HTTP/1.1 200000000\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a status run into its reason", {{"HTTP/1.1 200OK\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a status followed by NULs", {{std::string("HTTP/1.1 200\0\0\0", 15)}}, LocationAnswer::NotHttp},
      {"a status followed by NULs, held", {{std::string("HTTP/1.1 200\0\0\0", 15)}, true}, LocationAnswer::NotHttp},
      {"a status of two digits", {{"HTTP/1.1 20 OK\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a version other than 1.x", {{"HTTP/2.0 200 OK\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"a status line without a reason", {{"HTTP/1.1 200\r\n\r\n"}}, LocationAnswer::Forwards},
      {"a status line ended by a bare LF", {{"HTTP/1.1 200 OK\n\n"}}, LocationAnswer::Forwards},
      {"a status line whose CRLF comes in two pieces", {{"HTTP/1.1 200", "\r", "\n"}, true}, LocationAnswer::Forwards},
      {"a status line never ended, then closed", {{"HTTP/1.1 200 OK"}}, LocationAnswer::NotHttp},
      {"a status line never ended, held", {{"HTTP/1.1 200 OK"}, true}, LocationAnswer::NotHttp},
      {"a status line that never ends", {{"HTTP/1.1 200 " + std::string(20000, 'x')}, true}, LocationAnswer::NotHttp},
      {"a CR inside the status", {{"HTTP/1.1 200\rX\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"an interim reply, then a tunnel", {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"}},
       LocationAnswer::Forwards},
      {"an interim reply with headers, then a password wanted",
       {{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n", "\r\n", "HTTP/1.1 407 Proxy Authentication Required\r\n"}},
       LocationAnswer::WantsPassword},
      {"two interim replies, then a refusal", {{"HTTP/1.1 100 A\r\n\r\nHTTP/1.1 102 B\n\nHTTP/1.1 502 C\r\n"}},
       LocationAnswer::Refuses},
      {"an interim reply, then closed", {{"HTTP/1.1 100 Continue\r\n\r\n"}}, LocationAnswer::NotHttp},
      {"an interim reply, then held", {{"HTTP/1.1 100 Continue\r\n\r\n"}, true}, LocationAnswer::NotHttp},
      {"an interim reply, then something else", {{"HTTP/1.1 100 Continue\r\n\r\nSSH-2.0-x\r\n"}},
       LocationAnswer::NotHttp},
      {"interim replies without end", {{repeated("HTTP/1.1 100 Continue\r\n\r\n", 800)}, true}, LocationAnswer::NotHttp},
      {"closed without a word", {{}}, LocationAnswer::Silent},
      {"open without a word", {{}, true}, LocationAnswer::Silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.behaviour);
    // A held connection that never completes an answer can use up the whole time allowed, so the
    // limit bounds how long each such row takes.
    EXPECT_EQ(checkLocation("127.0.0.1", listener.port(), 500ms), c.answer);
  }
}

// The time must run to the reply that settles the answer. The row with an interim reply expects at
// least 20 ms, which a clock stopped at the 100 could miss.
TEST_F(LocationCheck, TheTimedCheckSaysHowLongTheAnswerTook) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    LocationAnswer answer;
    std::chrono::milliseconds atLeast;
    // Rows that leave this out get the usual limit. The silent row sets 400 ms for both bounds, so
    // giving up early fails it.
    std::chrono::milliseconds within = locationAnswerTime;
  } cases[] = {
      {"a tunnel opened at once", {{okTunnel}}, LocationAnswer::Forwards, 0ms},
      {"a tunnel opened after a while", {{okTunnel}, false, 200ms}, LocationAnswer::Forwards, 200ms},
      {"a tunnel opened after an interim reply", {{"HTTP/1.1 100 Continue\r\n\r\n", okTunnel}},
       LocationAnswer::Forwards, 20ms},
      {"a refusal after a while", {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, false, 100ms}, LocationAnswer::Refuses,
       100ms},
      {"silence till the time allowed", {{}, true}, LocationAnswer::Silent, 400ms, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.behaviour);
    // Read before the call, and again after it, so that the test's interval encloses the one the
    // check measures. timed.took can therefore be checked against a real upper bound without
    // guessing how fast the machine is.
    auto start = Clock::now();
    TimedLocationAnswer timed = timeLocation("127.0.0.1", listener.port(), c.within);
    auto took = Clock::now() - start;
    EXPECT_EQ(timed.answer, c.answer);
    EXPECT_GE(timed.took, c.atLeast);
    EXPECT_LE(timed.took, took);
  }
}

TEST_F(LocationCheck, AsksForATunnelToTheDirectoryAndSendsNothingThroughIt) {
  // Declared outside the block so that what the listener recorded is still there once the listener
  // is gone.
  std::string request, afterwards;
  {
    // Held open after the reply, so that the listener can still see anything the check might send
    // through the opened tunnel.
    Listener listener(Behaviour{{okTunnel}, true});
    ASSERT_EQ(checkLocation("127.0.0.1", listener.port()), LocationAnswer::Forwards);
    request = listener.request();
    afterwards = listener.afterwards();
  }
  std::string authority = directoryAuthority;
  // Compared whole, so one more header, a different order or a missing blank line fails the test.
  EXPECT_EQ(request, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(afterwards, "");
}

// The connection is refused here, whereas a black-holed port leaves it pending until the time runs
// out. Both must give NoConnection.
TEST_F(LocationCheck, APortWhereNothingListensTakesNoConnection) {
  EXPECT_EQ(checkLocation("127.0.0.1", refusedPort()), LocationAnswer::NoConnection);
}

// The connection succeeds and only the reply is missing, which makes this Silent and not
// NoConnection.
TEST_F(LocationCheck, ASilentLocationIsGivenUpAtTheTimeAllowed) {
  Listener listener(Behaviour{{}, true});
  auto start = Clock::now();
  EXPECT_EQ(checkLocation("127.0.0.1", listener.port(), 300ms), LocationAnswer::Silent);
  auto took = Clock::now() - start;
  // The lower bound shows that the check really waited its time out. The upper one is ten times
  // the limit, so a slow machine passes but a check without a deadline does not.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s) << "the check went on past its time";
}

// Here the time runs out while connecting, before a request could be sent, so the answer is
// NoConnection where a connected but mute listener gives Silent.
TEST_F(LocationCheck, AnAddressThatNeverConnectsIsGivenUpAtTheTimeAllowed) {
  BlackHole hole;
  auto start = Clock::now();
  EXPECT_EQ(checkLocation("127.0.0.1", hole.port(), 300ms), LocationAnswer::NoConnection);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s) << "the check went on past its time";
}

// A name's addresses as the test sets them: each a loopback address with the port asked.
std::vector<uint32_t> nameAddresses;
// Each address is written out as text and given to the real lookup, which builds the entries for
// it. The order of nameAddresses is kept and duplicates stay, so one dead address can stand in the
// list twice. The name asked for is ignored.
TcpAddresses lookUpTestName(const std::string&, uint16_t port) {
  TcpAddresses addresses;
  for (uint32_t address : nameAddresses) {
    in_addr bytes{};
    // nameAddresses holds host byte order, while in_addr and inet_ntop work in network order.
    bytes.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bytes, text, sizeof text);
    for (TcpAddress& found : lookUpAddresses(text, port)) addresses.push_back(found);
  }
  return addresses;
}

TEST_F(LocationCheck, EveryAddressOfANameGetsItsTurnWithinTheTimeAllowed) {
  struct Case {
    const char* name;
    int deadAddresses;  // before the one that answers
  } cases[] = {{"the first of two dead", 1}, {"the first two of three dead", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name's dead addresses are 127.0.0.1, where the port is black-holed;
    // its last is 127.0.0.2, where a proxy opens the tunnel at the same port.
    BlackHole hole(firstLoopback);
    // The hole has to exist first, because its port is the system's choice and this listener takes
    // the same number at another address. A lookup is given one port for all of a name's
    // addresses, so they can differ only in the address.
    Listener live(Behaviour{{okTunnel}}, secondLoopback, hole.port());
    nameAddresses.assign(size_t(c.deadAddresses), firstLoopback);
    nameAddresses.push_back(secondLoopback);
    tcpLookUp = lookUpTestName;
    auto start = Clock::now();
    // A check that spent its whole time on the first dead address would never reach the live one
    // and would answer NoConnection.
    EXPECT_EQ(checkLocation("several.example.test", hole.port()), LocationAnswer::Forwards);
    EXPECT_LT(Clock::now() - start, locationAnswerTime);
  }
}

// A lookup that answers only once the test lets it, as a name server that
// has gone quiet.
std::mutex lookupMutex;
// These live at namespace scope because the lookup goes on waiting on them after the check that
// started it has returned.
std::condition_variable lookupReleased;
bool lookupMayAnswer = false;
TcpAddresses lookUpNever(const std::string&, uint16_t port) {
  std::unique_lock<std::mutex> lock(lookupMutex);
  // The predicate is read under the lock, so a release that comes before the wait is not missed
  // and a spurious wake-up goes back to waiting.
  lookupReleased.wait(lock, [] { return lookupMayAnswer; });
  return lookUpAddresses("127.0.0.1", port);
}

TEST_F(LocationCheck, ALookupThatNeverAnswersIsGivenUpAtTheTimeAllowed) {
  Listener listener(Behaviour{{okTunnel}});
  // Cleared again because the test leaves it true, and a repeated run in the same process would
  // then find a lookup that answers at once.
  lookupMayAnswer = false;
  tcpLookUp = lookUpNever;
  auto start = Clock::now();
  // The listener would open a tunnel, so only the unanswered lookup can lead to NoConnection.
  EXPECT_EQ(checkLocation("quiet.example.test", listener.port(), 500ms), LocationAnswer::NoConnection);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s) << "the check waited for the lookup past its time";
  {
    std::lock_guard<std::mutex> lock(lookupMutex);
    lookupMayAnswer = true;
  }
  lookupReleased.notify_all();
  // The lookup given up on answers later; the listener's connection is the next check's.
  EXPECT_EQ(checkLocation("quiet.example.test", listener.port()), LocationAnswer::Forwards);
  // Waits for the lookups to finish before the fixture puts the real lookup back, so that none
  // runs on into the next test.
  EXPECT_TRUE(tcpLookupsEnded(Clock::now() + 10s));
}

// Lookups that answer only once the test lets them, as behind a name server
// that has gone quiet, counted as they start and end.
class QuietNames {
 public:
  QuietNames() {
    // Set before the lookup is swapped in, because lookUp dereferences it without a check. One
    // object at a time can own it.
    current_ = this;
    tcpLookUp = lookUp;
  }
  // Whatever is still waiting answers, so that no lookup outlives the test.
  ~QuietNames() {
    // The order matters. Waiting lookups use this object's mutex and condition, so they are
    // released first and waited for next; only then are the lookup and current_ reset.
    release();
    tcpLookupsEnded(std::chrono::steady_clock::now() + 10s);
    tcpLookUp = lookUpAddresses;
    current_ = nullptr;
  }

  // The release is lasting: lookups that start later find released_ set and answer without
  // waiting, which the checks made after a release rely on.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // How many lookups have started, once `count` have or a while has passed.
  int started(int count) {
    // Gives the real count even when the wait times out or more have started than asked for, so
    // the caller's comparison catches too few as well as too many.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    return started_;
  }
  int mostAtOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostAtOnce_;
  }

 private:
  // A static function, as tcpLookUp takes no object, so it finds its state through current_.
  // Changes to the counters are announced through changed_, which also wakes a test waiting in
  // started().
  static TcpAddresses lookUp(const std::string&, uint16_t port) {
    QuietNames& names = *current_;
    std::unique_lock<std::mutex> lock(names.mutex_);
    ++names.started_;
    names.changed_.notify_all();
    // Keeps the peak: when a third lookup starts beside two others, running_ and mostAtOnce_ both
    // become 3, and when one ends running_ falls to 2 while mostAtOnce_ stays at 3.
    names.mostAtOnce_ = std::max(names.mostAtOnce_, ++names.running_);
    names.changed_.wait(lock, [&] { return names.released_; });
    --names.running_;
    names.changed_.notify_all();
    // The real lookup runs without the lock, and nothing of the object is used after this point,
    // so it may be destroyed meanwhile.
    lock.unlock();
    return lookUpAddresses("127.0.0.1", port);
  }

  static inline QuietNames* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  // Guarded by mutex_, like released_, since lookups on several threads change them.
  int started_ = 0, running_ = 0, mostAtOnce_ = 0;
};

#ifdef __linux__
// The threads of this process, as the system counts them.
size_t threadCount() {
  size_t threads = 0;
  // The directory has one entry for each thread. A thread can end between being listed and being
  // looked at; exists() is then false and adds 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) threads += entry.exists();
  return threads;
}
#endif

TEST_F(LocationCheck, ChecksOfANameStillBeingLookedUpWaitForTheOneLookup) {
  // Lookups are counted for the whole process, so one left over from an earlier test would spoil
  // the exact count of 2 below.
  ASSERT_TRUE(tcpLookupsEnded(Clock::now() + 10s));
  Listener listener(Behaviour{{okTunnel}});
  // Declared after the listener and so destroyed before it, which means that lookups still waiting
  // are let go while the listener stands.
  QuietNames names;
  struct Case {
    const char* name;
    bool atOnce;  // the checks run side by side, else one after another, as the watch repeats one
  } cases[] = {{"one after another", false}, {"side by side", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __linux__
    // Taken before the case's first check, so the one lookup that the case may leave running
    // counts as the single extra thread allowed below.
    size_t threadsBefore = threadCount();
#endif
    std::vector<std::thread> checks;
    std::atomic<int> refused{0};
    for (int i = 0; i < 5; ++i) {
      auto check = [&] {
        // The case's name is part of the host, so each case asks for a name of its own and needs
        // its own lookup. The spaces in it do no harm, as the replaced lookup ignores the name.
        if (checkLocation(std::string("quiet-") + c.name + ".example.test", listener.port(), 100ms) ==
            LocationAnswer::NoConnection)
          ++refused;
      };
      if (c.atOnce) checks.emplace_back(check);
      else check();
    }
    // Joined before the threads are counted and before the variables that the checks hold by
    // reference go out of scope.
    for (std::thread& check : checks) check.join();
    EXPECT_EQ(refused, 5);
#ifdef __linux__
    EXPECT_LE(threadCount(), threadsBefore + 1) << "the checks left a thread each";
#endif
  }
  EXPECT_EQ(tcpLookupsUnderWay(), 2u) << "a lookup for each name, each check of it waiting for that one";
  // Ten checks of two names start two lookups in all; a lookup for each check would give more.
  EXPECT_EQ(names.started(2), 2);
  // Once the name server answers, so does the name.
  names.release();
  // The same name as in the first case, now answered, so having been given up on five times must
  // not stop it from connecting.
  EXPECT_EQ(checkLocation("quiet-one after another.example.test", listener.port()), LocationAnswer::Forwards);
  EXPECT_TRUE(tcpLookupsEnded(Clock::now() + 10s));
}

TEST_F(LocationCheck, NoMoreLookupsRunAtOnceThanTheirCap) {
  ASSERT_TRUE(tcpLookupsEnded(Clock::now() + 10s));
  QuietNames names;
  // Four more than can have a place, so some checks must spend their whole time waiting for one.
  const int checks = int(tcpLookupsAtOnce) + 4;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < checks; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // each check needs a different name, or they would share one lookup.
    threads.emplace_back([&, i] {
      if (checkLocation("quiet-" + std::to_string(i) + ".example.test", 81, 300ms) == LocationAnswer::NoConnection)
        ++refused;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused, checks);
  // Counted after the checks have given up: their lookups still hold every place, since giving up
  // on a lookup does not end it.
  EXPECT_EQ(tcpLookupsUnderWay(), tcpLookupsAtOnce) << "the checks past the cap waited for a place and gave up";
  EXPECT_EQ(names.started(int(tcpLookupsAtOnce)), int(tcpLookupsAtOnce));
  EXPECT_EQ(names.mostAtOnce(), int(tcpLookupsAtOnce));
  names.release();
  EXPECT_TRUE(tcpLookupsEnded(Clock::now() + 10s));
  // A place freed is taken again.
  Listener listener(Behaviour{{okTunnel}});
  // The names are released by now, so this lookup answers as soon as it has a place. If ended
  // lookups kept their places, it would never start.
  EXPECT_EQ(checkLocation("quiet-again.example.test", listener.port()), LocationAnswer::Forwards);
}

// Only the form is judged, not the range: 000 gives 0 and 999 gives 999. Zero is therefore a
// status that was read, and nullopt alone means that the line is not a status line.
TEST(StatusLine, IsHttp1AVersionDigitThreeDigitsAndASpaceOrTheEnd) {
  using namespace std::string_literals;
  struct Case {
    // A std::string with the s suffix on the rows with NULs, because a plain literal would end at
    // the first NUL and "HTTP/1.1 200" followed by NULs would look like a valid line.
    std::string line;  // its line end taken off
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1 200 ", 200},
      {"HTTP/1.0 400 Bad Request", 400},
      {"HTTP/1.9 599 x", 599},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1 200 OK\0"s, 200},  // the reason is the proxy's own
      {"HTTP/1.1 000", 0},
      {"HTTP/1.1 999 x", 999},
      {"HTTP/2.0 200 OK", std::nullopt},
      {"HTTP/0.9 200 OK", std::nullopt},
      {"HTTP/1.x 200 OK", std::nullopt},
      {"HTTP/1.1 2000 OK", std::nullopt},
      {"HTTP/1.1 200000000", std::nullopt},
      {"HTTP/1.1 200OK", std::nullopt},
      {"HTTP/1.1 200\0\0\0"s, std::nullopt},
      {"HTTP/1.1 200\t", std::nullopt},
      {"HTTP/1.1 200\r", std::nullopt},
      {"HTTP/1.1 20", std::nullopt},
      {"HTTP/1.1 2x0", std::nullopt},
      {"HTTP/1.1 -20", std::nullopt},
      {"http/1.1 200", std::nullopt},
      {"HTTP/11 200 ", std::nullopt},
      {"HTTP/1.1  200", std::nullopt},
      {" HTTP/1.1 200", std::nullopt},
      {"", std::nullopt},
      {"ICY 200 OK", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(statusOfLine(c.line), c.status);
  }
}

}  // namespace
