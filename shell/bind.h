#pragma once
// The bind protocol, the same on every platform: each bound name becomes a
// global script function that returns a promise and posts {id, name, args,
// secret} to the host; the host decodes the arguments into the native
// function's parameter types, calls it and posts back {id, result} or
// {id, error}. The secret is a text the host puts into the page it loads and
// nowhere else, so a call from any other document goes unanswered. The host
// also posts a message of its own, {"host":"changed"}, which carries no id:
// the bridge leaves it to the page.
//
// A reply may come later: the window takes each call from the page at once
// and a CallQueue (shell/call_queue.h) runs them away from the window's
// thread, so a function that takes seconds never freezes the window, and the
// functions' own data has one user at a time.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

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
    // A function that may refuse arguments it decoded answers a CallResult of its own.
    if constexpr (std::same_as<Result, CallResult>) {
      return std::apply(function, values);
    } else {
      return {true, Json(std::apply(function, values)), {}};
    }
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
  Apart,      // a function that touches nothing the others do (a location's check): at once,
              // beside any call, on workers of its own; nothing waits for it, nor it for them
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

// The host's own message: its state changed without the page asking, so the
// page reads it again with goState.
inline constexpr char hostChangedMessage[] = R"({"host":"changed"})";

// The page's text with the secret (letters and digits) put where the bridge
// reads it: a meta element at the start of the head, which shows nothing.
std::string withSecret(const std::string& html, const std::string& secret);

// The script that carries calls and replies over the control's message
// channel; it installs itself once per document, whichever script brings it.
std::string bridgeScript();

// The script that defines one bound name as a global function, bringing the
// bridge along, so the control may run the scripts in any order.
std::string bindingScript(const std::string& name);
