#pragma once
// The bind protocol, the same on every platform: each bound name becomes a
// global script function that returns a promise and posts {id, name, args,
// secret} to the host; the host decodes the arguments into the native
// function's parameter types, calls it and posts back {id, result} or
// {id, error}. The secret is a text the host puts into the page it loads and
// nowhere else, so a call from any other document goes unanswered.
//
// A reply may come later: the window takes each call from the page at once,
// and a CallQueue runs them one at a time, in the order they came, away from
// the window's thread; the window's thread collects the replies in that same
// order and settles the promises. So a function that takes seconds never
// freezes the window, and the functions' own data has one user at a time.
// A function that only reads may be bound to go ahead of a call that takes
// long: it waits its turn a short while, then runs beside that call on a
// second such thread. Bound functions never run on the window's thread.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

// What a call gives back: a result for the promise to resolve with, or an
// error text that rejects it.
struct CallResult {
  bool ok = false;
  Json value;         // the result, when ok
  std::string error;  // why the call was refused, when not ok
};

// A native function wrapped to take its arguments as a JSON array.
using Binding = std::function<CallResult(const Json& args)>;

// Argument decoding: a text takes a JSON string, a whole number a JSON integer
// that fits; null gives the zero value, as a missing value would. Anything else
// is refused.
bool decodeArgument(const Json& value, std::string& out);

template <std::integral T>
  requires(!std::same_as<T, bool>)
bool decodeArgument(const Json& value, T& out) {
  if (value.is_null()) {
    out = 0;
    return true;
  }
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > uint64_t(std::numeric_limits<T>::max())) return false;
    out = T(number);
    return true;
  }
  if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    if (number < int64_t(std::numeric_limits<T>::min()) ||
        (number > 0 && uint64_t(number) > uint64_t(std::numeric_limits<T>::max())))
      return false;
    out = T(number);
    return true;
  }
  return false;
}

const char* typeName(const std::string&);
template <std::integral T>
const char* typeName(const T&) {
  return "a whole number";
}

// Wraps a plain function: checks the argument count, decodes each argument and
// encodes the result (a text as a JSON string, a map as a JSON object). The
// function doesn't run when the call can't be decoded. A member function comes
// wrapped with its object: makeBinding(std::function([&] { return o.f(); })).
template <class Result, class... Params>
Binding makeBinding(std::function<Result(Params...)> function) {
  return [function](const Json& args) -> CallResult {
    constexpr size_t count = sizeof...(Params);
    if (!args.is_array() || args.size() != count) {
      return {false, {}, "expected " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", got " +
                             std::to_string(args.is_array() ? args.size() : 0)};
    }
    std::tuple<std::decay_t<Params>...> values;
    std::string error;
    auto decodeAll = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        if (decodeArgument(args[I], std::get<I>(values))) return true;
        error = "argument " + std::to_string(I + 1) + " must be " + typeName(std::get<I>(values));
        return false;
      }() && ...);
    };
    if (!decodeAll(std::index_sequence_for<Params...>{})) return {false, {}, error};
    return {true, Json(std::apply(function, values)), {}};
  };
}

template <class Result, class... Params>
Binding makeBinding(Result (*function)(Params...)) {
  return makeBinding(std::function<Result(Params...)>(function));
}

// One call taken from the page, with everything it needs: running it runs the
// bound function (or refuses the call) and gives the reply's JSON text.
using Call = std::function<std::string()>;

// Whether a bound function's calls wait for a call under way.
enum class Turn {
  InOrder,    // after every call before it: any function that changes something
  MayGoAhead, // a function that reads, safe to run beside any other: in order, unless
              // the calls before it keep it waiting; then it runs beside them and settles first
};

// A call taken from the page, and how it waits.
struct TakenCall {
  Call run;
  Turn turn = Turn::InOrder;
};

// The table of bound functions and the dispatch of the page's calls.
class Bindings {
 public:
  // Answers only calls that carry this secret; with an empty one, none.
  explicit Bindings(std::string secret);

  void add(const std::string& name, Binding binding, Turn turn = Turn::InOrder);

  // The call one message makes, ready to run anywhere, or nothing for a
  // message without the secret or that names no id, which is dropped
  // unanswered. A message that can't be read, nests deeper than any call does,
  // or names no bound function, makes a call that gives an error reply, so its
  // promise settles in its turn too.
  std::optional<TakenCall> take(std::string_view message) const;

  // The reply to one call message, run at once: take's call, run; "" for a
  // message that is dropped.
  std::string dispatch(std::string_view message) const;

 private:
  std::string secret_;
  std::map<std::string, std::pair<Binding, Turn>> bindings_;
};

// A reply ready for the page, with the number of the document its call came
// from, so that a reply to a page that has been loaded anew since is dropped.
struct Reply {
  uint64_t document = 0;
  std::string json;
};

// How long a call that may go ahead waits behind calls under way before it
// does: longer than a connect takes when its location answers at once, so
// that the page's calls settle in order then, and short enough that the
// window answers within a second while a check or a save takes seconds.
inline constexpr std::chrono::milliseconds goAheadAfter{400};

// Runs calls one at a time, in the order they were pushed, on a thread of its
// own; a call that may go ahead and is still waiting `patience` after it was
// pushed runs at once on a second thread instead, one such call at a time.
// After each reply it calls `ready` (from the thread that made it), which
// asks the window's thread to collect the replies with `takeReplies`; they
// come out in the order their calls went in, but for those that went ahead.
class CallQueue {
 public:
  explicit CallQueue(std::function<void()> ready, std::chrono::milliseconds patience = goAheadAfter);
  // Drops the calls not yet started and waits for those running.
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues a call made by the given document; does nothing once stopped.
  void push(uint64_t document, Call call, Turn turn = Turn::InOrder);

  // The replies made since the last take, oldest first.
  std::vector<Reply> takeReplies();

  // From now on no call starts: the queued ones are dropped, those running
  // end in their own time. For a window that is closing.
  void stop();

 private:
  struct Queued {
    uint64_t document;
    Call call;
    std::optional<std::chrono::steady_clock::time_point> goesAheadAt;  // for a call that may go ahead
  };

  void work();
  void workAhead();
  void run(std::unique_lock<std::mutex>& lock, Queued queued);

  std::function<void()> ready_;
  std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> calls_;
  std::vector<Reply> replies_;
  bool stopping_ = false;
  // Last, so that they start once everything above is made.
  std::thread worker_;
  std::thread aheadWorker_;
};

// The page's text with the secret (letters and digits) put where the bridge
// reads it: a meta element at the start of the head, which shows nothing.
std::string withSecret(const std::string& html, const std::string& secret);

// The script that carries calls and replies over the control's message
// channel; it installs itself once per document, whichever script brings it.
std::string bridgeScript();

// The script that defines one bound name as a global function, bringing the
// bridge along, so the control may run the scripts in any order.
std::string bindingScript(const std::string& name);
