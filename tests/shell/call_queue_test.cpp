// Replies that come later: calls taken from the page run one at a time, away
// from the thread that took them, and their replies come back in the order
// the calls came, whichever of them takes longest.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shell/call_queue.h"

namespace {

using namespace std::chrono_literals;

// Bindings::take turns a JSON message into a runnable call, the queue runs it, and Collector
// gathers the replies on the test's thread. The bound functions count their runs and overlaps in
// globals, and a gate holds one call running until the test has set up what must happen meanwhile.
// Counters and gate outlast a test, so the fixture, and the tests that build their own queue,
// reset what they read before pushing calls. Replies are matched to calls by id, so a wrong order
// shows as a wrong number.
constexpr char secret[] = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// Name and args go in unescaped, and args has to be JSON already: callMessage(3, "slow", "[150]")
// ends in "name":"slow","args":[150]}.
std::string callMessage(int id, const std::string& name, const std::string& args) {
  return "{\"id\":" + std::to_string(id) + ",\"secret\":\"" + secret + "\",\"name\":\"" + name + "\",\"args\":" + args +
         "}";
}

// How many bound functions run at this moment, and the most there ever were.
std::atomic<int> running{0}, mostAtOnce{0};

void enter() {
  int now = ++running;
  // A failed exchange reloads most with the value another thread stored, so the loop ends once the
  // mark is at least now. With now 2 and most 1 it stores 2; with now 1 and most 1 it doesn't run.
  for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
  }
}

// The sleep lies between enter() and the decrement, so another counted call that starts meanwhile
// finds running at 1 and lifts mostAtOnce to 2.
std::string slow(int64_t milliseconds) {
  enter();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  --running;
  return "slow " + std::to_string(milliseconds);
}

// A call that runs until the test opens the gate, and says when it has started.
std::mutex gateMutex;
// Serves two waits, the call's for gateOpen and the test's for gateEntered, so both sides notify
// all and each wait checks its own flag.
std::condition_variable gateChanged;
bool gateOpen = false;
bool gateEntered = false;

// Doesn't go through enter(), so it leaves running and mostAtOnce alone. The wait gives up
// gateMutex while it sleeps, which lets the test see gateEntered and open the gate; if the gate is
// open already, the call passes straight through.
std::string gated() {
  std::unique_lock<std::mutex> lock(gateMutex);
  gateEntered = true;
  gateChanged.notify_all();
  gateChanged.wait(lock, [] { return gateOpen; });
  return "through";
}

// Clears gateEntered too, or gatedCallStarted() would be satisfied by a gated call of an earlier
// test.
void closeGate() {
  std::lock_guard<std::mutex> lock(gateMutex);
  gateOpen = gateEntered = false;
}

// Takes no arguments, so it can also serve as a stop callback. The flag changes under the mutex,
// so a call between its check and its sleep can't miss the notification.
void openGate() {
  std::lock_guard<std::mutex> lock(gateMutex);
  gateOpen = true;
  gateChanged.notify_all();
}

// Whether the gated call has started, within a while.
bool gatedCallStarted() {
  std::unique_lock<std::mutex> lock(gateMutex);
  return gateChanged.wait_for(lock, 10s, [] { return gateEntered; });
}

// Calls bound apart that run until the test opens their gate, counted as they enter.
std::mutex apartMutex;
std::condition_variable apartChanged;
bool apartOpen = false;
int apartEntered = 0;

std::string gatedApart() {
  std::unique_lock<std::mutex> lock(apartMutex);
  ++apartEntered;
  apartChanged.notify_all();
  apartChanged.wait(lock, [] { return apartOpen; });
  return "apart";
}

void closeApartGate() {
  std::lock_guard<std::mutex> lock(apartMutex);
  apartOpen = false;
  apartEntered = 0;
}

void openApartGate() {
  std::lock_guard<std::mutex> lock(apartMutex);
  apartOpen = true;
  apartChanged.notify_all();
}

// Whether `count` gated calls apart have started, within a while.
bool apartCallsStarted(int count) {
  std::unique_lock<std::mutex> lock(apartMutex);
  return apartChanged.wait_for(lock, 10s, [count] { return apartEntered >= count; });
}

int apartCallsEntered() {
  std::lock_guard<std::mutex> lock(apartMutex);
  return apartEntered;
}

