// fenro-backend: the location directory and exit-address service the control page talks to.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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
void complain(const std::string& message) { std::fprintf(stderr, "fenro-backend: %s\n", message.c_str()); }

// A plain HTTP server, or an HTTPS one when a certificate is given; null after a complaint.
std::unique_ptr<Server> makeServer(const Options& options) {
  TlsContext tls(nullptr, &SSL_CTX_free);
  if (options.cert.empty()) return std::make_unique<Server>(std::move(tls));
  tls.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls) {
    complain("can't set up HTTPS");
    return nullptr;
  }
  std::string fault = loadCertificate(*tls, options.cert, options.key);
  if (!fault.empty()) {
    complain(fault);
    return nullptr;
  }
  return std::make_unique<Server>(std::move(tls));
}

// The URL the server is reached at, with an IPv6 address in brackets.
std::string url(const Options& options, int port) {
  std::string host = options.listen.find(':') == std::string::npos ? options.listen : "[" + options.listen + "]";
  return (options.cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
}

// Serves until SIGINT or SIGTERM, which a helper thread waits for with
// sigwait so no request thread is ever interrupted by them. They must be
// blocked before any thread starts. Returns false when serving failed.
bool serveUntilStopped(httplib::Server& server, const sigset_t& stopSignals) {
  std::atomic<bool> served{false};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // A stop before the server runs is lost, so repeat it until serving ends.
    while (!served) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool ok = server.listen_after_bind();
  served = true;
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the stopper if no signal came
  stopper.join();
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
    complain(fault);
    std::fputs(usageText, stderr);
    return 2;
  }

  Locations locations = loadLocations(options.locations);
  if (!locations.error.empty()) {
    complain(locations.error);
    return 1;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a caller gone mid-reply must not end the server

  std::unique_ptr<Server> server = makeServer(options);
  if (!server) return 1;
  addRoutes(*server, serversReply(locations.servers));

  int port = server->bindTo(options.listen, options.port);
  if (port < 0) {
    complain("can't listen on " + options.listen + ":" + std::to_string(options.port) +
             ": the address is in use or not one of this machine's");
    return 1;
  }
  // Callers can connect from here on: the socket already listens.
  std::printf("fenro-backend: listening on %s\n", url(options, port).c_str());
  std::fflush(stdout);

  if (!serveUntilStopped(*server, stopSignals)) {
    complain("serving on " + url(options, port) + " failed");
    return 1;
  }
  return 0;
}
