// The page side of the bind protocol, run in node against a stand-in for the
// browser control's message channel: each call posts {id, name, args, secret},
// and the host's replies, dispatched here by the real Bindings and delivered
// out of order, settle the right promises. The bindings work in whatever order
// the control runs the scripts; in a real browser the secret reaches the calls
// of the page it was put into, and only those, and the page looks the same.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "shell/bind.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

std::vector<std::string> calls;

std::string join(const std::string& host, int64_t port, const std::string& label) {
  calls.push_back(host + " " + std::to_string(port) + " " + label);
  return host + ":" + std::to_string(port) + " " + label;
}

std::map<std::string, std::string> state() { return {{"install_id", "win-0"}, {"connected", "Germany \u00b7 Berlin"}}; }

// A name that needs quoting in script.
constexpr char oddName[] = "odd\"</script>\\name";

constexpr char secret[] = "8c1d5e0f2a3b4c6d7e8f9a0b1c2d3e4f";

// A page as the host would load it, with the secret in it.
const std::string keyedPage =
    withSecret("<!DOCTYPE html><html><head><title>page</title></head><body>page</body></html>", secret);

// A document as node has none: finds the meta elements of a page's text by
// name, the one query the bridge makes.
constexpr char fakeDocument[] = R"js(
const fakeDocument = (html) => ({
  querySelector: (selector) => {
    const wanted = /^meta\[name="([^"]*)"\]$/.exec(selector);
    for (const [, name, content] of html.matchAll(/<meta name="([^"]*)" content="([^"]*)">/g)) {
      if (wanted && name === wanted[1]) return { content };
    }
    return null;
  },
});
)js";

// Plays the page: a fake window.chrome.webview whose postMessage writes the
// value as one JSON line, and whose message event fires for each line read.
// When the host closes the line, prints how each call settled.
const std::string harness = std::string(fakeDocument) + R"js(
const fs = require("fs");
const readline = require("readline");
const vm = require("vm");
const listeners = [];
globalThis.window = globalThis;
globalThis.document = fakeDocument(fs.readFileSync(process.argv[3], "utf8"));
window.chrome = {
  webview: {
    addEventListener: (type, listener) => { if (type === "message") listeners.push(listener); },
    postMessage: (value) => process.stdout.write(JSON.stringify(value) + "\n"),
  },
};
vm.runInThisContext(fs.readFileSync(process.argv[2], "utf8"));
const outcomes = [];
const track = (index, promise) => promise.then(
  (value) => { outcomes[index] = { value }; },
  (error) => { outcomes[index] = { error: error.message, isError: error instanceof Error }; });
track(0, join("10.0.0.5", 81, "Germany \u00b7 Berlin"));
track(1, join("10.0.0.5", "81", "x"));
track(2, state());
track(3, window[process.argv[4]]());
readline.createInterface({ input: process.stdin })
  .on("line", (line) => { const data = JSON.parse(line); for (const listener of listeners) listener({ data }); })
  .on("close", () => setImmediate(() => process.stdout.write("outcomes " + JSON.stringify(outcomes) + "\n")));
)js";

// Runs the scripts in each order given, each order in a fresh document of the
// page given, calls every name that is then a function and prints, one line
// per order, what was defined, what the calls posted and how many message
// listeners the bridge put on the channel.
const std::string orderHarness = std::string(fakeDocument) + R"js(
const fs = require("fs");
const vm = require("vm");
const { scripts, names, orders } = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const html = fs.readFileSync(process.argv[3], "utf8");
for (const order of orders) {
  const posted = [];
  let listeners = 0;
  const webview = {
    addEventListener: (type) => { if (type === "message") listeners++; },
    postMessage: (value) => posted.push(value),
  };
  const context = vm.createContext({ chrome: { webview }, document: fakeDocument(html) });
  vm.runInContext("globalThis.window = globalThis;", context);
  for (const index of order) vm.runInContext(scripts[index], context);
  const defined = names.filter((name) => typeof context[name] === "function");
  for (const name of defined) context[name]("a", 1);
  process.stdout.write(JSON.stringify({ defined, posted, listeners }) + "\n");
}
)js";

