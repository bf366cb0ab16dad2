#pragma once
// The stand-in loader's line to the Node driver: one TCP connection, one JSON
// object a line. Events from the driver reach the host on the thread that
// opened the link, through its message loop, never from the reader thread.

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

class Link {
 public:
  using Handler = std::function<void(const Json& event)>;

  // Connects to the driver named by FENRO_STANDIN ("host:port"). onEvent runs
  // on the calling thread; onQuery (proxy questions) on the reader thread.
  bool open(Handler onEvent, Handler onQuery);
  bool isOpen() const { return window_ != nullptr; }
  void send(const Json& message);
  // Sends while the process ends, when the other threads are gone and the
  // sending lock may have gone with one of them.
  void sendLast(const Json& message);

  // Runs work on the link's thread, from its message loop.
  void post(std::function<void()> work);

 private:
  void readLoop();
  void write(const std::string& line);
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  SOCKET socket_ = INVALID_SOCKET;
  HWND window_ = nullptr;
  std::mutex sending_;
  std::thread reader_;
  Handler onEvent_, onQuery_;
};

// The one line to the driver of this process.
Link& link();