// How many times the quick call ran.
std::atomic<int> fastRuns{0};

// The count tells a call that was dropped from one that ran but whose reply was not seen.
std::string fast() {
  enter();
  ++fastRuns;
  --running;
  return "fast";
}

Bindings testBindings() {
  Bindings bindings(secret);
  bindings.add("slow", makeBinding(slow));
  bindings.add("fast", makeBinding(fast));
  bindings.add("gated", makeBinding(gated));
  bindings.add("reader", makeBinding(fast), Turn::MayGoAhead);
  bindings.add("apart", makeBinding(fast), Turn::Apart);
  bindings.add("gatedApart", makeBinding(gatedApart), Turn::Apart);
  return bindings;
}

// The thread that took the calls: it waits to be told replies are ready and
// collects them, as the window's thread does.
class Collector {
 public:
  // Kept as a count, not just a notification, so a call that comes while nobody waits is still
  // seen by the next wait.
  void ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++readies_;
    changed_.notify_all();
  }

  // Collects from the queue until `count` replies have come, or a while has passed.
  std::vector<Reply> collect(CallQueue& queue, size_t count) {
    std::vector<Reply> replies;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // May return more than count, since everything a round takes is kept, or fewer once the
    // deadline passes, so callers check the size before they index.
    while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
      {
        // The lock ends before the replies are taken, so ready() isn't held up meanwhile. Clearing
        // the count first matters: a reply arriving after that raises it again, whereas clearing
        // afterwards could wipe out its signal.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 50ms, [this] { return readies_ > 0; });
        readies_ = 0;
      }
      for (Reply& reply : queue.takeReplies()) replies.push_back(std::move(reply));
    }
    return replies;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readies_ = 0;
};

class CallQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    running = mostAtOnce = fastRuns = 0;
    closeGate();
    closeApartGate();
  }
  // A call still at the gate would keep the queue's end waiting for good.
  void TearDown() override {
    openGate();
    openApartGate();
  }

  // A failed ASSERT leaves only this helper, not the test, which then goes on with a call too few.
  void push(int id, const std::string& name, const std::string& args, uint64_t document = 1) {
    std::optional<TakenCall> call = bindings.take(callMessage(id, name, args));
    ASSERT_TRUE(call.has_value()) << name;
    queue.push(document, std::move(call->run), call->turn);
  }

  Bindings bindings = testBindings();
  Collector collector;
  // Declared last, so it is destroyed first, while the collector its callback uses still exists.
  // The 100ms is how long a reader waits behind a running call before it may pass.
  CallQueue queue{[this] { collector.ready(); }, 100ms};
};

// A reply without an id, such as a message of the host's, gives null, which equals no number, so
// the comparison fails.
Json idOf(const Reply& reply) { return Json::parse(reply.json).value("id", Json()); }

TEST_F(CallQueueTest, RepliesComeInTheOrderTheCallsCameOneCallAtATime) {
  struct Step {
    const char* name;
    const char* args;
  };
  // "fast" takes no arguments, so "[1]" is refused. That refusal, like the one for an unknown
  // name, must still give a reply with the call's id in the call's place.
  struct Case {
    const char* name;
    std::vector<Step> calls;
  } cases[] = {
      {"a slow call before quick ones", {{"slow", "[150]"}, {"fast", "[]"}, {"fast", "[]"}}},
      {"a slow call after quick ones", {{"fast", "[]"}, {"fast", "[]"}, {"slow", "[150]"}}},
      {"a slow call between quick ones", {{"fast", "[]"}, {"slow", "[150]"}, {"fast", "[]"}}},
      {"slow calls of falling length", {{"slow", "[120]"}, {"slow", "[60]"}, {"slow", "[1]"}}},
      {"a refusal behind a slow call", {{"slow", "[150]"}, {"fast", "[1]"}, {"fast", "[]"}}},
      {"a call of no function behind a slow call", {{"slow", "[150]"}, {"nothing", "[]"}, {"fast", "[]"}}},
  };
  // Goes on counting through the cases, so a reply left over from one case can't pass for one of
  // the next.
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ids;
    for (const Step& step : c.calls) {
      ids.push_back(++id);
      push(id, step.name, step.args);
    }
    std::vector<Reply> replies = collector.collect(queue, ids.size());
    ASSERT_EQ(replies.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(idOf(replies[i]), ids[i]) << replies[i].json;
    // Not reset between cases, so one overlap would fail this case and those after it.
    EXPECT_EQ(mostAtOnce, 1);
  }
}

