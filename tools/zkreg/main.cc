// zkreg: registers and unregisters service instances in the name service, for
// the demo and for operators checking a setup.
//
//   zkreg -zk 127.0.0.1:2181 register   -ns /telvar3/transfer -ip 10.0.0.1 -port 8433
//   zkreg -zk 127.0.0.1:2181 register   -ns /telvar3/transfer -ip 10.0.0.1 -port 8433 -ephemeral
//   zkreg -zk 127.0.0.1:2181 unregister -ns /telvar3/transfer -ip 10.0.0.1 -port 8433
//   zkreg -zk 127.0.0.1:2181 list       -ns /telvar3/transfer
//
// An instance is one child of the namespace node whose data is a
// NameNodeContent record; the child is named "<ip>:<port>" unless -name says
// otherwise. -ephemeral keeps the registration only while zkreg runs (until
// SIGINT or SIGTERM), as a service that registers itself would.
#include <signal.h>
#include <stdlib.h>
#include <zookeeper/zookeeper.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/log.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"

namespace {

constexpr std::string_view kUsage =
    "usage: zkreg -zk SERVERS register   -ns PATH -ip IP -port PORT [-name CHILD] [-ephemeral]\n"
    "       zkreg -zk SERVERS unregister -ns PATH (-name CHILD | -ip IP -port PORT)\n"
    "       zkreg -zk SERVERS list       -ns PATH\n"
    "options: -logdir DIR keeps the client's log there (default: a temp dir, removed)\n";

int Usage(std::string_view problem) {
  if (!problem.empty()) std::fprintf(stderr, "zkreg: %.*s\n", int(problem.size()), problem.data());
  std::fputs(kUsage.data(), stderr);
  return 2;
}

const sigset_t& StopSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
  }();
  return set;
}

int Fail(std::string_view what, const std::string& err) {
  std::fprintf(stderr, "zkreg: %.*s: %s\n", int(what.size()), what.data(), err.c_str());
  return 1;
}

std::string ChildPath(const std::string& ns, const std::string& child) {
  return ns.ends_with('/') ? ns + child : ns + "/" + child;
}

struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  bool ephemeral = false;
};

// Options take "-key value" or "-key=value"; "--key" works too.
bool Parse(int argc, char** argv, Args& args, std::string& problem) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with('-')) {
      if (!args.command.empty()) {
        problem = "unexpected argument " + std::string(arg);
        return false;
      }
      args.command = arg;
      continue;
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    if (arg == "ephemeral") {
      args.ephemeral = true;
      continue;
    }
    std::string key(arg.substr(0, arg.find('=')));
    if (key != "zk" && key != "ns" && key != "ip" && key != "port" && key != "name" &&
        key != "logdir") {
      problem = "unknown option -" + key;
      return false;
    }
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      args.values[key] = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      args.values[key] = argv[++i];
    } else {
      problem = "option -" + key + " needs a value";
      return false;
    }
  }
  return true;
}

int Run(const Args& args) {
  auto get = [&](const std::string& key) {
    auto it = args.values.find(key);
    return it != args.values.end() ? it->second : std::string();
  };
  const std::string zk = get("zk"), ns = get("ns"), ip = get("ip"), name = get("name");
  if (zk.empty()) return Usage("-zk is required");
  if (ns.empty() || ns[0] != '/') return Usage("-ns must be an absolute node path");
  uint32_t port = 0;
  if (std::string p = get("port"); !p.empty()) {
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) {
      return Usage("-port must be a number from 1 to 65535");
    }
  }

  discovery::ZkConnPool pool;
  auto conn = pool.GetZkInstance(zk);
  if (!conn) return Fail("connect", conn.error().text);

  if (args.command == "list") {
    auto children = (*conn)->ListChildren(ns);
    if (!children) return Fail("list " + ns, children.error().text);
    for (const std::string& child : *children) {
      const std::string node = ChildPath(ns, child);
      auto data = (*conn)->GetNode(node);
      if (!data) {
        std::printf("%s\t(unreadable: %s)\n", node.c_str(), data.error().text.c_str());
        continue;
      }
      auto record = discovery::ParseNameNodeContent(*data);
      if (!record) {
        std::printf("%s\t(skipped by agents: %s)\n", node.c_str(), record.error().text.c_str());
        continue;
      }
      std::printf("%s\t%s:%u\n", node.c_str(), record->ip().c_str(), record->port());
    }
    return 0;
  }

  if (args.command == "register") {
    if (ip.empty() || port == 0) return Usage("register needs -ip and -port");
    discovery::NameNodeContent record;
    record.set_ip(ip);
    record.set_port(port);
    const std::string node = ChildPath(ns, name.empty() ? ip + ":" + std::to_string(port) : name);
    if (auto made = (*conn)->CreateAll(ns); !made) return Fail("create " + ns, made.error().text);
    const std::string data = record.SerializeAsString();
    auto created = (*conn)->Create(node, data, args.ephemeral ? ZOO_EPHEMERAL : 0);
    if (!created && created.error().code == core::Error::Code::kExists && !args.ephemeral) {
      created = (*conn)->Set(node, data);  // re-registering updates the record
    }
    if (!created) return Fail("register " + node, created.error().text);
    std::printf("registered %s -> %s:%u\n", node.c_str(), ip.c_str(), port);
    std::fflush(stdout);
    if (args.ephemeral) {
      // Hold the session (and so the node) until asked to stop; main blocked
      // the signals before any thread started.
      int sig = 0;
      sigwait(&StopSignals(), &sig);
      (void)(*conn)->Delete(node);
      std::printf("unregistered %s\n", node.c_str());
    }
    return 0;
  }

  if (args.command == "unregister") {
    if (name.empty() && (ip.empty() || port == 0)) {
      return Usage("unregister needs -name or -ip and -port");
    }
    const std::string node = ChildPath(ns, name.empty() ? ip + ":" + std::to_string(port) : name);
    if (auto gone = (*conn)->Delete(node); !gone)
      return Fail("unregister " + node, gone.error().text);
    std::printf("unregistered %s\n", node.c_str());
    return 0;
  }
  return Usage(args.command.empty() ? "no command" : "unknown command " + args.command);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string problem;
  if (!Parse(argc, argv, args, problem)) return Usage(problem);
  if (args.command.empty()) return Usage("no command");
  if (args.command == "help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (args.ephemeral) pthread_sigmask(SIG_BLOCK, &StopSignals(), nullptr);

  // The client layer logs through the agent log; keep it out of the working
  // directory unless asked for.
  namespace fs = std::filesystem;
  std::string logdir = args.values.count("logdir") ? args.values["logdir"] : "";
  std::string tmp;
  if (logdir.empty()) {
    std::error_code ec;
    tmp = (fs::temp_directory_path(ec) / "zkreg-XXXXXX").string();
    if (::mkdtemp(tmp.data()) == nullptr) tmp = "";
    logdir = tmp;
  }
  if (auto opened = core::InitLogger(logdir, "zkreg_", ".log", 0, "INFO"); !opened) {
    std::printf("Init Logger fail: %s\n", opened.error().c_str());
    return 255;
  }
  int rc = Run(args);
  core::FlushLog(1000);
  if (!tmp.empty()) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  return rc;
}
