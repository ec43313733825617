// Command line of the development server.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct Options {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 lets the system choose
  std::string advertise;               // address registered in ZooKeeper; default: listen host
  std::string zk;                      // ZooKeeper connect string; empty: no registration
  std::vector<std::string> transfer_ns;
  std::vector<std::string> heartbeat_ns;
  std::vector<std::string> gray_ns;
  std::string config;      // JSON file with the heartbeat answers; empty: empty answers
  std::string port_file;   // written with the chosen port once listening
  std::string plugin_dir;  // plugin scripts served over HTTP; empty: none
  std::string plugin_listen = "127.0.0.1:0";  // loopback address of the plugin HTTP server
  std::string page_listen = "127.0.0.1:0";    // loopback address of the live page
  bool help = false;
};

// The text printed by --help and after a bad command line.
std::string_view Usage();

// Parses argv[1..]. Values may follow as the next argument or after "=".
// The namespace options may be repeated.
[[nodiscard]] std::expected<Options, std::string> ParseOptions(
    const std::vector<std::string>& args);

// Splits "host:port" or "[v6]:port". The host comes back without brackets.
[[nodiscard]] std::expected<std::pair<std::string, int>, std::string> SplitHostPort(
    std::string_view address);

}  // namespace devserver
