// The bind protocol's dispatch: answering only calls that carry the page's
// secret, decoding a call into the native function's parameters, refusing
// what doesn't fit before the function runs, and encoding the result for the
// promise. And where the secret goes in the page's text.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bind.h"

namespace {

// What the native functions below were called with, one line per call.
std::vector<std::string> calls;

// Takes a text, a 64-bit number and a text, so a refusal can be tied to a position. The log uses
// spaces and the result uses bars, which keeps what the function saw apart from what it returned.
// Null arguments leave the log as "join", two spaces, "0" and a trailing space, and the tables
// expect exactly that.
std::string join(const std::string& host, int64_t port, const std::string& label) {
  calls.push_back("join " + host + " " + std::to_string(port) + " " + label);
  return host + "|" + std::to_string(port) + "|" + label;
}

// Its parameter spans the signed 64-bit range, so the tables can test both ends of it and one step
// past each.
int64_t wide(int64_t number) {
  calls.push_back("wide " + std::to_string(number));
  return number;
}

// The number 2147483648 would fit the 64-bit parameter of wide but has to be refused here: the
// range checked is that of the function's own parameter type.
int narrow(int number) {
  calls.push_back("narrow " + std::to_string(number));
  return number;
}

// A plain cast to this type would wrap: 65536 and -65536 both become 0, and -1 becomes 65535. The
// rows with those numbers catch a conversion that truncates where it should refuse.
uint16_t port(uint16_t number) {
  calls.push_back("port " + std::to_string(number));
  return number;
}

std::string none() {
  calls.push_back("none");
  return "done";
}

std::string echo(const std::string& text) {
  calls.push_back("echo " + text);
  return text;
}

std::map<std::string, std::string> state() {
  calls.push_back("state");
  return {{"install_id", "win-0123456789abcdef01234567"}, {"connected", "Germany \u00b7 Berlin"}};
}

// A text that isn't UTF-8, as a native function might hand back.
std::string broken() {
  calls.push_back("broken");
  // In UTF-8 the byte E9 opens a three-byte sequence, and here the text ends right after it. A hex
  // escape swallows the hex digits that follow it, so a letter from a to f or a digit added here
  // would change the byte.
  return "caf\xe9";
}

// The wrong secrets in CallsWithoutThePagesSecretGetNoReplyAndRunNothing are written out as
// variants of this text. Change both together, or those rows no longer test near misses.
constexpr char secret[] = "0fabf4db4fc9e28984e52b5d08b5f9df";

// The message as the page sends it: the secret first, then the members given.
std::string fromPage(std::string_view message) {
  // What isn't an object goes through untouched, so "null" or an empty message reaches dispatch as
  // written. The length check also guarantees that members, below, has a first character.
  if (message.size() < 2 || message.front() != '{') return std::string(message);
  std::string_view members = message.substr(1);
  // The secret is spliced in as text, without parsing, so a malformed message stays malformed in
  // the same way. The comma depends on what follows: {} becomes {"secret":"..."} and {"id":1}
  // becomes {"secret":"...","id":1}.
  return std::string("{\"secret\":\"") + secret + "\"" + (members.front() == '}' ? "" : ",") + std::string(members);
}

// The string given to add is what a message must carry as its name; makeBinding gets the parameter
// types from the function itself.
Bindings testBindings() {
  Bindings bindings(secret);
  bindings.add("join", makeBinding(join));
  bindings.add("wide", makeBinding(wide));
  bindings.add("narrow", makeBinding(narrow));
  bindings.add("port", makeBinding(port));
  bindings.add("none", makeBinding(none));
  bindings.add("echo", makeBinding(echo));
  bindings.add("state", makeBinding(state));
  bindings.add("broken", makeBinding(broken));
  return bindings;
}

// With exceptions turned off, malformed or empty text gives a discarded value instead of throwing.
// Callers therefore check the kind of value before they read members from it.
Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

class BindDispatch : public testing::Test {
 protected:
  // Bindings are built anew for each test, but calls is shared by the whole file and would still
  // hold the previous test's lines.
  void SetUp() override { calls.clear(); }