TEST_F(CallQueueTest, AReaderKeptWaitingByALongCallGoesAheadOfItAndOnlyThen) {
  struct Step {
    const char* name;
    const char* args;
  };
  struct Case {
    const char* name;
    std::vector<Step> calls;
    // In the third case the calls get ids 105 and 106, and {1, 0} expects 106 first. In the fourth
    // they get 107 to 109, and {1, 2, 0} expects 108, 109, 107; the peak stays 2 because the
    // readers run one after the other beside the long call.
    std::vector<int> order;  // the calls, by their place above, in the order they settle
    int mostAtOnce;
  } cases[] = {
      {"a reader behind a quick call waits its turn", {{"fast", "[]"}, {"reader", "[]"}}, {0, 1}, 1},
      {"a reader behind a call that ends before its patience", {{"slow", "[20]"}, {"reader", "[]"}}, {0, 1}, 1},
      {"a reader behind a long call goes ahead", {{"slow", "[600]"}, {"reader", "[]"}}, {1, 0}, 2},
      {"readers behind a long call go ahead in their order", {{"slow", "[600]"}, {"reader", "[]"}, {"reader", "[]"}},
       {1, 2, 0}, 2},
      {"a call in order behind a long call keeps waiting", {{"slow", "[300]"}, {"fast", "[]"}}, {0, 1}, 1},
      {"a reader at the front runs at once", {{"reader", "[]"}, {"slow", "[150]"}}, {0, 1}, 1},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects its own peak. The case before has collected all its replies, so no call is
    // still counting.
    running = mostAtOnce = 0;
    int first = id + 1;
    for (const Step& step : c.calls) push(++id, step.name, step.args);
    std::vector<Reply> replies = collector.collect(queue, c.calls.size());
    ASSERT_EQ(replies.size(), c.calls.size());
    for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(idOf(replies[i]), first + c.order[i]) << replies[i].json;
    EXPECT_EQ(mostAtOnce, c.mostAtOnce);
  }
}

// Each case holds one call at its gate, then pushes calls that must settle
// while it is held: collecting them is all the waiting there is, and the
// held call's reply can only come once its gate opens, after them.
TEST_F(CallQueueTest, ACallApartNeitherWaitsForTheOthersNorKeepsThemWaiting) {
  struct Step {
    const char* name;
    const char* args;
  };
  struct Case {
    const char* name;
    Step held;                 // held at its gate
    std::vector<Step> during;  // all settle while it is (calls apart in any order)
  } cases[] = {
      {"a call apart behind a call in order under way", {"gated", "[]"}, {{"apart", "[]"}}},
      {"calls apart behind a call in order under way, and one refused", {"gated", "[]"},
       {{"apart", "[]"}, {"apart", "[1]"}, {"apart", "[]"}}},
      {"a call in order beside a call apart under way", {"gatedApart", "[]"}, {{"fast", "[]"}}},
      {"calls in order and a reader beside a call apart under way", {"gatedApart", "[]"},
       {{"fast", "[]"}, {"reader", "[]"}, {"slow", "[1]"}}},
      {"another call apart beside one under way", {"gatedApart", "[]"}, {{"apart", "[]"}}},
  };
  int id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeGate();
    closeApartGate();
    int held = ++id;
    push(held, c.held.name, c.held.args);
    ASSERT_TRUE(std::string(c.held.name) == "gated" ? gatedCallStarted() : apartCallsStarted(1));
    int first = id + 1;
    for (const Step& step : c.during) push(++id, step.name, step.args);
    std::vector<Reply> replies = collector.collect(queue, c.during.size());
    ASSERT_EQ(replies.size(), c.during.size());
    std::vector<int> settled, pushed;
    for (size_t i = 0; i < replies.size(); ++i) {
      settled.push_back(idOf(replies[i]).get<int>());
      pushed.push_back(first + int(i));
    }
    std::sort(settled.begin(), settled.end());
    EXPECT_EQ(settled, pushed);
    openGate();
    openApartGate();
    replies = collector.collect(queue, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(idOf(replies[0]), held);
  }
}

