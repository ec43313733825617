#include "api/api_server.h"

#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "api/profiling.h"
#include "api/version.h"
#include "core/config.h"
#include "core/console.h"
#include "core/json.h"
#include "core/local_ip.h"
#include "core/log.h"
#include "core/version.h"
#include "sample/define.h"
#include "sample/metric_value.h"

namespace api {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

std::string JsonText(std::string_view s) {
  std::string out;
  core::AppendJsonString(out, s);
  return out;
}

HttpResponse ResultJson(int status, const upload::ResultTable& table) {
  std::string out;
  core::JsonWriter w(out);
  w.Map(table, [](core::JsonWriter& w, const upload::ResultValue& v) {
    std::visit([&w](const auto& x) { w.Value(x); }, v);
  });
  return HttpResponse::Json(status, std::move(out));
}

// A refused body goes to the log as an error; a client must not be able to write megabytes
// into it per request.
std::string LogBody(std::string_view body) {
  constexpr size_t kMax = 4096;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...(" + std::to_string(body.size()) + " bytes)";
}

// "a=b" and "a=b,c" pass; "=b", "a=", "ab" and anything holding ':' do not.
bool TagsValid(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  const size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

}  // namespace

ApiServer::ApiServer(ApiDeps deps, ApiOptions options)
    : deps_(std::move(deps)),
      options_(options),
      metric_pattern_("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$"),
      body_budget_(std::make_shared<BodyBudget>(options_.body_limit)) {
  if (!deps_.reopen_log) deps_.reopen_log = ReopenAgentLog;
}

ApiServer::~ApiServer() { Stop(); }

Router ApiServer::BuildRouter() {
  Router r;
  AddProfilingRoutes(r, deps_.clock != nullptr ? *deps_.clock : own_clock_, stop_.get_token());

  r.Handle("GET", "/api", [this](const HttpRequest&) { return Index(); });
  // Edits and reloads of the configuration are served on 127.0.0.1 only.
  const RouteOptions local{.local_only = true};
  r.Handle(
      "GET", "/debug/transfer", [this](const HttpRequest& q) { return SetTransferNs(q); }, local);
  r.Handle(
      "GET", "/debug/zk", [this](const HttpRequest& q) { return SetZk(q); }, local);
  r.Handle("GET", "/api/config", [this](const HttpRequest&) { return Config(); });
  r.Handle("GET", "/api/collect", [](const HttpRequest&) {
    return HttpResponse::Json(200, sample::define::MetricOverviewJson());
  });
  r.Handle("GET", "/api/version", [this](const HttpRequest&) { return Version(); });
  r.Handle("GET", "/api/stats", [this](const HttpRequest&) {
    return HttpResponse::Json(200, deps_.stats.SetStatsRuntime());
  });
  // Reading the file and reopening the log may wait on the disk.
  r.Handle("GET", "/api/reload", [this](const HttpRequest&) { return Reload(); },
           {.local_only = true, .blocking = true});
  r.Handle("GET", "/api/metrics", [this](const HttpRequest& q) { return Metrics(q); });
  // Probes for a supervisor on this host: the process answers, and it does its job.
  r.Handle(
      "GET", "/healthz", [](const HttpRequest&) { return HttpResponse::Text(200, "ok\n"); }, local);
  r.Handle(
      "GET", "/readyz",
      [this](const HttpRequest&) {
        if (!deps_.ready) return HttpResponse::Text(200, "ok\n");
        auto ready = deps_.ready();
        return ready ? HttpResponse::Text(200, "ok\n")
                     : HttpResponse::Text(503, "not ready: " + ready.error() + "\n");
      },
      local);
  r.Handle("GET", "/api/cache", [this](const HttpRequest& q) { return Cache(q); });
  // The sends wait on the transfer service.
  const RouteOptions sends{.blocking = true};
  r.Handle(
      "POST", "/api/update", [this](const HttpRequest& q) { return Update(q); }, sends);
  r.Handle(
      "POST", "/api/upload", [this](const HttpRequest& q) { return Upload(q); }, sends);
  return r;
}

std::expected<void, std::string> ApiServer::StartHttp() {
  const auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return {};
  HttpServerOptions opt;
  if (!options_.port && (cfg->http.listen_port < 0 || cfg->http.listen_port > 65535)) {
    const std::string err =
        "http.listen_port out of range: " + std::to_string(cfg->http.listen_port);
    core::Console("[ERROR][http][StartHttp]", err);
    return std::unexpected(err);
  }
  opt.port = options_.port ? *options_.port : static_cast<uint16_t>(cfg->http.listen_port);
  // An ip without an address would make the listener take every interface; only the
  // loopback one is opened then.
  if (core::HasAddress(cfg->ip)) opt.addresses.push_back(cfg->ip);
  opt.addresses.emplace_back(kLoopback);
  opt.trusted_addresses = {std::string(kLoopback)};
  opt.header_limit = options_.header_limit;
  opt.body_limit = options_.body_limit;
  opt.threads = options_.threads;
  opt.max_blocking = options_.max_blocking;
  opt.body_budget = body_budget_;
  opt.thread_name = "http-api";
  auto server = HttpServer::Start(BuildRouter(), std::move(opt));
  if (!server) {
    core::Console("[ERROR][http][StartHttp]", server.error());
    return std::unexpected(server.error());
  }
  server_ = std::move(*server);
  const std::string bound = std::to_string(server_->port());
  if (core::HasAddress(cfg->ip)) {
    core::Console("[INFO][http][StartHttp] http listening", cfg->ip + ":" + bound,
                  std::string(kLoopback) + ":" + bound);
  } else {
    core::Console("[INFO][http][StartHttp] http listening", std::string(kLoopback) + ":" + bound);
  }
  if (deps_.heartbeat != nullptr) StartBareMetal();
  return {};
}

// Binding is immediate and the listener serves on threads of its own, so it needs no task to
// be started from.
void ApiServer::StartBareMetal() {
  relay_ = std::make_unique<HeartbeatClientRelay>(*deps_.heartbeat);
  bare_metal_ =
      std::make_unique<BareMetalServer>(BareMetalDeps{.config = deps_.config,
                                                      .sender = deps_.sender,
                                                      .stats = deps_.stats,
                                                      .relay = *relay_,
                                                      .clock = deps_.clock},
                                        BareMetalOptions{.address = options_.bare_metal_address,
                                                         .port = server_->port(),
                                                         .header_limit = options_.header_limit,
                                                         .body_limit = options_.body_limit,
                                                         .body_budget = body_budget_});
  if (auto started = bare_metal_->StartHttp4BareMetal(); !started) {
    core::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s",
                 bare_metal_->ListenAddress(), started.error());
    bare_metal_.reset();
  }
}

