#pragma once
// One caller's connection, plain or TLS, read and written without ever
// blocking: a call that can't go on says what it waits for.

#include <sys/socket.h>

#include <string>

#include <openssl/ssl.h>

#include "output.h"

// A connection that owns its socket, a non-blocking one.
class Connection {
 public:
  // What a call that moved nothing waits for before it can go on.
  enum class Wait {
    readable,  // the socket to have input
    writable,  // the socket to take output
    never,     // nothing: the caller closed or the connection failed
  };

  Connection(int sock, const sockaddr_storage& caller);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes it, unless already closed

  // Says goodbye over TLS when it can and closes the socket, at once, so its
  // descriptor is free for the next caller.
  void close();

  // Sets up TLS with context; the handshake then runs in handshake().
  bool startTls(SSL_CTX& context);
  bool isTls() const { return tls_ != nullptr; }

  // Takes the TLS handshake as far as it goes; true once it is complete,
  // else wait says why not.
  bool handshake(Wait& wait);

  // Reads into data, or writes from it; returns the bytes moved, or -1 with
  // what the call waits for.
  ssize_t read(char* data, size_t size, Wait& wait);
  ssize_t write(const char* data, size_t size, Wait& wait);

  // Writes what output holds from its start, gathered in one call on a
  // plain socket, as much of its first piece as goes over TLS; returns the
  // bytes moved, or -1 with what the call waits for.
  ssize_t write(const Output& output, Wait& wait);

  // Whether TLS holds input already taken from the socket, which the socket
  // no longer reports as readable.
  bool hasBuffered() const { return tls_ && SSL_has_pending(tls_); }

  // Whether the caller has sent bytes not yet read, going by the socket.
  bool hasInput() const;

  // Ends the sending side (over TLS after its goodbye), so the caller sees
  // the end of the reply while what it still sends can be read and dropped.
  void finishSending();

  // Reads and drops what the caller sends; false once it closed or failed.
  bool drain();

  // The caller's numeric address, as getnameinfo gives it.
  const std::string& callerAddress();

  int socket() const { return sock_; }

 private:
  ssize_t result(ssize_t done, Wait plainWait, Wait& wait);

  int sock_;
  SSL* tls_ = nullptr;
  bool failed_ = false;
  sockaddr_storage caller_;
  std::string callerAddress_;  // once asked for
};
