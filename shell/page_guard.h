#pragma once
// What the window lets through of its browser control: the window shows the
// page it loaded from text and nothing else, and only that page, while it is
// the top-level document, reaches the bound functions.
//
// The control tells of a top-level navigation before it starts (frames' own
// navigations don't come here) and of a message from the top-level document
// (a frame's messages never reach the window). A page loaded from text is
// known by the address forms the control gives it: its navigation carries a
// data:text/html address or about:blank, depending on the runtime, and its
// messages come from about:blank or from that same address. Some runtimes
// announce no navigation for it at all.

#include <cstdint>
#include <optional>
#include <string>

class PageGuard {
 public:
  // Our page is about to be loaded from text: the next navigation of our
  // page's form is its own, and its messages are answered.
  void loading();
  // The control refused that load: it won't come.
  void loadRefused();
  // Our page stops being the top-level document (it is to be loaded anew, or
  // its control is gone): nothing is answered until it is loading again.
  void leaving();
  // A new control replaces the old one: nothing the old one told counts, its
  // navigation ids least of all, as the new one counts its own from the start.
  void newControl();

  // Whether a top-level navigation may go ahead. Our load is known by the
  // form of its address, or by its id when it comes again after a redirect,
  // never by merely coming next.
  bool allowsNavigation(const std::wstring& uri, std::optional<uint64_t> navigationId);

  // Whether a message from the top-level document at that source is answered.
  // Once the control has announced a load of ours, a page loaded anew is
  // answered only after its own navigation was announced: a message before
  // that is the old page's, sent before it went (its renderer's last calls
  // may still be on their way after a crash), as the new page's scripts run
  // only once its navigation has been announced.
  bool answers(const std::wstring& source) const;

  // Whether our page is the top-level document, or on its way: what is
  // posted to the control now goes to it, or to nothing.
  bool showsPage() const { return pageIsTop_; }

  // Our page made a call, so it is up: no later navigation is its own.
  void pageCalled() { awaitedLoads_ = 0; }

 private:
  bool pageIsTop_ = false;                   // our page is the top-level document, or on its way
  int awaitedLoads_ = 0;                     // our loads whose navigation hasn't been told yet
  std::wstring pageSource_;                  // the address our page's navigation carried
  std::optional<uint64_t> pageNavigation_;   // that navigation's id, where the control tells it
  bool announcesLoads_ = false;              // this control has announced a load of ours
};
