// fenro-backend: the location directory and exit-address service the control page talks to.

#include <malloc.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "locations.h"
#include "options.h"
#include "routes.h"
#include "server.h"
#include "tls.h"

namespace {

// Prints "fenro-backend: " and the message to standard error.
void tell(const std::string& message) { std::fprintf(stderr, "fenro-backend: %s\n", message.c_str()); }

// A plain HTTP server, or an HTTPS one when a certificate is given; null after a complaint.
std::unique_ptr<Server> makeServer(const Options& options, const Directory& directory) {
  TlsContext tls(nullptr, &SSL_CTX_free);
  if (!options.cert.empty()) {
    tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls) {
      tell("can't set up HTTPS");
      return nullptr;
    }
    std::string fault = loadCertificate(*tls, options.cert, options.key);
    if (!fault.empty()) {
      tell(fault);
      return nullptr;
    }
  }
  return std::make_unique<Server>(std::move(tls), directory, options.headerTimeout);
}

// The URL the server is reached at, with an IPv6 address in brackets.
std::string url(const Options& options, int port) {
  std::string host = options.listen.find(':') == std::string::npos ? options.listen : "[" + options.listen + "]";
  return (options.cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
}

// Returns to the system the memory a reading of the locations file took
// and gave back: the parsed records of a large list take many times the
// file's size, which would otherwise stay the process's for good.
void giveBackMemory() { malloc_trim(0); }

// "1 location", "3 locations".
std::string locationCount(size_t count) { return std::to_string(count) + (count == 1 ? " location" : " locations"); }

// Reads the locations file again, on a thread of its own, each time it is
// asked to: a slow file (a large one, or one on a stalled disk) keeps
// neither the requests nor a stop waiting. Asked again while it reads, it
// reads once more afterwards. A file that can't be used leaves the list in
// service as it was.
class Reloader {
 public:
  Reloader(std::string path, std::shared_ptr<Directory> directory)
      : state_(std::make_shared<State>(std::move(path), std::move(directory))) {
    // Detached: a stop never waits for a reading, which holds what it needs.
    std::thread([state = state_] { state->run(); }).detach();
  }

  void request() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->asked = true;
    state_->changed.notify_one();
  }

 private:
  struct State {
    State(std::string path, std::shared_ptr<Directory> directory) : path(std::move(path)), directory(std::move(directory)) {}

    void run() {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return asked; });
          asked = false;
        }
        Locations locations = loadLocations(path);
        if (!locations.error.empty()) {
          tell(locations.error + "; still serving the " + locationCount(directory->current()->count) + " read before");
          continue;
        }
        directory->replace(locations.servers);
        size_t count = locations.servers.size();
        locations = {};
        giveBackMemory();
        tell(path + ": now serving " + locationCount(count));
      }
    }

    const std::string path;
    const std::shared_ptr<Directory> directory;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
  };

  std::shared_ptr<State> state_;
};

// Serves until SIGINT or SIGTERM and has the locations file read again on
// SIGHUP. A helper thread waits for the signals with sigwait, so no thread
// is ever interrupted by them; they must be blocked before any thread
// starts. Returns false when serving failed.
bool serveUntilStopped(Server& server, const sigset_t& signals, Reloader& reloader) {
  std::thread waiter([&] {
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) reloader.request();
    server.stop();
  });
  bool served = server.serve();
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter when serving failed
  waiter.join();
  return served;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string fault = parseOptions(argc, argv, options);
  if (options.help) {
    std::fputs(usageText, stdout);
    return 0;
  }
  if (!fault.empty()) {
    tell(fault);
    std::fputs(usageText, stderr);
    return 2;
  }

  Locations locations = loadLocations(options.locations);
  if (!locations.error.empty()) {
    tell(locations.error);
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a caller gone mid-reply must not end the server

  auto directory = std::make_shared<Directory>(locations.servers);
  locations = {};
  giveBackMemory();
  std::unique_ptr<Server> server = makeServer(options, *directory);
  if (!server) return 1;

  int port = server->bindTo(options.listen, options.port);
  if (port < 0) {
    tell("can't listen on " + options.listen + ":" + std::to_string(options.port) +
         ": the address is in use or not one of this machine's");
    return 1;
  }
  // Callers can connect from here on: the socket already listens.
  std::printf("fenro-backend: listening on %s\n", url(options, port).c_str());
  std::fflush(stdout);

  Reloader reloader(options.locations, directory);
  if (!serveUntilStopped(*server, signals, reloader)) {
    tell("serving on " + url(options, port) + " failed");
    return 1;
  }
  return 0;
}