uint16_t ApiServer::port() const { return server_ ? server_->port() : 0; }

uint16_t ApiServer::bare_metal_port() const { return bare_metal_ ? bare_metal_->port() : 0; }

void ApiServer::Stop() {
  stop_.request_stop();
  if (bare_metal_) bare_metal_->Stop();
  if (server_) server_->Stop();
}

HttpResponse ApiServer::Index() const {
  const std::map<std::string, std::string> index = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  std::string out;
  core::JsonWriter(out).Value(index);
  return HttpResponse::Json(200, std::move(out));
}

HttpResponse ApiServer::Version() const {
  const std::map<std::string, std::string> version = {
      {"status", "running"}, {"version", core::kVersion}, {"commitNo", std::string(CommitNo())}};
  std::string out;
  core::JsonWriter(out).Value(version);
  return HttpResponse::Json(200, std::move(out));
}

HttpResponse ApiServer::Config() const {
  return HttpResponse::Json(200, core::ConfigToJson(*deps_.config.Get()));
}

HttpResponse ApiServer::SetTransferNs(const HttpRequest& req) {
  std::string addr = req.QueryValue("addr");
  deps_.config.Update([&](core::GlobalConfig& c) { c.transfer.ns = addr; });
  return HttpResponse::Json(200, JsonText(addr));
}

HttpResponse ApiServer::SetZk(const HttpRequest& req) {
  std::string addr = req.QueryValue("addr");
  deps_.config.Update([&](core::GlobalConfig& c) { c.zk = addr; });
  return HttpResponse::Json(200, JsonText(addr));
}

HttpResponse ApiServer::Reload() {
  if (auto ok = deps_.reload ? deps_.reload() : ReloadConfig(deps_.config, deps_.reopen_log); !ok) {
    return HttpResponse::Text(500, ok.error());
  }
  return HttpResponse::Text(200, "ok");
}

HttpResponse ApiServer::Metrics(const HttpRequest& req) {
  metrics::ExpositionReply reply =
      deps_.exposition.Serve(metrics::AcceptsGzip(req.accept_encoding));
  HttpResponse r;
  r.status = reply.status;
  r.body = std::move(reply.body);
  r.content_type = std::string(reply.content_type);
  r.content_encoding = std::string(reply.content_encoding);
  return r;
}

