// goCheck as the page calls it, through the bind protocol: the arguments it
// refuses, the time it answers for a location that opens the tunnel, -1 for
// one that doesn't, and its turn, which never waits behind the calls in order.
// Every location is a listener of the test's own on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "host/location_times.h"
#include "shell/bind.h"
#include "shell/call_queue.h"
#include "tests/support/loopback_listener.h"

namespace {

using namespace loopback;

const std::string okTunnel = "HTTP/1.1 200 Connection established\r\n\r\n";

class GoCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() { startSockets(); }
  Binding goCheck = makeBinding(locationTime);
};

TEST_F(GoCheck, RefusesWhatGoConnectWouldNotTake) {
  uint16_t port = refusedPort();
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"no arguments", Json::array(), "expected 2 arguments, got 0"},
      {"the host alone", {"127.0.0.1"}, "expected 2 arguments, got 1"},
      {"an argument too many", {"127.0.0.1", port, 1}, "expected 2 arguments, got 3"},
      {"not an array", Json::object(), "expected 2 arguments, got 0"},
      {"a number for the host", {127, port}, "argument 1 must be a text"},
      {"a text for the port", {"127.0.0.1", "81"}, "argument 2 must be a whole number"},
      {"a fraction for the port", {"127.0.0.1", 81.5}, "argument 2 must be a whole number"},
      {"no host", {nullptr, port}, "argument 1 must be a location's host name or address"},
      {"a second proxy in the host", {"127.0.0.1:81;https=evil", port},
       "argument 1 must be a location's host name or address"},
      {"a host in hex", {"0x7f000001", port}, "argument 1 must be a location's host name or address"},
      {"an unbracketed IPv6 host", {"::1", port}, "argument 1 must be a location's host name or address"},
      {"no port", {"127.0.0.1", nullptr}, "argument 2 must be a port from 1 to 65535"},
      {"port 0", {"127.0.0.1", 0}, "argument 2 must be a port from 1 to 65535"},
      {"a port past 65535", {"127.0.0.1", 65536}, "argument 2 must be a port from 1 to 65535"},
      {"a negative port", {"127.0.0.1", -81}, "argument 2 must be a port from 1 to 65535"},
      {"a port in the low half only", {"127.0.0.1", int64_t(1) << 32 | 81}, "argument 2 must be a port from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult result = goCheck(c.args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST_F(GoCheck, AnswersTheTimeToATunnelOrMinusOne) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool forwards;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"a tunnel opened at once", {{okTunnel}}, true, 0ms},
      {"a tunnel opened after a while", {{okTunnel}, false, 150ms}, true, 150ms},
      {"a tunnel opened after an interim reply", {{"HTTP/1.1 100 Continue\r\n\r\n", okTunnel}}, true, 20ms},
      {"a password wanted", {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, false, 0ms},
      {"a bad gateway", {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}}, false, 0ms},
      {"a status of four digits", {{"HTTP/1.1 2000 OK\r\n\r\n"}}, false, 0ms},
      {"another protocol", {{"SSH-2.0-OpenSSH_9.2\r\n"}}, false, 0ms},
      {"closed without a word", {{}}, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.behaviour);
    auto start = std::chrono::steady_clock::now();
    CallResult result = goCheck(Json{"127.0.0.1", listener.port()});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_TRUE(result.value.is_number_integer()) << result.value.dump();
    int64_t answer = result.value.get<int64_t>();
    if (c.forwards) {
      EXPECT_GE(answer, c.atLeast.count());
      EXPECT_LE(answer, took.count());
    } else {
      EXPECT_EQ(answer, -1);
    }
  }
}

TEST_F(GoCheck, AnswersMinusOneForAPortWhereNothingListens) {
  CallResult result = goCheck(Json{"127.0.0.1", refusedPort()});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, Json(-1));
}

// Bound as the window binds it, beside a call in order held at a gate: the
// check's reply comes while that call is held, and the held call's only once
// the test lets it go, after.
TEST_F(GoCheck, ItsCallsNeverWaitBehindACallInOrder) {
  constexpr char secret[] = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;
  int readies = 0;
  Bindings bindings(secret);
  bindings.add("goCheck", goCheck, Turn::Apart);
  bindings.add("held", makeBinding(std::function([&] {
                 std::unique_lock<std::mutex> lock(mutex);
                 entered = true;
                 changed.notify_all();
                 changed.wait(lock, [&] { return open; });
                 return std::string("let go");
               })));
  auto call = [&](int id, const std::string& name, const Json& args) {
    Json message = {{"id", id}, {"secret", secret}, {"name", name}, {"args", args}};
    return bindings.take(message.dump()).value();
  };
  Listener listener(Behaviour{{okTunnel}});
  CallQueue queue([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++readies;
    changed.notify_all();
  });
  auto waitForReplies = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return readies >= count; });
  };
  TakenCall held = call(1, "held", Json::array());
  queue.push(1, held.run, held.turn);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  TakenCall check = call(2, "goCheck", {"127.0.0.1", listener.port()});
  queue.push(1, check.run, check.turn);
  ASSERT_TRUE(waitForReplies(1)) << "the check waited behind the call in order";
  std::vector<Reply> replies = queue.takeReplies();
  ASSERT_EQ(replies.size(), 1u);
  Json reply = Json::parse(replies[0].json);
  EXPECT_EQ(reply["id"], 2);
  EXPECT_TRUE(reply["result"].is_number_integer() && reply["result"].get<int64_t>() >= 0) << replies[0].json;
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  ASSERT_TRUE(waitForReplies(2));
  replies = queue.takeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Json::parse(replies[0].json), Json({{"id", 1}, {"result", "let go"}}));
}

}  // namespace