  Bindings bindings = testBindings();
};

TEST_F(BindDispatch, DecodesArgumentsOrRefusesThemBeforeTheFunctionRuns) {
  struct Case {
    const char* name;
    std::string message;
    // Null in the refused rows, where it isn't compared.
    Json result;                 // the promise's value when the call goes through
    std::string call;            // what the native function saw; "" when it must not run
    // For a wrong number of arguments this is the count the function takes, such as "3" for join;
    // for a wrong type or range it is the position, counted from 1. An empty text is found in any
    // error, so those rows only require that there is one.
    std::string errorMentions;   // a part of the refusal's text, when refused
  } cases[] = {
      {"three arguments", R"({"id":1,"name":"join","args":["10.0.0.5",81,"Germany"]})", "10.0.0.5|81|Germany",
       "join 10.0.0.5 81 Germany", ""},
      {"no arguments", R"({"id":1,"name":"none","args":[]})", "done", "none", ""},
      {"no args member is no arguments", R"({"id":1,"name":"none"})", "done", "none", ""},
      {"null gives the zero values", R"({"id":1,"name":"join","args":[null,null,null]})", "|0|", "join  0 ", ""},
      {"null for a number only", R"({"id":1,"name":"join","args":["a",null,"b"]})", "a|0|b", "join a 0 b", ""},
      {"negative number", R"({"id":1,"name":"join","args":["a",-5,"b"]})", "a|-5|b", "join a -5 b", ""},
      {"empty texts", R"({"id":1,"name":"join","args":["",0,""]})", "|0|", "join  0 ", ""},

      {"one argument short", R"({"id":1,"name":"join","args":["a",5]})", nullptr, "", "3"},
      {"one argument too many", R"({"id":1,"name":"join","args":["a",5,"b","c"]})", nullptr, "", "3"},
      {"an argument for none", R"({"id":1,"name":"none","args":["x"]})", nullptr, "", "0"},
      {"no args member for three", R"({"id":1,"name":"join"})", nullptr, "", "3"},
      {"args an object", R"({"id":1,"name":"join","args":{"0":"a","1":5,"2":"b"}})", nullptr, "", "3"},
      {"args a text", R"({"id":1,"name":"echo","args":"abc"})", nullptr, "", "1"},
      {"args null", R"({"id":1,"name":"echo","args":null})", nullptr, "", "1"},

      {"string for a number", R"({"id":1,"name":"join","args":["a","81","b"]})", nullptr, "", "argument 2"},
      {"fraction for a number", R"({"id":1,"name":"join","args":["a",81.5,"b"]})", nullptr, "", "argument 2"},
      {"boolean for a number", R"({"id":1,"name":"join","args":["a",true,"b"]})", nullptr, "", "argument 2"},
      {"object for a number", R"({"id":1,"name":"join","args":["a",{},"b"]})", nullptr, "", "argument 2"},
      {"array for a number", R"({"id":1,"name":"join","args":["a",[81],"b"]})", nullptr, "", "argument 2"},
      {"number for a text", R"({"id":1,"name":"join","args":[10,81,"b"]})", nullptr, "", "argument 1"},
      {"boolean for a text", R"({"id":1,"name":"join","args":[false,81,"b"]})", nullptr, "", "argument 1"},
      {"object for a text", R"({"id":1,"name":"join","args":["a",81,{"text":"b"}]})", nullptr, "", "argument 3"},
      {"array for a text", R"({"id":1,"name":"join","args":[["a"],81,"b"]})", nullptr, "", "argument 1"},
      {"a later argument wrong", R"({"id":1,"name":"join","args":["a",81,7]})", nullptr, "", "argument 3"},

      {"int64 max", R"({"id":1,"name":"wide","args":[9223372036854775807]})", INT64_MAX, "wide 9223372036854775807",
       ""},
      {"int64 min", R"({"id":1,"name":"wide","args":[-9223372036854775808]})", INT64_MIN,
       "wide -9223372036854775808", ""},
      {"int64 max + 1", R"({"id":1,"name":"wide","args":[9223372036854775808]})", nullptr, "", "argument 1"},
      {"int64 min - 1", R"({"id":1,"name":"wide","args":[-9223372036854775809]})", nullptr, "", "argument 1"},
      {"uint64 max", R"({"id":1,"name":"wide","args":[18446744073709551615]})", nullptr, "", "argument 1"},
      {"past uint64", R"({"id":1,"name":"wide","args":[18446744073709551616]})", nullptr, "", "argument 1"},
      {"int max", R"({"id":1,"name":"narrow","args":[2147483647]})", 2147483647, "narrow 2147483647", ""},
      {"int min", R"({"id":1,"name":"narrow","args":[-2147483648]})", -2147483647 - 1, "narrow -2147483648", ""},
      {"int max + 1", R"({"id":1,"name":"narrow","args":[2147483648]})", nullptr, "", "argument 1"},
      {"int min - 1", R"({"id":1,"name":"narrow","args":[-2147483649]})", nullptr, "", "argument 1"},
      {"uint16 max", R"({"id":1,"name":"port","args":[65535]})", 65535, "port 65535", ""},
      {"uint16 zero", R"({"id":1,"name":"port","args":[0]})", 0, "port 0", ""},
      {"uint16 max + 1", R"({"id":1,"name":"port","args":[65536]})", nullptr, "", "argument 1"},
      {"uint16 below zero", R"({"id":1,"name":"port","args":[-1]})", nullptr, "", "argument 1"},
      {"uint16 far below zero", R"({"id":1,"name":"port","args":[-65536]})", nullptr, "", "argument 1"},

      {"unknown function", R"({"id":1,"name":"goNowhere","args":[]})", nullptr, "", "goNowhere"},
      {"no function name", R"({"id":1,"args":[]})", nullptr, "", ""},
      {"function name not a text", R"({"id":1,"name":5,"args":[]})", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // The right secret is added to each row, so a refusal here comes from the call itself and not
    // from the secret check.
    Json reply = parsed(bindings.dispatch(fromPage(c.message)));
    // Stops the test, because value() below throws on anything but an object.
    ASSERT_TRUE(reply.is_object());
    // A refusal must carry the id too, or the page couldn't tell which promise to reject.
    EXPECT_EQ(reply.value("id", Json()), 1);
    if (c.call.empty()) {
      // The message after the check is evaluated only when the check fails, and calls then has a
      // first element.
      EXPECT_TRUE(calls.empty()) << calls.front();
      EXPECT_FALSE(reply.contains("result"));
      // An assertion and not an expectation, since the conversion to a string on the next line
      // throws for any other type.
      ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply.dump();
      std::string error = reply["error"];
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    } else {
      // Comparing the whole log shows both that the function ran exactly once and which values it
      // was given.
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
      EXPECT_FALSE(reply.contains("error")) << reply.dump();
      // JSON integers compare by value, so the plain int 65535 in the table matches a result that
      // came from a uint16_t.
      EXPECT_EQ(reply.value("result", Json()), c.result);
    }
  }
}

// Without a readable id there is no promise to answer, so even an error reply would have nowhere
// to go. Rows that open with a brace still get the right secret from fromPage, so their silence
// isn't due to a missing one.
TEST_F(BindDispatch, MessagesThatAreNotCallsGetNoReply) {
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "goState()"},
      {"cut short", R"({"id":1,"name":"none","args":[)"},
      {"two values", R"({"id":1,"name":"none"} {"id":2,"name":"none"})"},
      {"not UTF-8", "{\"id\":1,\"name\":\"echo\",\"args\":[\"caf\xe9\"]}"},
      {"a text", R"("none")"},
      {"an array", R"([1,"none",[]])"},
      {"null", "null"},
      {"no id", R"({"name":"none","args":[]})"},
      {"empty object", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // Compares the raw text: once parsed, an empty reply and a garbled one would both be discarded
    // values.
    EXPECT_EQ(bindings.dispatch(fromPage(c.message)), "");
    EXPECT_TRUE(calls.empty());
  }
}

// These messages go to dispatch directly, without fromPage. In the NUL row the raw string holds a
// JSON escape, so the decoded secret is 33 characters long, and a comparison that stopped at the
// NUL would wrongly accept it.
TEST_F(BindDispatch, CallsWithoutThePagesSecretGetNoReplyAndRunNothing) {
  // The members of a valid call without the braces, so that each row can put its own secret member
  // in front.
  const std::string call = R"("id":1,"name":"echo","args":["x"])";
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"no secret", "{" + call + "}"},
      {"an empty secret", R"({"secret":"",)" + call + "}"},
      {"another secret of the same length", R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f1",)" + call + "}"},
      {"the secret in capitals", R"({"secret":"0F1E2D3C4B5A69788796A5B4C3D2E1F0",)" + call + "}"},
      {"the secret cut short", R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f",)" + call + "}"},
      {"the secret and more", R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f00",)" + call + "}"},
      {"the secret with a NUL after it", R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f0\u0000",)" + call + "}"},
      {"the secret as a number", R"({"secret":12345,)" + call + "}"},
      {"the secret in an array", R"({"secret":["0f1e2d3c4b5a69788796a5b4c3d2e1f0"],)" + call + "}"},
      {"the secret null", R"({"secret":null,)" + call + "}"},
      {"the secret among the arguments", R"({"id":1,"name":"echo","args":["0f1e2d3c4b5a69788796a5b4c3d2e1f0"]})"},
      {"the secret under another name", R"({"key":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)" + call + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    EXPECT_EQ(bindings.dispatch(c.message), "");
    EXPECT_TRUE(calls.empty());
  }
  // The same call with the right secret is answered, which shows that the silence above came from
  // the secret and not from a fault in the call.
  EXPECT_EQ(parsed(bindings.dispatch(fromPage("{" + call + "}"))), (Json{{"id", 1}, {"result", "x"}}));
}

