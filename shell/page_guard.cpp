#include "shell/page_guard.h"

namespace {

// The addresses the control gives a page loaded from text.
bool isTextPageAddress(const std::wstring& uri) {
  return uri == L"about:blank" || uri.starts_with(L"data:text/html");
}

}  // namespace

void PageGuard::loading() {
  ++awaitedLoads_;
  pageIsTop_ = true;
}

void PageGuard::loadRefused() {
  if (awaitedLoads_ > 0) --awaitedLoads_;
  pageIsTop_ = false;
}

void PageGuard::leaving() { pageIsTop_ = false; }

void PageGuard::newControl() { *this = PageGuard(); }

bool PageGuard::allowsNavigation(const std::wstring& uri, std::optional<uint64_t> navigationId) {
  if (navigationId && pageNavigation_ == navigationId) return true;
  if (awaitedLoads_ == 0 || !isTextPageAddress(uri)) return false;
  --awaitedLoads_;
  announcesLoads_ = true;
  pageSource_ = uri;
  pageNavigation_ = navigationId;
  return true;
}

// The page's own messages come from about:blank on every runtime seen, or
// from the address its navigation carried.
bool PageGuard::answers(const std::wstring& source) const {
  if (!pageIsTop_ || (announcesLoads_ && awaitedLoads_ > 0)) return false;
  return source == L"about:blank" || (!pageSource_.empty() && source == pageSource_);
}
