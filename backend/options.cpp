/*
 * Turns the command line into Options and holds the usage text. parseOptions takes the arguments
 * as name and value pairs, storing text through a pointer to the matching member and passing
 * numbers to parseNumber, and the first bad one ends it with a message. Rules about required or
 * paired options wait until the last argument, so options may come in any order.
 */
#include "options.h"

#include <charconv>
#include <string_view>

const char usageText[] =
    "usage: fenro-backend --locations FILE [--listen ADDRESS] [--port PORT] [--cert FILE --key FILE]\n"
    "                     [--header-timeout SECONDS]\n"
    "\n"
    "Serves the location directory (GET /api/servers) and the exit-address\n"
    "lookup (GET /ip?format=json) to the Fenro VPN control page.\n"
    "\n"
    "  --locations FILE  JSON array of location records, read at start and on SIGHUP\n"
    "  --listen ADDRESS  address to listen on (default 127.0.0.2)\n"
    "  --port PORT       port to listen on (default 8787; 0 picks a free one)\n"
    "  --cert FILE       PEM certificate (chain) to serve HTTPS with; needs --key\n"
    "  --key FILE        PEM private key of the certificate; needs --cert\n"
    "  --header-timeout SECONDS\n"
    "                    time a request's whole header may take to arrive (default 10)\n"
    "  --help            print this text\n"
    "\n"
    "Once it listens it prints \"fenro-backend: listening on URL\". SIGHUP\n"
    "reads the locations file again. SIGINT or SIGTERM stops it once the\n"
    "requests in hand are answered.\n";

namespace {

// Reads a whole number in least..most, or returns false.
bool parseNumber(std::string_view text, int least, int most, int& number) {
  int value = -1;
  // from_chars stops at the first character that doesn't fit, so "80x" parses as 80 but leaves end
  // short of the text's end and is refused. On failure number keeps its earlier value.
  auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (fault != std::errc() || end != text.data() + text.size() || value < least || value > most) return false;
  number = value;
  return true;
}

}  // namespace

std::string parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    // Returns at once, skipping the check for --locations; a fault in an earlier argument is still
    // reported instead.
    if (name == "--help") {
      options.help = true;
      return "";
    }
    std::string* text = name == "--listen"      ? &options.listen
                        : name == "--locations" ? &options.locations
                        : name == "--cert"      ? &options.cert
                        : name == "--key"       ? &options.key
                                                : nullptr;
    if (!text && name != "--port" && name != "--header-timeout") return "unknown option " + std::string(name);
    if (i + 1 == argc) return std::string(name) + " needs a value";
    // The next argument is the value whatever it looks like: "--cert --key" names a file called
    // "--key".
    std::string_view value = argv[++i];
    int seconds = 0;
    if (text) {
      *text = value;
    } else if (name == "--port") {
      if (!parseNumber(value, 0, 65535, options.port))
        return "--port needs a number from 0 to 65535, not \"" + std::string(value) + "\"";
    } else if (parseNumber(value, 1, 3600, seconds)) {
      options.headerTimeout = std::chrono::seconds(seconds);
    } else {
      return "--header-timeout needs a number of seconds from 1 to 3600, not \"" + std::string(value) + "\"";
    }
  }
  if (options.locations.empty()) return "--locations FILE is required";
  if (options.listen.empty()) return "--listen needs an address";
  // The two differ only when exactly one is empty; an empty value counts as not given.
  if (options.cert.empty() != options.key.empty()) return "--cert and --key go together: give both or neither";
  return "";
}
