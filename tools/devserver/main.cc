// devserver: a development Transfer + HeartBeater server. It prints every
// batch it receives, answers the heartbeat calls from a JSON file and can
// register itself in ZooKeeper so that an agent finds it through its name
// service. See tools/devserver/README.md.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "answers.h"
#include "live_page.h"
#include "name_node.pb.h"
#include "options.h"
#include "plugin_http.h"
#include "registrar.h"
#include "series_store.h"
#include "services.h"

namespace devserver {
namespace {

// Written to a temporary name and renamed, so that a script polling for the
// file never reads it half written.
bool WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int Run(const Options& opts) {
  // Signals are taken by sigwait below; blocked before any thread starts so
  // that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  AnswerFile answers(opts.config, stderr);
  if (auto r = answers.Load(); !r) {
    std::fprintf(stderr, "devserver: %s\n", r.error().c_str());
    return 1;
  }

  Printer printer(stdout);
  SeriesStore store;
  DevTransfer transfer(printer, store);
  LivePage page(store);
  auto page_listen = SplitHostPort(opts.page_listen);  // checked by ParseOptions
  if (auto r = page.Start(page_listen->first, page_listen->second); !r) {
    std::fprintf(stderr, "devserver: cannot serve the live page on %s: %s\n",
                 opts.page_listen.c_str(), r.error().c_str());
    return 1;
  }

  // The plugin folder is served before the heartbeat answers can name it.
  std::optional<PluginHttpServer> plugin_http;
  PluginFiller fill_plugins;
  std::mutex warned_mu;  // guards warned
  std::set<std::string> warned;
  if (!opts.plugin_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(opts.plugin_dir, ec)) {
      std::fprintf(stderr, "devserver: --plugin-dir %s is not a directory\n",
                   opts.plugin_dir.c_str());
      return 1;
    }
    auto plugin_listen = SplitHostPort(opts.plugin_listen);  // checked by ParseOptions
    plugin_http.emplace(opts.plugin_dir, printer);
    if (auto r = plugin_http->Start(plugin_listen->first, plugin_listen->second); !r) {
      std::fprintf(stderr, "devserver: cannot serve plugins on %s: %s\n",
                   opts.plugin_listen.c_str(), r.error().c_str());
      return 1;
    }
    // A script that cannot be read is reported once, not on every sync.
    fill_plugins = [&](telvar3::MonitorItemsResponse& resp) {
      for (const std::string& w : FillPlugins(resp, opts.plugin_dir, plugin_http->BaseUrl())) {
        std::lock_guard lock(warned_mu);
        if (warned.insert(w).second) {
          std::fprintf(stderr, "devserver: %s\n", w.c_str());
          std::fflush(stderr);
        }
      }
    };
  }
  DevHeartBeater heartbeat(answers, printer, store, fill_plugins);

  auto listen = SplitHostPort(opts.listen);  // checked by ParseOptions
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(opts.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&transfer);
  builder.RegisterService(&heartbeat);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "devserver: cannot listen on %s\n", opts.listen.c_str());
    return 1;
  }
  const std::string host = opts.advertise.empty() ? listen->first : opts.advertise;
  // The one line a script parses for the port: "devserver listening on 127.0.0.1:41234".
  const std::string bound = listen->first.find(':') != std::string::npos
                                ? "[" + listen->first + "]:" + std::to_string(port)
                                : listen->first + ":" + std::to_string(port);
  std::printf("devserver listening on %s\n", bound.c_str());
  if (plugin_http) {
    std::printf("devserver serving plugins from %s at %s\n", opts.plugin_dir.c_str(),
                plugin_http->BaseUrl().c_str());
  }
  std::printf("live page: %s\n", page.Url().c_str());
  if (!opts.config.empty()) {
    std::printf("devserver answers from %s: %s\n", opts.config.c_str(),
                Summary(*answers.Get()).c_str());
  }
  std::fflush(stdout);

  auto shutdown = [&] {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
  };

  std::optional<ZkRegistrar> registrar;
  if (!opts.zk.empty()) {
    std::set<std::string> paths;  // one path may serve as two namespaces
    for (const auto* list : {&opts.transfer_ns, &opts.heartbeat_ns, &opts.gray_ns}) {
      paths.insert(list->begin(), list->end());
    }
    telvar3::ns::NameNodeContent record;
    record.set_ip(host);
    record.set_port(static_cast<uint32_t>(port));
    registrar.emplace(opts.zk, std::vector<std::string>(paths.begin(), paths.end()),
                      host + ":" + std::to_string(port), record.SerializeAsString(), stderr);
    if (auto r = registrar->Start(std::chrono::seconds(10)); !r) {
      std::fprintf(stderr, "devserver: %s\n", r.error().c_str());
      shutdown();
      return 1;
    }
    for (const auto& path : registrar->NodePaths())
      std::printf("devserver registered %s\n", path.c_str());
    std::fflush(stdout);
  }

  // Only after registration: a script that waits for the port file may then
  // start an agent that looks the server up at once.
  if (!opts.port_file.empty() && !WritePortFile(opts.port_file, port)) {
    std::fprintf(stderr, "devserver: cannot write %s\n", opts.port_file.c_str());
    if (registrar) registrar->Stop();
    shutdown();
    return 1;
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::printf("devserver stopping on signal %d\n", sig);
  std::fflush(stdout);
  if (registrar) registrar->Stop();
  shutdown();
  return 0;
}

}  // namespace
}  // namespace devserver

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = devserver::ParseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "devserver: %s (see --help)\n", opts.error().c_str());
    return 2;
  }
  if (opts->help) {
    std::printf("%.*s", static_cast<int>(devserver::Usage().size()), devserver::Usage().data());
    return 0;
  }
  return devserver::Run(*opts);
}
