// fenro-backend: the location directory and exit-address service the control page talks to.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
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
std::unique_ptr<Server> makeServer(const Options& options) {
  TlsContext tls(nullptr, &SSL_CTX_free);
  if (options.cert.empty()) return std::make_unique<Server>(std::move(tls));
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
  return std::make_unique<Server>(std::move(tls));
}

// The URL the server is reached at, with an IPv6 address in brackets.
std::string url(const Options& options, int port) {
  std::string host = options.listen.find(':') == std::string::npos ? options.listen : "[" + options.listen + "]";
  return (options.cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
}

// "1 location", "3 locations".
std::string locationCount(size_t count) { return std::to_string(count) + (count == 1 ? " location" : " locations"); }

// Reads the locations file again and serves its list from now on. A file
// that can't be used leaves the list in service as it was.
void reload(const std::string& path, Directory& directory) {
  Locations locations = loadLocations(path);
  if (!locations.error.empty()) {
    tell(locations.error + "; still serving the " + locationCount(directory.current()->count) + " read before");
    return;
  }
  directory.replace(locations.servers);
  tell(path + ": now serving " + locationCount(locations.servers.size()));
}

// Serves until SIGINT or SIGTERM and reads the locations file again on
// SIGHUP. A helper thread waits for the signals with sigwait, so no request
// thread is ever interrupted by them; they must be blocked before any thread
// starts. Returns false when serving failed.
bool serveUntilStopped(Server& server, const sigset_t& signals, const std::function<void()>& reread) {
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGHUP && !served) reread();
    // A stop before the server runs would be lost, so it waits for that first.
    while (!served && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!served) server.stop();
  });
  bool ok = server.serve();
  served = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if no signal came
  waiter.join();
  return ok;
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

  Directory directory(locations.servers);  // outlives the server, whose routes read it
  std::unique_ptr<Server> server = makeServer(options);
  if (!server) return 1;
  addRoutes(*server, directory);

  int port = server->bindTo(options.listen, options.port);
  if (port < 0) {
    tell("can't listen on " + options.listen + ":" + std::to_string(options.port) +
         ": the address is in use or not one of this machine's");
    return 1;
  }
  // Callers can connect from here on: the socket already listens.
  std::printf("fenro-backend: listening on %s\n", url(options, port).c_str());
  std::fflush(stdout);

  if (!serveUntilStopped(*server, signals, [&] { reload(options.locations, directory); })) {
    tell("serving on " + url(options, port) + " failed");
    return 1;
  }
  return 0;
}