HttpResponse ApiServer::Cache(const HttpRequest& req) const {
  const std::string type = req.QueryValue("type");
  if (type == "disk" && deps_.disk_cache) return HttpResponse::Json(200, deps_.disk_cache());
  if (type == "proc" && deps_.proc_cache) return HttpResponse::Json(200, deps_.proc_cache());
  return HttpResponse::Json(200, JsonText("No this Map"));
}

HttpResponse ApiServer::Update(const HttpRequest& req) {
  auto numeric = sample::ParseMetricValuesJson(req.body);
  if (!numeric) {
    if (!sample::IsStringValueError(numeric.error())) {
      core::ERROR("[http][Update] value type is not int64 or string", LogBody(req.body));
      return HttpResponse::Text(400, "value type is not float64 or string");
    }
    auto text = sample::ParseStringMetricValuesJson(req.body);
    if (!text) {
      core::ERROR("[http][Update] value type is not unique", LogBody(req.body));
      return HttpResponse::Text(400, "value type is not unique,valid is float64 or string");
    }
    for (const auto& s : *text) {
      if (s.metric.empty() || s.endpoint.empty()) {
        return HttpResponse::Text(400, "metric and endpoint is null");
      }
    }
    if (auto sent = deps_.sender.StringUpdate(*text); !sent) {
      return HttpResponse::Text(400, sent.error());
    }
    return HttpResponse::Text(200, "success");
  }
  for (const auto& s : *numeric) {
    if (s.metric.empty() || s.endpoint.empty()) {
      return HttpResponse::Text(400, "metric and endpoint is null");
    }
  }
  if (auto sent = deps_.sender.Update(*numeric, 0); !sent) {
    return HttpResponse::Text(400, sent.error());
  }
  if (!deps_.config.Get()->transfer.gray.empty()) {
    if (auto sent = deps_.sender.UpdateGray(*numeric); !sent) {
      return HttpResponse::Text(400, sent.error());
    }
  }
  return HttpResponse::Text(200, "success");
}

HttpResponse ApiServer::Upload(const HttpRequest& req) {
  upload::ResultTable result;
  auto refuse = [&](std::string message, int64_t code) {
    result["Message"] = std::move(message);
    result["RetCode"] = code;
    deps_.stats.third_part_failed_num.fetch_add(1, std::memory_order_relaxed);
    return ResultJson(400, result);
  };
  auto parsed = sample::ParseTransferRequestJson(req.body);
  if (!parsed) {
    core::ERRORF("[http][Upload] Invalid data Format: %v", parsed.error().text);
    return refuse("Invalid data Format", kRetInvalidFormat);
  }
  telvar3::TransferRequest& request = *parsed;
  result["Total"] = int64_t{request.metricvalues_size()};
  result["SessionId"] = request.sessionid();
  for (const auto& mv : request.metricvalues()) {
    if (mv.metric().empty() || mv.endpoint().empty()) {
      return refuse("metric or endpoint is null", kRetNoMetricOrEndpoint);
    }
    if (mv.endpoint().find_first_of("\n|") != std::string::npos) {
      return refuse("Endpoint contains invalid character, /n or |", kRetBadEndpoint);
    }
    if (!RE2::FullMatch(mv.metric(), metric_pattern_)) {
      return refuse("metric invalid", kRetBadMetric);
    }
    if (mv.timestamp() <= 0) {
      return refuse("timestamp invalid, less than or equal zero", kRetBadTimestamp);
    }
    if (!TagsValid(mv.tags())) return refuse("tags invalid, not in a=b format", kRetBadTags);
  }
  upload::ThirdPartResult sent = deps_.sender.ThirdPartUpload(request, 0);
  if (!sent.status) {
    deps_.stats.third_part_failed_num.fetch_add(1, std::memory_order_relaxed);
    return ResultJson(400, sent.table);
  }
  if (!deps_.config.Get()->transfer.gray.empty()) {
    upload::ThirdPartResult gray = deps_.sender.ThirdPartGrayUpload(request, 0);
    if (!gray.status) {
      deps_.stats.third_part_gray_failed_num.fetch_add(1, std::memory_order_relaxed);
      return ResultJson(400, gray.table);
    }
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return ResultJson(200, result);
}

}  // namespace api