TEST_F(CallQueueTest, CallsApartRunSideBySideAsManyAsThereAreWorkers) {
  for (size_t i = 0; i < apartWorkers + 1; ++i) push(int(i) + 1, "gatedApart", "[]");
  ASSERT_TRUE(apartCallsStarted(int(apartWorkers))) << "the calls apart didn't run side by side";
  // With every worker apart taken, a call in order still runs at once.
  push(100, "fast", "[]");
  std::vector<Reply> replies = collector.collect(queue, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(idOf(replies[0]), 100) << "the call in order waited for the calls apart";
  EXPECT_EQ(apartCallsEntered(), int(apartWorkers)) << "more calls apart ran at once than there are workers";
  // Once the gate opens, the call that waited for a worker runs on one.
  openApartGate();
  replies = collector.collect(queue, apartWorkers + 1);
  EXPECT_EQ(replies.size(), apartWorkers + 1);
  EXPECT_EQ(apartCallsEntered(), int(apartWorkers) + 1);
}

TEST_F(CallQueueTest, TheThreadThatTookTheCallsIsFreeWhileOneRuns) {
  push(1, "gated", "[]");  // returns while the call waits for the gate
  push(2, "fast", "[]");
  // Both pushes have returned with the gate still shut; a queue that ran calls on this thread
  // would have hung in the first.
  ASSERT_TRUE(gatedCallStarted());
  openGate();
  std::vector<Reply> replies = collector.collect(queue, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Json::parse(replies[0].json), Json({{"id", 1}, {"result", "through"}})) << "a reply came before the call ahead of it";
  EXPECT_EQ(Json::parse(replies[1].json), Json({{"id", 2}, {"result", "fast"}}));
}

TEST_F(CallQueueTest, EachReplyNamesTheDocumentItsCallCameFrom) {
  push(1, "fast", "[]", 7);
  // Same id as the call before: the two replies differ only in their document.
  push(1, "fast", "[]", 8);
  std::vector<Reply> replies = collector.collect(queue, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].document, 7u);
  EXPECT_EQ(replies[1].document, 8u);
}

TEST_F(CallQueueTest, AGonePagesQueuedCallsAreDroppedAndItsRunningCallEnds) {
  push(1, "gated", "[]", 1);
  push(2, "fast", "[]", 1);
  push(3, "fast", "[]", 2);  // the page loaded anew, calling before the old one's calls are dropped
  push(4, "fast", "[]", 1);
  ASSERT_TRUE(gatedCallStarted());
  // Has to follow the gated call's start, or that call would still be queued and be dropped as
  // well. Calls 2 and 4 go, while 3, queued between them, belongs to document 2 and stays.
  queue.dropBefore(2);
  push(5, "fast", "[]", 2);
  openGate();
  std::vector<Reply> replies = collector.collect(queue, 3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(idOf(replies[0]), 1);
  EXPECT_EQ(replies[0].document, 1u);
  EXPECT_EQ(idOf(replies[1]), 3);
  EXPECT_EQ(idOf(replies[2]), 5);
  EXPECT_EQ(fastRuns, 2);
}

TEST_F(CallQueueTest, TheHostsMessagesComeInLineWithTheReplies) {
  push(1, "gated", "[]");
  ASSERT_TRUE(gatedCallStarted());
  // Joined before the gate opens, so the message is in line while call 1 still runs and comes out
  // ahead of its reply.
  std::thread([this] { queue.tellPage(hostChangedMessage); }).join();  // from a thread of its own, as the watch's
  openGate();
  std::vector<Reply> replies = collector.collect(queue, 2);
  queue.tellPage("{\"host\":\"later\"}");
  for (Reply& reply : collector.collect(queue, 1)) replies.push_back(std::move(reply));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].document, Reply::pageLoadedNow);
  EXPECT_EQ(Json::parse(replies[0].json), Json({{"host", "changed"}}));
  EXPECT_EQ(idOf(replies[1]), 1);
  EXPECT_EQ(replies[2].document, Reply::pageLoadedNow);
  EXPECT_EQ(Json::parse(replies[2].json), Json({{"host", "later"}}));
}

