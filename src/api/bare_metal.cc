/*
 * Answers HTTP requests from mini hosts by checking the JSON body, forwarding the work to the
 * transfer or heartbeat service, and turning the outcome into JSON. StartHttp4BareMetal builds the
 * router and hands it to an HttpServer, whose requests then reach the handlers of this object.
 * Uploads go through deps_.sender and the other relays through deps_.relay. The address sent
 * upstream comes from this host's configuration or a constant, not from the request. The handlers
 * read the configuration anew on each request, and Stop ends both a running profile and the
 * listener.
 */
#include "api/bare_metal.h"

#include <utility>
#include <variant>

#include "api/api_server.h"
#include "api/profiling.h"
#include "core/json.h"
#include "core/log.h"
#include "rpc/proto_text.h"

namespace api {

namespace {

// The two suffixes are not interchangeable: uploads send the configured ip plus "-minihost", while
// the alive and watch-list calls send it plus "-mini".
constexpr std::string_view kMiniHostSuffix = "-minihost";
constexpr std::string_view kMiniSuffix = "-mini";
// Sent whole in place of an ip, so the keyword request is the same from every agent.
constexpr std::string_view kKeywordHost = "minihost";

// The visitor is instantiated for each alternative of ResultValue, so a type added to that variant
// also needs a JsonWriter::Value overload.
HttpResponse TableJson(int status, const upload::ResultTable& table) {
  std::string out;
  core::JsonWriter w(out);
  w.Map(table, [](core::JsonWriter& w, const upload::ResultValue& v) {
    std::visit([&w](const auto& x) { w.Value(x); }, v);
  });
  return HttpResponse::Json(status, std::move(out));
}

HttpResponse Answer(int status, std::string_view message, int64_t code) {
  upload::ResultTable table;
  table["Message"] = std::string(message);
  table["RetCode"] = code;
  return TableJson(status, table);
}

// A mini host must not be able to write megabytes into the agent log with one sample.
std::string Clip(std::string text) {
  // The original size is taken before the cut, so the log shows how much was dropped: a text of
  // 5000 bytes becomes its first 4096 bytes followed by "...(5000 bytes)". The limit counts bytes,
  // not characters.
  constexpr size_t kMax = 4096;
  if (text.size() <= kMax) return text;
  const size_t size = text.size();
  text.resize(kMax);
  return text + "...(" + std::to_string(size) + " bytes)";
}

// The heartbeat routes only check the body's form: a JSON object (or null) whose known keys
// hold values of their type. Keys match without regard to case; others are ignored.
std::expected<telvar3::HeartbeatAliveRequest, std::string> ParseAliveRequest(
    std::string_view body) {
  telvar3::HeartbeatAliveRequest req;
  core::JsonReader r(body);
  // The result of Object is not looked at here; a failure inside the callback comes out of Finish
  // below.
  r.Object("HeartbeatAliveRequest", [&](std::string_view key) {
    using core::KeyIs;
    if (KeyIs(key, "Ip")) return r.Read("HeartbeatAliveRequest.Ip", *req.mutable_ip());
    if (KeyIs(key, "SessionId")) {
      return r.Read("HeartbeatAliveRequest.SessionId", *req.mutable_sessionid());
    }
    if (KeyIs(key, "TimeStamp")) {
      // Protobuf gives no mutable pointer to a scalar field, so the number passes through a local.
      // It starts from the field's present value, which therefore survives if Read leaves the
      // local untouched.
      int64_t v = req.timestamp();
      const bool ok = r.Read("HeartbeatAliveRequest.TimeStamp", v);
      req.set_timestamp(v);
      return ok;
    }
    if (KeyIs(key, "Count")) {
      int64_t v = req.count();
      const bool ok = r.Read("HeartbeatAliveRequest.Count", v);
      req.set_count(v);
      return ok;
    }
    // The value of an unknown key still has to be consumed before the reader can reach the next
    // key.
    return r.Skip();
  });
  if (auto done = r.Finish(); !done) return std::unexpected(std::move(done.error().text));
  return req;
}

// Checks types only: the three known values are read into one scratch string, each overwriting the
// last, and nothing is handed back but success or the error text.
std::expected<void, std::string> CheckAgentHeartbeatRequest(std::string_view body) {
  std::string text;
  core::JsonReader r(body);
  r.Object("AgentHeartbeatRequest", [&](std::string_view key) {
    using core::KeyIs;
    if (KeyIs(key, "Ip")) return r.Read("AgentHeartbeatRequest.Ip", text);
    if (KeyIs(key, "SessionId")) return r.Read("AgentHeartbeatRequest.SessionId", text);
    if (KeyIs(key, "AgentVersion")) return r.Read("AgentHeartbeatRequest.AgentVersion", text);
    return r.Skip();
  });
  if (auto done = r.Finish(); !done) return std::unexpected(std::move(done.error().text));
  return {};
}

// The keyword answer in the heartbeat server's JSON form: fields in message order, zero values
// left out.
void WriteKeywords(core::JsonWriter& w, const telvar3::KernelLogConfResponse& resp) {
  // Writes one complete object, so the caller must have just written the key it belongs to. With
  // no rules the "KlogConfs" key is left out altogether rather than written as an empty array.
  w.BeginObject();
  if (resp.klogconfs_size() > 0) {
    w.Key("KlogConfs").BeginArray();
    for (const auto& c : resp.klogconfs()) {
      w.BeginObject()
          .FieldOmitEmpty("Id", c.id())
          .FieldOmitEmpty("Name", c.name())
          .FieldOmitEmpty("Content", c.content())
          .FieldOmitEmpty("ModifyTime", c.modifytime())
          .FieldOmitEmpty("ShortName", c.shortname())
          .EndObject();
    }
    w.EndArray();
  }
  w.FieldOmitEmpty("SessionId", resp.sessionid());
  w.EndObject();
}

}  // namespace

// The three relay calls forward without a lock of their own, and routes on different workers may
// be in them at the same time.
std::expected<telvar3::HeartbeatAliveResponse, std::string>
HeartbeatClientRelay::MineHeartbeatAlive(int64_t count, const std::string& ip) {
  return client_.MineHeartbeatAlive(count, ip);
}

std::expected<telvar3::MonitorItemsResponse, std::string> HeartbeatClientRelay::MinePlugins(
    const std::string& ip) {
  return client_.MinePlugins(ip);
}

std::expected<telvar3::KernelLogConfResponse, std::string>
HeartbeatClientRelay::MineKernelLogKeywords(const std::string& ip) {
  return client_.MineKernelLogKeywords(ip);
}

BareMetalServer::BareMetalServer(BareMetalDeps deps, BareMetalOptions options)
    : deps_(std::move(deps)), options_(std::move(options)) {}

BareMetalServer::~BareMetalServer() { Stop(); }

// The handlers capture this and the profiling routes hold a token of stop_, so the router must not
// be used after this object is gone. A router built after Stop carries a token that has already
// fired.
Router BareMetalServer::Router4BareMetal() {
  Router r;
  AddProfilingRoutes(r, deps_.clock != nullptr ? *deps_.clock : own_clock_, stop_.get_token());
  // Needs only the configuration, so it is not marked blocking and takes no slot from the relays.
  r.Handle("GET", "/host", [this](const HttpRequest&) { return Host(); });
  // Every relay waits on the transfer or the heartbeat service.
  const RouteOptions relay{.blocking = true};
  r.Handle(
      "POST", "/upload", [this](const HttpRequest& q) { return Upload4MiniHost(q); }, relay);
  r.Handle(
      "POST", "/heartbeat", [this](const HttpRequest& q) { return Heartbeat4MiniHost(q); }, relay);
  r.Handle(
      "POST", "/process", [this](const HttpRequest& q) { return ProcessCollectTask4MiniHost(q); },
      relay);
  r.Handle(
      "POST", "/klog", [this](const HttpRequest& q) { return KLogConfMiniHost(q); }, relay);
  return r;
}

std::string BareMetalServer::ListenAddress() const {
  // The bound port wins, then the override, then the configuration. With an override of 0 the
  // address ends in ":0" before the start and in the real port after it.
  const int64_t port = server_         ? server_->port()
                       : options_.port ? *options_.port
                                       : deps_.config.Get()->http.listen_port;
  // An IPv6 address needs brackets before the port.
  if (options_.address.find(':') != std::string::npos) {
    return "[" + options_.address + "]:" + std::to_string(port);
  }
  return options_.address + ":" + std::to_string(port);
}

std::expected<void, std::string> BareMetalServer::StartHttp4BareMetal() {
  const auto cfg = deps_.config.Get();
  if (!cfg->http.enabled) return std::unexpected(std::string("http server is unavailable"));
  const std::string where = ListenAddress();
  // Logs before moving the error text out, since the move would leave nothing to print. A disabled
  // API returns above without passing here, so it is not logged as a failure.
  auto fail = [&where](std::string err) -> std::expected<void, std::string> {
    core::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", where, err);
    return std::unexpected(std::move(err));
  };
  // Must come before the narrowing cast below: a configured 70000 would otherwise wrap to port
  // 4464. An override is already a uint16_t and needs no check.
  if (!options_.port && (cfg->http.listen_port < 0 || cfg->http.listen_port > 65535)) {
    return fail("http.listen_port out of range: " + std::to_string(cfg->http.listen_port));
  }
  HttpServerOptions opt;
  opt.addresses = {options_.address};
  opt.port = options_.port ? *options_.port : static_cast<uint16_t>(cfg->http.listen_port);
  opt.header_limit = options_.header_limit;
  opt.body_limit = options_.body_limit;
  opt.threads = options_.threads;
  opt.max_blocking = options_.max_blocking;
  opt.body_budget = options_.body_budget;
  opt.thread_name = "http-bare";
  opt.idle_timeout_seconds = kBareMetalIdleSeconds;
  auto server = HttpServer::Start(Router4BareMetal(), std::move(opt));
  if (!server) return fail(server.error());
  // Set only once the listener is open, so after a failed start port() still returns 0.
  server_ = std::move(*server);
  return {};
}

uint16_t BareMetalServer::port() const { return server_ ? server_->port() : 0; }

void BareMetalServer::Stop() {
  // Fired before the server is stopped, so that a CPU profile in progress ends early instead of
  // holding its worker. The destructor calls Stop again after an explicit one, so both steps must
  // bear repeating.
  stop_.request_stop();
  if (server_) server_->Stop();
}

// The body is a bare JSON string, quoted and escaped, not an object.
HttpResponse BareMetalServer::Host() const {
  std::string out;
  core::AppendJsonString(out, deps_.config.Get()->ip);
  return HttpResponse::Json(200, std::move(out));
}

// All or nothing: every value is checked before anything is sent, and the first bad one refuses
// the whole request.
HttpResponse BareMetalServer::Upload4MiniHost(const HttpRequest& req) {
  // The server hands over whole bodies only; one it could not read was answered there.
  auto parsed = sample::ParseTransferRequestJson(req.body);
  if (!parsed) {
    core::ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", parsed.error().text);
    return Answer(400, "Invalid data Format", kRetInvalidFormat);
  }
  telvar3::TransferRequest& request = *parsed;
  upload::ResultTable result;
  // Filled in before the checks so that refusals carry the total and the session id too. The size
  // is widened to int64_t to match the table's integer type.
  result["Total"] = int64_t{request.metricvalues_size()};
  result["SessionId"] = request.sessionid();
  // Replaces whatever ip the mini host put in its request.
  request.set_ip(deps_.config.Get()->ip + std::string(kMiniHostSuffix));
  // Captures result by reference and adds the message and code to it. The log line comes first
  // because the message is then moved into the table.
  auto refuse = [&](const telvar3::TransferRequest::MetricValue& mv, std::string message,
                    int64_t code) {
    core::ERRORF("[http][Upload4MiniHost] SessionId: %s, %s: %s", request.sessionid(), message,
                 Clip(rpc::RequestText(mv)));
    result["Message"] = std::move(message);
    result["RetCode"] = code;
    return TableJson(400, result);
  };
  for (const auto& mv : request.metricvalues()) {
    if (mv.metric().empty() || mv.endpoint().empty()) {
      return refuse(mv, "metric or endpoint is null", kRetNoMetricOrEndpoint);
    }
    if (mv.endpoint().find_first_of("\n|") != std::string::npos) {
      return refuse(mv, "Endpoint contains invalid character, /n or |", kRetBadEndpoint);
    }
    // A timestamp left out of the request reads as 0 and is refused here as well.
    if (mv.timestamp() <= 0) {
      deps_.stats.third_part_failed_num.fetch_add(1, std::memory_order_relaxed);
      return refuse(mv, "timestamp invalid, less than or equal zero", kRetBadTimestamp);
    }
  }
  upload::ThirdPartResult sent = deps_.sender.ThirdPartUpload(request, 0);
  if (!sent.status) {
    deps_.stats.third_part_failed_num.fetch_add(1, std::memory_order_relaxed);
    core::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", request.sessionid(),
                 request.ip(), sent.status.error());
    // A failed send answers with the sender's own table, not with the one built above.
    return TableJson(400, sent.table);
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  return TableJson(200, result);
}

HttpResponse BareMetalServer::Heartbeat4MiniHost(const HttpRequest& req) {
  auto parsed = ParseAliveRequest(req.body);
  if (!parsed) {
    core::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", parsed.error());
    return Answer(400, "Invalid data Format", kRetInvalidFormat);
  }
  // Only the count travels on; the other keys were checked for their type and are then dropped.
  // The service's answer is used only to tell success from failure.
  auto sent = deps_.relay.MineHeartbeatAlive(parsed->count(),
                                             deps_.config.Get()->ip + std::string(kMiniSuffix));
  if (!sent) {
    core::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", sent.error());
    // Status and message are the same as for a malformed body, so a caller can tell the two apart
    // only by RetCode: 110102 for the body, 110114 for the relay.
    return Answer(400, "Invalid data Format", kRetHeartbeatFailed);
  }
  return Answer(200, "ok", 0);
}

// The body is checked for form and then ignored; the watch list asked for is that of this host's
// "-mini" address.
HttpResponse BareMetalServer::ProcessCollectTask4MiniHost(const HttpRequest& req) {
  if (auto form = CheckAgentHeartbeatRequest(req.body); !form) {
    core::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", form.error());
    return Answer(400, "Invalid data Format", kRetInvalidFormat);
  }
  auto items = deps_.relay.MinePlugins(deps_.config.Get()->ip + std::string(kMiniSuffix));
  if (!items) {
    core::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
                 items.error());
    return Answer(400, "Invalid data Format", kRetHeartbeatFailed);
  }
  std::string out;
  core::JsonWriter w(out);
  // The object is streamed, so the calls below fix the key order. One port and no processes give
  // {"Message":"ok","Port":[8080],"Process":null,"RetCode":0}.
  w.BeginObject().Field("Message", "ok").Key("Port");
  // An empty list is written as null, not as [], and the same holds for "Process" below.
  if (items->monitorports_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t port : items->monitorports()) w.Uint(port);
    w.EndArray();
  }
  w.Key("Process");
  if (items->monitorprocesses_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : items->monitorprocesses()) {
      w.BeginObject()
          .FieldOmitEmpty("ProcessName", p.processname())
          .FieldOmitEmpty("ProcessType", p.processtype())
          .EndObject();
    }
    w.EndArray();
  }
  w.Field("RetCode", int64_t{0}).EndObject();
  return HttpResponse::Json(200, std::move(out));
}

// Takes no input from the request, so unlike the other relays it has no format check.
HttpResponse BareMetalServer::KLogConfMiniHost(const HttpRequest&) {
  auto rules = deps_.relay.MineKernelLogKeywords(std::string(kKeywordHost));
  if (!rules) {
    core::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", rules.error());
    // A failed relay answers 110101 here, not the 110114 of the two heartbeat routes above.
    return Answer(400, "Error data", kRetReadFailed);
  }
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("DataSet");
  // Supplies the value of "DataSet" and closes its own object, which leaves the writer back in the
  // outer one for the fields that follow.
  WriteKeywords(w, *rules);
  w.Field("Message", "ok").Field("RetCode", int64_t{0}).EndObject();
  return HttpResponse::Json(200, std::move(out));
}

}  // namespace api