// The second message carries the same secret the object was built with, so a bare equality check
// would answer it. It must get no reply all the same.
TEST_F(BindDispatch, WithoutASecretNoCallIsAnswered) {
  Bindings unkeyed("");
  unkeyed.add("none", makeBinding(none));
  for (const std::string message : {R"({"id":1,"name":"none"})", R"({"secret":"","id":1,"name":"none"})"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(unkeyed.dispatch(message), "");
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(BindDispatch, TheReplyCarriesTheCallsOwnId) {
  // Zero must not be taken for a missing id, and 4294967296 is 2 to the power 32, which would come
  // back as 0 if the id were cut to 32 bits.
  for (int64_t id : {0LL, 7LL, 4294967296LL}) {
    SCOPED_TRACE(id);
    // The secret is the last member here, while fromPage puts it first; its place in the message
    // must not matter.
    Json reply = parsed(
        bindings.dispatch(Json{{"id", id}, {"name", "none"}, {"args", Json::array()}, {"secret", secret}}.dump()));
    EXPECT_EQ(reply, (Json{{"id", id}, {"result", "done"}}));
    // One argument for a function that takes none forces a refusal, so the error path is checked
    // with the same ids.
    Json refusal =
        parsed(bindings.dispatch(Json{{"id", id}, {"name", "none"}, {"args", {1}}, {"secret", secret}}.dump()));
    EXPECT_EQ(refusal.value("id", Json()), id);
  }
}

TEST_F(BindDispatch, TextsComeBackAsTheSameJsonStrings) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"quotes and backslashes", R"(say "hi" \ 'there' \" \\)"},
      {"markup", "<b>bold</b> &amp; <script>alert(1)</script> </script><!--"},
      {"non-ASCII",
       "Germany \u00b7 Berlin, M\u00fcnchen, \u0926\u093f\u0932\u094d\u0932\u0940, \u6771\u4eac \U0001F600"},
      {"line breaks and controls", "one\ntwo\r\tthree\x01\x1f"},
      {"line and paragraph separators", "a\u2028b\u2029c"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    std::string reply =
        bindings.dispatch(Json{{"id", 3}, {"name", "echo"}, {"args", {c.text}}, {"secret", secret}}.dump());
    // The reply is compared after parsing, so the test leaves open which characters are escaped
    // and how.
    EXPECT_EQ(parsed(reply), (Json{{"id", 3}, {"result", c.text}})) << reply;
    // Checks the text on its way in as well; otherwise a change made in decoding and undone in
    // encoding would go unnoticed.
    EXPECT_EQ(calls, std::vector<std::string>{"echo " + c.text});
  }
}

TEST_F(BindDispatch, AMapComesBackAsAnObject) {
  Json reply = parsed(bindings.dispatch(fromPage(R"({"id":9,"name":"state","args":[]})")));
  // Indexing an object by a missing key adds a null, so a refusal fails here with the reply
  // printed.
  ASSERT_TRUE(reply["result"].is_object()) << reply.dump();
  EXPECT_EQ(reply["result"],
            (Json{{"install_id", "win-0123456789abcdef01234567"}, {"connected", "Germany \u00b7 Berlin"}}));
}

// A strict JSON dump throws on a byte that isn't UTF-8, and the page's promise would then stay
// open. The stray byte has to arrive as the replacement character U+FFFD, with the text before it
// kept.
TEST_F(BindDispatch, AResultThatIsNotUtf8StillMakesAReply) {
  std::string reply = bindings.dispatch(fromPage(R"({"id":2,"name":"broken","args":[]})"));
  Json parsedReply = parsed(reply);
  ASSERT_FALSE(parsedReply.is_discarded()) << reply;
  EXPECT_EQ(parsedReply, (Json{{"id", 2}, {"result", "caf\uFFFD"}}));
}

TEST_F(BindDispatch, ABindingCanBeCalledAgainAfterARefusal) {
  EXPECT_TRUE(parsed(bindings.dispatch(fromPage(R"({"id":1,"name":"join","args":["a","1","b"]})"))).contains("error"));
  EXPECT_EQ(parsed(bindings.dispatch(fromPage(R"({"id":2,"name":"join","args":["a",1,"b"]})"))),
            (Json{{"id", 2}, {"result", "a|1|b"}}));
  // Only the second call is in the log: the refused one, with "1" as a text, left no trace.
  EXPECT_EQ(calls, std::vector<std::string>{"join a 1 b"});
}

// The tag goes right after the head's opening tag if there is one, else after a leading doctype,
// else at the very start. A tag ahead of the doctype would put a browser into quirks mode and
// change the page's layout. The name must match as a whole, since "<header>" also begins with
// "<head".
TEST(PageSecret, GoesAtTheStartOfTheHeadAndNeverBeforeTheDoctype) {
  const std::string meta = R"(<meta name="host-call-secret" content="5ec2e7">)";
  struct Case {
    const char* name;
    std::string html;
    std::string expected;
  } cases[] = {
      {"doctype and head", "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"></head><body>x</body>",
       "<!DOCTYPE html><html lang=\"en\"><head>" + meta + "<meta charset=\"utf-8\"></head><body>x</body>"},
      {"HEAD in capitals with an attribute", "<HTML><HEAD profile=\"p\"><TITLE>t</TITLE></HEAD>",
       "<HTML><HEAD profile=\"p\">" + meta + "<TITLE>t</TITLE></HEAD>"},
      {"a header is not the head", "<!doctype html><body><header>top</header>",
       "<!doctype html>" + meta + "<body><header>top</header>"},
      {"a head tag left open", "<!DOCTYPE html><head", "<!DOCTYPE html>" + meta + "<head"},
      {"space before the doctype", "\n  <!DoCtYpE html>\n<p>x</p>", "\n  <!DoCtYpE html>" + meta + "\n<p>x</p>"},
      {"neither doctype nor head", "<p>x</p>", meta + "<p>x</p>"},
      {"a doctype later in the text is no doctype", "<p>x</p><!doctype html>", meta + "<p>x</p><!doctype html>"},
      {"empty", "", meta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full text is compared, so the page's own capitals, attributes and leading space must
    // come through unchanged.
    EXPECT_EQ(withSecret(c.html, "5ec2e7"), c.expected);
  }
}

}  // namespace
