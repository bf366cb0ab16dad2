// The page side of the bind protocol, run in node against a stand-in for the
// browser control's message channel: each call posts {id, name, args}, and the
// host's replies, dispatched here by the real Bindings and delivered out of
// order, settle the right promises.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell/bind.h"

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

// Plays the page: a fake window.chrome.webview whose postMessage writes the
// value as one JSON line, and whose message event fires for each line read.
// When the host closes the line, prints how each call settled.
constexpr char harness[] = R"js(
const fs = require("fs");
const readline = require("readline");
const vm = require("vm");
const listeners = [];
globalThis.window = globalThis;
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
track(3, window[process.argv[3]]());
readline.createInterface({ input: process.stdin })
  .on("line", (line) => { const data = JSON.parse(line); for (const listener of listeners) listener({ data }); })
  .on("close", () => setImmediate(() => process.stdout.write("outcomes " + JSON.stringify(outcomes) + "\n")));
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

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fenro-bind-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string file(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

TEST(BindScript, CallsPostTheirMessageAndSettleByTheReplysId) {
  Bindings bindings;
  bindings.add("join", makeBinding(join));
  bindings.add("state", makeBinding(state));

  ScratchFolder scratch;
  std::string scripts = bridgeScript() + "\n" + bridgeScript() + "\n" + bindingScript("join") + "\n" +
                        bindingScript("state") + "\n" + bindingScript(oddName) + "\n";
  Node node({scratch.file("harness.js", harness), scratch.file("scripts.js", scripts), oddName});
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
    for (size_t j = 0; j < i; ++j) EXPECT_NE(posted[i]["id"], posted[j]["id"]);
  }

  // Stray messages first, then the replies last call first.
  node.writeLine(R"("hello")");
  node.writeLine(R"({"id":999,"result":"stray"})");
  node.writeLine(R"({"result":"no id"})");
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

TEST(BindScript, ABindingWithoutTheBridgeDefinesNothing) {
  ScratchFolder scratch;
  std::string script = "globalThis.window = globalThis;\n" + bindingScript("join") +
                       "\nprocess.stdout.write(typeof window.join + \"\\n\");\n";
  Node node({scratch.file("alone.js", script)});
  ASSERT_TRUE(node.started());
  node.closeInput();
  EXPECT_EQ(node.readLine(), "undefined");
}

}  // namespace
