// The window's guard over its browser control: which top-level navigations go
// ahead and which of the top-level document's messages are answered, on each
// way a runtime reports a page loaded from text, and across a new control.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_guard.h"

namespace {

// Plays scripted sequences of loads, navigations and messages to a PageGuard and compares its
// answers with those each step expects. Steps for what the window does only change the guard's
// state; navigation and message steps ask it a question. Each answer depends on the steps before
// it, so the order within a case is part of what is tested.
const std::wstring pageAddress = L"data:text/html;charset=utf-8;base64,PHRpdGxlPkZlbnJvPC90aXRsZT4=";
// Differs from pageAddress only in its encoded text, so a guard that compared just the start of an
// address would take one for the other.
const std::wstring otherTextAddress = L"data:text/html;charset=utf-8;base64,PGgxPm5vdCBvdXJzPC9oMT4=";
const std::wstring web = L"https://fenro.example/login";

// One thing the window does or the control tells, and for what the control
// tells, the guard's answer.
struct Step {
  // The first five have no answer to check and leave the other fields at their defaults.
  enum Kind { Load, Refused, Leave, NewControl, Called, Navigation, Message } kind;
  std::wstring address;              // a navigation's uri, a message's source
  std::optional<uint64_t> id;        // a navigation's id
  bool allowed = false;              // whether it goes ahead, or is answered
};

Step load() { return {Step::Load}; }
Step refused() { return {Step::Refused}; }
Step leave() { return {Step::Leave}; }
Step newControl() { return {Step::NewControl}; }
Step called() { return {Step::Called}; }
// An id of nullopt stands for a runtime that gives its navigations none.
Step navigation(const std::wstring& uri, std::optional<uint64_t> id, bool allowed) {
  return {Step::Navigation, uri, id, allowed};
}
Step message(const std::wstring& source, bool answered) { return {Step::Message, source, std::nullopt, answered}; }

TEST(PageGuard, LetsThroughOurPageAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the current runtime: the navigation carries the data address, messages come from about:blank",
       {load(), navigation(pageAddress, 1, true), message(L"about:blank", true), message(pageAddress, true)}},
      {"a runtime that says about:blank in both",
       {load(), navigation(L"about:blank", 1, true), message(L"about:blank", true)}},
      {"a runtime that announces no navigation for text", {load(), message(L"about:blank", true)}},
      {"a runtime that gives the data address everywhere",
       {load(), navigation(pageAddress, 1, true), message(pageAddress, true), message(otherTextAddress, false)}},
      {"a runtime without navigation ids", {load(), navigation(pageAddress, std::nullopt, true), message(L"about:blank", true)}},
      {"nothing is answered before a load", {message(L"about:blank", false), navigation(pageAddress, 1, false)}},
      {"a message from another address", {load(), navigation(pageAddress, 1, true), message(web, false)}},
      {"a navigation of another form does not stand in for ours",
       {load(), navigation(web, 1, false), navigation(pageAddress, 2, true)}},
      {"the page leaving for the web is cancelled", {load(), navigation(pageAddress, 1, true), navigation(web, 2, false)}},
      {"a second text document once ours came is cancelled",
       {load(), navigation(pageAddress, 1, true), navigation(otherTextAddress, 2, false),
        navigation(L"about:blank", 3, false)}},
      {"our navigation told again, redirected, keeps its id",
       {load(), navigation(pageAddress, 7, true), navigation(web, 7, true), navigation(web, 8, false)}},
      {"without the event, once the page called no later text document is ours",
       {load(), message(L"about:blank", true), called(), navigation(L"about:blank", 1, false)}},
      {"each load lets one navigation through",
       {load(), load(), navigation(pageAddress, 1, true), navigation(pageAddress, 2, true),
        navigation(pageAddress, 3, false)}},
      {"a load the control refused lets nothing through",
       {load(), refused(), navigation(pageAddress, 1, false), message(L"about:blank", false)}},
      {"a page being loaded anew answers nothing until it loads",
       {load(), navigation(pageAddress, 1, true), leave(), message(L"about:blank", false), load(),
        navigation(pageAddress, 2, true), message(L"about:blank", true)}},
      {"a page loaded anew: what comes before its navigation is the old page's",
       {load(), navigation(pageAddress, 1, true), message(L"about:blank", true), called(), leave(), load(),
        message(L"about:blank", false), message(pageAddress, false), navigation(pageAddress, 2, true),
        message(L"about:blank", true)}},
      {"a page loaded anew on a runtime that announces no navigation for text is answered at once",
       {load(), message(L"about:blank", true), called(), leave(), load(), message(L"about:blank", true)}},
      {"a new control: the old page's navigation id is a stranger's",
       {load(), navigation(pageAddress, 1, true), newControl(), navigation(web, 1, false)}},
      {"a new control: a load the old control never announced is not awaited",
       {load(), newControl(), load(), navigation(pageAddress, 1, true), navigation(L"about:blank", 2, false)}},
      {"a new control: the old page's address is not its page's",
       {load(), navigation(otherTextAddress, 1, true), newControl(), load(), navigation(pageAddress, 1, true),
        message(otherTextAddress, false), message(pageAddress, true)}},
      {"a new control answers nothing until it loads",
       {load(), navigation(pageAddress, 1, true), newControl(), message(L"about:blank", false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageGuard guard;
    int number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      switch (step.kind) {
        case Step::Load: guard.loading(); break;
        case Step::Refused: guard.loadRefused(); break;
        case Step::Leave: guard.leaving(); break;
        case Step::NewControl: guard.newControl(); break;
        case Step::Called: guard.pageCalled(); break;
        case Step::Navigation: EXPECT_EQ(guard.allowsNavigation(step.address, step.id), step.allowed); break;
        case Step::Message: EXPECT_EQ(guard.answers(step.address), step.allowed); break;
      }
    }
  }
}

}  // namespace
