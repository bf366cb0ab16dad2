#pragma once
// The command line of fenro-backend.

#include <chrono>
#include <string>

#include "limits.h"

// Where and how the backend serves, as the command line chose.
struct Options {
  std::string listen = "127.0.0.2";  // address to listen on
  int port = 8787;                   // 0 picks a free port; the ready line tells which
  std::string locations;             // the locations file, required
  std::string cert;                  // PEM certificate (chain) for HTTPS; set together with key
  std::string key;                   // PEM private key of cert
  std::chrono::milliseconds headerTimeout = limits::headerTime;  // for a request's whole header
  bool help = false;                 // --help: print the usage and end
};

// The usage text printed by --help and after a command-line error.
extern const char usageText[];

// Reads the options from the command line into options; returns "" or what is wrong with it.
std::string parseOptions(int argc, char** argv, Options& options);