// The gate opens only once the queue is stopping, so the call behind the
// gated one would run then if the stop didn't drop it.
TEST(CallQueueStop, EndsTheRunningCallAndDropsTheRest) {
  fastRuns = 0;
  closeGate();
  Bindings bindings = testBindings();
  Collector collector;
  {
    CallQueue queue([&] { collector.ready(); });
    std::stop_callback openOnStop(queue.stopping(), openGate);
    queue.push(1, bindings.take(callMessage(1, "gated", "[]"))->run);
    queue.push(1, bindings.take(callMessage(2, "fast", "[]"))->run);
    ASSERT_TRUE(gatedCallStarted());
    // Sets off openGate through the stop callback, which lets the gated call finish. The call and
    // the message that follow come too late and must add no reply.
    queue.stop();
    queue.push(1, bindings.take(callMessage(3, "fast", "[]"))->run);
    queue.tellPage(hostChangedMessage);
    std::vector<Reply> replies = collector.collect(queue, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(idOf(replies[0]), 1);
  }
  // Checked after the queue's end, when no call can still be about to run.
  EXPECT_EQ(fastRuns, 0) << "a call queued before or after the stop ran";
}

TEST(CallQueueEnd, WaitsForTheRunningCallsApartAndRunsNoneStillQueued) {
  closeApartGate();
  Bindings bindings = testBindings();
  std::atomic<int> readies{0};
  auto queue = std::make_unique<CallQueue>([&] { ++readies; });
  std::stop_callback openOnStop(queue->stopping(), openApartGate);
  for (size_t i = 0; i < apartWorkers + 2; ++i) {
    queue->push(1, bindings.take(callMessage(int(i) + 1, "gatedApart", "[]"))->run, Turn::Apart);
  }
  ASSERT_TRUE(apartCallsStarted(int(apartWorkers)));
  queue.reset();
  EXPECT_EQ(readies, int(apartWorkers)) << "the end didn't wait for the running calls";
  EXPECT_EQ(apartCallsEntered(), int(apartWorkers)) << "a queued call apart ran";
}

TEST(CallQueueEnd, WaitsForTheRunningCallAndRunsNoQueuedOne) {
  fastRuns = 0;
  closeGate();
  Bindings bindings = testBindings();
  std::atomic<int> readies{0};
  // Held by pointer so that the test picks the moment the queue ends. Readiness is only counted,
  // as nobody can collect from a queue that is gone.
  auto queue = std::make_unique<CallQueue>([&] { ++readies; });
  // Kept past the queue's end, which is what stops it.
  std::stop_callback openOnStop(queue->stopping(), openGate);
  queue->push(1, bindings.take(callMessage(1, "gated", "[]"))->run);
  queue->push(1, bindings.take(callMessage(2, "fast", "[]"))->run);
  ASSERT_TRUE(gatedCallStarted());
  queue.reset();
  // The one reply is the gated call's: 0 would mean the end came before it finished, 2 that
  // something else replied too.
  EXPECT_EQ(readies, 1) << "the end didn't wait for the running call";
  EXPECT_EQ(fastRuns, 0) << "the queued call ran";
}

// Differs from a refusal: a refused call still exists and replies when run, while these messages
// leave nothing to run.
TEST(BindTake, AMessageThatIsDroppedMakesNoCall) {
  Bindings bindings = testBindings();
  EXPECT_FALSE(bindings.take(R"({"id":1,"name":"fast","args":[]})").has_value()) << "no secret";
  EXPECT_FALSE(bindings.take(std::string("{\"secret\":\"") + secret + "\",\"name\":\"fast\"}").has_value()) << "no id";
  std::optional<TakenCall> call = bindings.take(callMessage(4, "fast", "[]"));
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(Json::parse(call->run()), Json({{"id", 4}, {"result", "fast"}}));
}

TEST(BindTake, ACallSaysWhetherItMayGoAheadOfOneUnderWay) {
  Bindings bindings = testBindings();
  struct Case {
    const char* name;
    std::string message;
    Turn turn;
  } cases[] = {
      {"a function bound in order", callMessage(1, "fast", "[]"), Turn::InOrder},
      {"a function bound to go ahead", callMessage(2, "reader", "[]"), Turn::MayGoAhead},
      {"a function bound apart", callMessage(5, "apart", "[]"), Turn::Apart},
      {"its call with an argument too many, refused when run", callMessage(3, "reader", "[1]"), Turn::MayGoAhead},
      {"a call of no function", callMessage(4, "nothing", "[]"), Turn::InOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TakenCall> call = bindings.take(c.message);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->turn, c.turn);
  }
}

}  // namespace
