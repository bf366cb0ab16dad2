#include "link.h"

#include <ws2tcpip.h>

#include <cstdlib>

namespace {

constexpr UINT workMessage = WM_APP + 1;
constexpr wchar_t windowClass[] = L"FenroStandinLink";

}  // namespace

bool Link::open(Handler onEvent, Handler onQuery) {
  onEvent_ = std::move(onEvent);
  onQuery_ = std::move(onQuery);
  const char* address = std::getenv("FENRO_STANDIN");
  if (!address) return false;
  std::string text = address;
  // The last colon splits host and port: "localhost:5000" gives "localhost" and "5000".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(text.substr(0, colon).c_str(), text.substr(colon + 1).c_str(), &hints, &found) != 0) return false;
  socket_ = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  bool connected = socket_ != INVALID_SOCKET && connect(socket_, found->ai_addr, int(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) return false;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW info{};
  info.lpfnWndProc = windowProc;
  info.hInstance = instance;
  info.lpszClassName = windowClass;
  RegisterClassW(&info);
  window_ = CreateWindowExW(0, windowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!window_) return false;
  // Started last, since the reader needs the socket and window_ for its posts.
  reader_ = std::thread([this] { readLoop(); });
  reader_.detach();  // lives as long as the process
  return true;
}

void Link::send(const Json& message) {
  std::lock_guard lock(sending_);
  // Invalid UTF-8 is replaced rather than thrown on, and dump escapes line breaks, so a message
  // stays on one line.
  write(message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Takes no lock, so it can't wait for another sender; a line being sent at the same moment could
// mix with this one.
void Link::sendLast(const Json& message) { write(message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"); }

void Link::write(const std::string& line) {
  for (size_t sent = 0; sent < line.size();) {
    // send may take only part of the line, so the rest follows in the next round. An error drops
    // what is left.
    int done = ::send(socket_, line.data() + sent, int(line.size() - sent), 0);
    if (done <= 0) return;
    sent += size_t(done);
  }
}

void Link::post(std::function<void()> work) {
  // The work moves to the heap and belongs to windowProc, which deletes it after running it.
  PostMessageW(window_, workMessage, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

void Link::readLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    int got = recv(socket_, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    // A read may end inside a line: the unfinished part waits in buffer for the next one.
    buffer.append(chunk, size_t(got));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      Json event = Json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      // Broken JSON ends up here too, as parse doesn't throw.
      if (!event.is_object()) continue;
      if (event.value("event", "") == "proxyQuery") {
        onQuery_(event);  // answered at once: the registry may be read from any thread
      } else {
        post([this, event] { onEvent_(event); });
      }
    }
  }
}

LRESULT CALLBACK Link::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == workMessage) {
    auto* work = reinterpret_cast<std::function<void()>*>(lparam);
    (*work)();
    delete work;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Link& link() {
  // Never deleted, as the detached reader uses it until the process ends.
  static Link* line = new Link;  // one line to the driver for the whole process
  return *line;
}
