/*
 * Reads the command line into an Options value or returns a message for the first problem found.
 * ParseOptions walks the arguments once, checking namespace paths as they come, and compares
 * options with each other only after the loop, since they may be given in any order. Addresses
 * stay as text in Options; SplitHostPort checks them here, and main splits them again without
 * testing the result, so each address main uses has to be checked in ParseOptions first.
 */
#include "options.h"

#include <charconv>
#include <utility>

namespace devserver {

// A new option has to be added both here and to the comparisons in ParseOptions, since neither is
// derived from the other.
std::string_view Usage() {
  return R"(usage: devserver [options]
A development Transfer + HeartBeater server: prints every batch it receives and
answers the heartbeat calls from a JSON file.

  --listen HOST:PORT     address to serve on (default 127.0.0.1:0, a free port)
  --advertise HOST       address to register in ZooKeeper (default: the listen host)
  --zk SERVERS           ZooKeeper connect string, e.g. 127.0.0.1:2181
  --transfer-ns PATH     register as a transfer instance under PATH (repeatable)
  --heartbeat-ns PATH    register as a heartbeat instance under PATH (repeatable)
  --gray-ns PATH         register as a gray transfer instance under PATH (repeatable)
  --config FILE          heartbeat answers (plugins, processes, ports, keyword_rules);
                         re-read when it changes
  --port-file FILE       write the chosen port to FILE once listening
  --plugin-dir DIR       serve the plugin scripts in DIR over HTTP and announce their MD5 sums
                         and download address where the answers leave them out
  --plugin-listen HOST:PORT
                         loopback address of the plugin HTTP server (default 127.0.0.1:0)
  --page-listen HOST:PORT
                         loopback address of the live page (default 127.0.0.1:0): the latest
                         value and a chart of every series received, and the heartbeat calls
  -h, --help             this text
)";
}

std::expected<std::pair<std::string, int>, std::string> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    // For "[::1]:80" the "]:" is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6.
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::unexpected("expected [HOST]:PORT");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon separates the port, so an IPv6 address without brackets also splits: "::1:80"
    // gives "::1" and 80.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("expected HOST:PORT");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" yields 80 and only the end
  // test refuses it. An empty or overflowing port sets ec, and "-1" parses, which is why the lower
  // bound is tested.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return std::unexpected("expected HOST:PORT with a port from 0 to 65535");
  }
  return std::pair{std::string(host), value};
}

namespace {

// A namespace path as ZooKeeper takes it: absolute, no trailing slash.
std::expected<std::string, std::string> CheckNamespace(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now: "/ns/transfer/" arrives as "/ns/transfer", and "///" has
  // shrunk to "/", which is refused as the root.
  if (!path.starts_with('/') || path == "/" || path.find("//") != std::string::npos) {
    return std::unexpected(
        "namespace path must be an absolute node path like /ns/transfer, got \"" + path + "\"");
  }
  return path;
}

}  // namespace

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      opts.help = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "--config=a=b" gives the value "a=b". has_value tells
    // "--config=", an empty value, from "--config", which takes the next argument.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    auto take = [&]() -> std::expected<std::string, std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
      // Moves i past the value so that the loop does not read it as an option. The next argument
      // is taken whatever it looks like, even with leading dashes.
      return args[++i];
    };
    std::string* single = nullptr;
    std::vector<std::string>* list = nullptr;
    if (arg == "--listen") single = &opts.listen;
    if (arg == "--advertise") single = &opts.advertise;
    if (arg == "--zk") single = &opts.zk;
    if (arg == "--config") single = &opts.config;
    if (arg == "--port-file") single = &opts.port_file;
    if (arg == "--plugin-dir") single = &opts.plugin_dir;
    if (arg == "--plugin-listen") single = &opts.plugin_listen;
    if (arg == "--page-listen") single = &opts.page_listen;
    if (arg == "--transfer-ns") list = &opts.transfer_ns;
    if (arg == "--heartbeat-ns") list = &opts.heartbeat_ns;
    if (arg == "--gray-ns") list = &opts.gray_ns;
    if (single == nullptr && list == nullptr) return std::unexpected("unknown option " + arg);
    auto v = take();
    if (!v) return std::unexpected(v.error());
    // A repeated single option keeps its last value, while the namespace options collect every
    // path given.
    if (single != nullptr) {
      *single = *v;
    } else {
      auto path = CheckNamespace(*v);
      if (!path) return std::unexpected(arg + ": " + path.error());
      list->push_back(*path);
    }
  }
  // Help skips the checks below, so "--help --zk x" still shows the usage text; an unknown option
  // beside it has already failed in the loop.
  if (opts.help) return opts;

  auto listen = SplitHostPort(opts.listen);
  if (!listen) return std::unexpected("--listen " + opts.listen + ": " + listen.error());
  // The scripts and the page are served to this machine only.
  for (const auto& [name, value] :
       {std::pair<std::string, const std::string*>{"--plugin-listen", &opts.plugin_listen},
        {"--page-listen", &opts.page_listen}}) {
    auto address = SplitHostPort(*value);
    if (!address) return std::unexpected(name + " " + *value + ": " + address.error());
    // The host is compared as text without a name lookup, so "localhost" is refused. The defaults
    // pass through the same test.
    if (!address->first.starts_with("127.") && address->first != "::1") {
      return std::unexpected(name + " " + *value +
                             ": expected a loopback address (127.x.x.x or ::1)");
    }
  }
  const bool any_ns =
      !opts.transfer_ns.empty() || !opts.heartbeat_ns.empty() || !opts.gray_ns.empty();
  if (opts.zk.empty() && any_ns) return std::unexpected("the namespace options need --zk");
  if (!opts.zk.empty() && !any_ns) {
    return std::unexpected("--zk needs at least one of --transfer-ns, --heartbeat-ns, --gray-ns");
  }
  // A wildcard listen address says nothing about where clients should dial.
  const std::string& host = listen->first;
  if (!opts.zk.empty() && opts.advertise.empty() &&
      (host == "0.0.0.0" || host == "::" || host == "*")) {
    return std::unexpected("listening on " + host +
                           ": give --advertise with the address to register");
  }
  return opts;
}

}  // namespace devserver