// node with its standard input and output connected to us.
class Node {
 public:
  explicit Node(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<char*> argv{const_cast<char*>(FENRO_NODE_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    started_ = posix_spawn(&pid_, FENRO_NODE_PATH, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input_ = fdopen(toChild[1], "w");
    output_ = fdopen(fromChild[0], "r");
  }

  ~Node() {
    closeInput();
    if (output_) fclose(output_);
    if (started_) waitpid(pid_, nullptr, 0);
  }

  bool started() const { return started_; }

  void writeLine(const std::string& line) {
    fputs((line + "\n").c_str(), input_);
    fflush(input_);
  }

  void closeInput() {
    if (input_) fclose(input_);
    input_ = nullptr;
  }

  // The next line without its line break; "" at the end.
  std::string readLine() {
    std::string line;
    for (int c; (c = fgetc(output_)) != EOF && c != '\n';) line += char(c);
    return line;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

TEST(BindScript, CallsPostTheirMessageAndSettleByTheReplysId) {
  Bindings bindings(secret);
  bindings.add("join", makeBinding(join));
  bindings.add("state", makeBinding(state));

  TempFolder scratch;
  std::string scripts = bridgeScript() + "\n" + bridgeScript() + "\n" + bindingScript("join") + "\n" +
                        bindingScript("state") + "\n" + bindingScript(oddName) + "\n";
  Node node({scratch.write("harness.js", harness), scratch.write("scripts.js", scripts),
             scratch.write("page.html", keyedPage), oddName});
  ASSERT_TRUE(node.started());

  std::vector<Json> posted;
  for (int i = 0; i < 4; ++i) {
    Json message = Json::parse(node.readLine(), nullptr, false);
    ASSERT_TRUE(message.is_object()) << "call " << i;
    posted.push_back(message);
  }
  EXPECT_EQ(posted[0]["name"], "join");
  EXPECT_EQ(posted[0]["args"], (Json{"10.0.0.5", 81, "Germany \u00b7 Berlin"}));
  EXPECT_EQ(posted[1]["args"], (Json{"10.0.0.5", "81", "x"}));
  EXPECT_EQ(posted[2]["name"], "state");
  EXPECT_EQ(posted[2]["args"], Json::array());
  EXPECT_EQ(posted[3]["name"], oddName);
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_TRUE(posted[i]["id"].is_number_integer()) << posted[i].dump();
    EXPECT_EQ(posted[i].value("secret", ""), secret) << posted[i].dump();
    for (size_t j = 0; j < i; ++j) EXPECT_NE(posted[i]["id"], posted[j]["id"]);
  }

  // Stray messages and the host's own first, then the replies last call first.
  node.writeLine(R"("hello")");
  node.writeLine(R"({"id":999,"result":"stray"})");
  node.writeLine(R"({"result":"no id"})");
  node.writeLine(hostChangedMessage);
  for (auto message = posted.rbegin(); message != posted.rend(); ++message) {
    std::string reply = bindings.dispatch(message->dump());
    ASSERT_FALSE(reply.empty());
    node.writeLine(reply);
  }
  node.closeInput();

  std::string last = node.readLine();
  ASSERT_EQ(last.rfind("outcomes ", 0), 0u) << last;
  Json outcomes = Json::parse(last.substr(9), nullptr, false);
  ASSERT_TRUE(outcomes.is_array() && outcomes.size() == 4) << last;
  EXPECT_EQ(outcomes[0], (Json{{"value", "10.0.0.5:81 Germany \u00b7 Berlin"}}));
  EXPECT_EQ(outcomes[1]["isError"], true);
  EXPECT_NE(outcomes[1].value("error", "").find("argument 2"), std::string::npos) << outcomes[1];
  EXPECT_EQ(outcomes[2], (Json{{"value", {{"install_id", "win-0"}, {"connected", "Germany \u00b7 Berlin"}}}}));
  EXPECT_EQ(outcomes[3]["isError"], true);
  EXPECT_NE(outcomes[3].value("error", "").find(oddName), std::string::npos) << outcomes[3];
  EXPECT_EQ(calls, std::vector<std::string>{"10.0.0.5 81 Germany \u00b7 Berlin"});
}

// Every order of the bridge and three bindings, and of the bindings alone: the
// control's order of added scripts is its own.
TEST(BindScript, TheBindingsWorkInEveryOrderOfTheScripts) {
  const std::vector<std::string> names = {"join", "state", oddName};
  const std::vector<std::string> scripts = {bindingScript(names[0]), bindingScript(names[1]), bindingScript(names[2]),
                                            bridgeScript()};
  Json orders = Json::array();
  for (size_t count : {scripts.size(), names.size()}) {
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    do orders.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
  }

  struct Case {
    const char* name;
    std::string page;
    std::string secret;  // what every call must carry
  } cases[] = {
      {"in the page with the secret", keyedPage, secret},
      {"in a document without it", "<!DOCTYPE html><html><head></head><body>other</body></html>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder scratch;
    Json input = {{"scripts", scripts}, {"names", names}, {"orders", orders}};
    Node node({scratch.write("orders.js", orderHarness), scratch.write("input.json", input.dump()),
               scratch.write("page.html", c.page)});
    ASSERT_TRUE(node.started());
    for (const Json& order : orders) {
      SCOPED_TRACE(order.dump());
      Json outcome = Json::parse(node.readLine(), nullptr, false);
      ASSERT_TRUE(outcome.is_object());
      EXPECT_EQ(outcome["defined"], Json(names));
      EXPECT_EQ(outcome["listeners"], 1) << "the bridge is installed once";
      ASSERT_EQ(outcome["posted"].size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        Json message = outcome["posted"][i];
        EXPECT_EQ(message["name"], names[i]);
        EXPECT_EQ(message["args"], (Json{"a", 1}));
        EXPECT_EQ(message["id"], i + 1);
        EXPECT_EQ(message["secret"], c.secret);
      }
    }
  }
}

// Pages the host might load: with their own styles, a call from the page's own
// script as it loads, and a frame of the page's that calls too.
TEST(BindScript, InABrowserOnlyThePageWithTheSecretCarriesItAndItLooksTheSame) {
  const std::string style =
      "<style>body{margin:0;background:#04182b;color:#f0f9ff;font:16px sans-serif}p{padding:12px}"
      "iframe{border:0;width:200px;height:40px}</style>";
  const std::string script = "<script>join(document.compatMode, 1, 'page')</script>";
  const std::string frame = "<iframe srcdoc=\"<p>frame</p><script>join('frame', 2, 'frame')</script>\"></iframe>";
  struct Case {
    const char* name;
    std::string page;
  } cases[] = {
      {"doctype and head",
       "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title>" + style +
           "</head><body><p>Open every door</p>" + frame + script + "</body></html>"},
      {"doctype without a head", "<!doctype html>" + style + "<p>Open every door</p>" + frame + script},
      {"neither", style + "<p>Open every door</p>" + frame + script},
  };
  Json pages = Json::array();
  for (const Case& c : cases) pages.push_back({{"name", c.name}, {"plain", c.page}, {"keyed", withSecret(c.page, secret)}});
  Json input = {{"scripts", {bindingScript("join")}}, {"pages", pages}};

  TempFolder scratch;
  Node node({FENRO_BIND_BROWSER_SCRIPT, scratch.write("input.json", input.dump())});
  ASSERT_TRUE(node.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json outcome = Json::parse(node.readLine(), nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << "the browser gave no outcome";
    EXPECT_EQ(outcome["name"], c.name);
    EXPECT_TRUE(outcome["sameLook"].get<bool>()) << "the secret changed how the page looks";
    EXPECT_EQ(outcome["keyed"]["compatMode"], outcome["plain"]["compatMode"]);
    EXPECT_TRUE(outcome["keyed"]["secretInHead"].get<bool>());
    for (const char* text : {"plain", "keyed"}) {
      SCOPED_TRACE(text);
      Json posted = outcome[text]["posted"];
      ASSERT_EQ(posted.size(), 2u) << posted.dump();
      for (Json entry : posted) {
        bool top = entry["top"].get<bool>();
        // Only the page the secret was put into sends it; its frame doesn't.
        EXPECT_EQ(entry["value"]["secret"], top && text == std::string("keyed") ? secret : "") << entry.dump();
        EXPECT_EQ(entry["value"]["args"][2], top ? "page" : "frame") << entry.dump();
      }
    }
  }
}

TEST(BindScript, WithoutTheMessageChannelABindingDefinesNothing) {
  TempFolder scratch;
  std::string script = "globalThis.window = globalThis;\n" + bindingScript("join") +
                       "\nprocess.stdout.write(typeof window.join + \"\\n\");\n";
  Node node({scratch.write("alone.js", script)});
  ASSERT_TRUE(node.started());
  node.closeInput();
  EXPECT_EQ(node.readLine(), "undefined");
}

}  // namespace
