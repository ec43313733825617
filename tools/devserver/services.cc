/*
 * Answers the gRPC calls and turns each into printed text and entries for the live page. The
 * Transfer routes format a batch as one block, then share a template that prints it, stores its
 * samples and fills in the counts. The HeartBeater routes fill their response first and then
 * report one line to the printer and the store. Printer and store lock separately, so concurrent
 * calls may appear in a different order in each. Every route returns OK, even for a batch with
 * invalid samples.
 */
#include "services.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace devserver {
namespace {

using Clock = std::chrono::system_clock;

// "12:00:01" in local time.
std::string Clock8(Clock::time_point now) {
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form, because calls run concurrently and localtime may share one buffer between
  // threads.
  localtime_r(&t, &tm);
  return fmt::format("{:%H:%M:%S}", tm);
}

// gRPC names peers "ipv4:127.0.0.1:40512"; the scheme adds nothing here.
std::string_view Peer(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:", "unix:"}) {
    if (peer.starts_with(scheme)) return peer.substr(scheme.size());
  }
  return peer;
}

// Keeps the number of columns fixed: an empty field would otherwise leave just two blanks in a
// row.
std::string_view OrDash(std::string_view s) { return s.empty() ? "-" : s; }

// A template because the two request types share these accessors but no common type that has them.
// The text ends in a newline, so the sample rows can be appended directly.
template <typename Req>
std::string Header(std::string_view method, const Req& req, std::string_view peer,
                   Clock::time_point now) {
  return fmt::format("{} {} from {} ip={} session={} samples={} token={}\n", Clock8(now), method,
                     Peer(peer), OrDash(req.ip()), OrDash(req.sessionid()), req.metricvalues_size(),
                     req.token().empty() ? "empty" : "set");
}

int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

void Printer::Write(std::string_view block) {
  std::lock_guard lock(mu_);
  // Written by length, since a view need not end in a NUL.
  std::fwrite(block.data(), 1, block.size(), out_);
  std::fflush(out_);
}

std::string FormatUpdate(const telvar3::TransferRequest& req, std::string_view peer,
                         Clock::time_point now) {
  std::string out = Header("Update", req, peer, now);
  for (const auto& mv : req.metricvalues()) {
    fmt::format_to(std::back_inserter(out), "  {} {} {} {} {}", OrDash(mv.metric()),
                   OrDash(mv.tags()), mv.value(), OrDash(mv.endpoint()), mv.timestamp());
    // Either field alone is enough to print the pair: a frequency of 60 without a type gives
    // "-/60s", and "gauge" without a frequency gives "gauge/0s".
    if (!mv.metrictype().empty() || mv.frequency() != 0) {
      fmt::format_to(std::back_inserter(out), " {}/{}s", OrDash(mv.metrictype()), mv.frequency());
    }
    out += '\n';
  }
  return out;
}

std::string FormatStringUpdate(const telvar3::TransferStringRequest& req, std::string_view peer,
                               Clock::time_point now) {
  std::string out = Header("StringUpdate", req, peer, now);
  for (const auto& mv : req.metricvalues()) {
    // Text values are quoted: they may be empty or hold blanks.
    fmt::format_to(std::back_inserter(out), "  {} {} {:?} {} {}\n", OrDash(mv.metric()),
                   OrDash(mv.tags()), mv.value(), OrDash(mv.endpoint()), mv.timestamp());
  }
  return out;
}

void StoreSamples(const telvar3::TransferRequest& req, SeriesStore& store, int64_t now) {
  for (const auto& mv : req.metricvalues()) {
    std::string type;
    // The same rule as in FormatUpdate, so the page and the printed rows show the same type text.
    if (!mv.metrictype().empty() || mv.frequency() != 0) {
      type = fmt::format("{}/{}s", OrDash(mv.metrictype()), mv.frequency());
    }
    // SampleIn holds only views, into the request and into type; both outlive the call, and the
    // store copies what it keeps.
    store.AddNumber({mv.metric(), mv.tags(), mv.endpoint(), type, mv.timestamp()}, mv.value(), now);
  }
}

void StoreSamples(const telvar3::TransferStringRequest& req, SeriesStore& store, int64_t now) {
  for (const auto& mv : req.metricvalues()) {
    // Text samples are stored with an empty type, which replaces any type the series had when the
    // sample becomes its latest.
    store.AddText({mv.metric(), mv.tags(), mv.endpoint(), {}, mv.timestamp()}, mv.value(), now);
  }
}

int64_t CountInvalid(const telvar3::TransferRequest& req) {
  int64_t n = 0;
  for (const auto& mv : req.metricvalues()) {
    // A sample with both defects counts once. Counting removes nothing: of five samples with one
    // nameless and one NaN, total is 5 and invalid is 2, and the NaN still becomes a latest value
    // in the store if it is not older.
    if (mv.metric().empty() || !std::isfinite(mv.value())) ++n;
  }
  return n;
}

int64_t CountInvalid(const telvar3::TransferStringRequest& req) {
  int64_t n = 0;
  for (const auto& mv : req.metricvalues()) {
    if (mv.metric().empty()) ++n;
  }
  return n;
}

// ---- Transfer ----

namespace {

// Both routes alike: the printed block, the stored samples, and an answer with the counts and
// the caller's session id.
template <typename Request, typename Response>
grpc::Status Receive(std::string_view block, const Request& req, Clock::time_point start,
                     Printer& printer, SeriesStore& store, Response* resp) {
  // The type of req selects the StoreSamples and CountInvalid overloads. The call's start serves
  // as the arrival time of all its samples.
  printer.Write(block);
  StoreSamples(req, store, Seconds(start));
  resp->set_total(req.metricvalues_size());
  resp->set_invalid(CountInvalid(req));
  resp->set_message("ok");
  resp->set_sessionid(req.sessionid());
  // Set last, so that the figure covers formatting, printing and storing. It is cut to whole
  // milliseconds, so a quick call reports 0.
  resp->set_latency(ElapsedMs(start));
  return grpc::Status::OK;
}

}  // namespace

grpc::Status DevTransfer::Update(grpc::ServerContext* ctx, const telvar3::TransferRequest* req,
                                 telvar3::TransferResponse* resp) {
  const auto start = Clock::now();
  // start is read before the block is formatted. The block is a temporary string that lives until
  // Receive returns, which is why Receive can take it as a view.
  return Receive(FormatUpdate(*req, ctx->peer(), start), *req, start, printer_, store_, resp);
}

grpc::Status DevTransfer::StringUpdate(grpc::ServerContext* ctx,
                                       const telvar3::TransferStringRequest* req,
                                       telvar3::TransferStringResponse* resp) {
  const auto start = Clock::now();
  return Receive(FormatStringUpdate(*req, ctx->peer(), start), *req, start, printer_, store_, resp);
}

// ---- HeartBeater ----

void DevHeartBeater::Report(const std::string& line, Clock::time_point now) {
  // Only the printed form gets the newline; the store keeps the bare line.
  printer_.Write(line + "\n");
  store_.AddCall(line, Seconds(now));
}

grpc::Status DevHeartBeater::KernelLogConf(grpc::ServerContext* ctx,
                                           const telvar3::KernelLogConfRequest* req,
                                           telvar3::KernelLogConfResponse* resp) {
  auto answers = answers_.Get();
  *resp = answers->rules;
  // Must follow the copy above, which replaces the whole message and would wipe the session id.
  resp->set_sessionid(req->sessionid());
  const auto now = Clock::now();
  Report(fmt::format("{} KernelLogConf from {} ip={} -> {} keyword rules", Clock8(now),
                     Peer(ctx->peer()), OrDash(req->ip()), resp->klogconfs_size()),
         now);
  return grpc::Status::OK;
}

grpc::Status DevHeartBeater::HeartbeatAlive(grpc::ServerContext* ctx,
                                            const telvar3::HeartbeatAliveRequest* req,
                                            telvar3::HeartbeatAliveResponse* resp) {
  const auto now = Clock::now();
  resp->set_ip(req->ip());
  resp->set_count(req->count());
  // The answer carries the server's own time, while the line below prints the time the caller
  // sent, so a clock difference shows up when the two times on that line are compared.
  resp->set_timestamp(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  Report(fmt::format("{} HeartbeatAlive from {} ip={} count={} time={}", Clock8(now),
                     Peer(ctx->peer()), OrDash(req->ip()), req->count(), req->timestamp()),
         now);
  return grpc::Status::OK;
}

grpc::Status DevHeartBeater::MonitorItems(grpc::ServerContext* ctx,
                                          const telvar3::MonitorItemsRequest* req,
                                          telvar3::MonitorItemsResponse* resp) {
  auto answers = answers_.Get();
  *resp = answers->monitor;
  // Calling an empty std::function would throw, hence the test. The filler works on this call's
  // copy, so the loaded answers stay unchanged, and it runs before the session id is set and the
  // items are counted.
  if (fill_plugins_) fill_plugins_(*resp);
  resp->set_sessionid(req->sessionid());
  const auto now = Clock::now();
  Report(fmt::format("{} MonitorItems from {} ip={} -> {} plugins, {} processes, {} ports",
                     Clock8(now), Peer(ctx->peer()), OrDash(req->ip()), resp->monitoritems_size(),
                     resp->monitorprocesses_size(), resp->monitorports_size()),
         now);
  return grpc::Status::OK;
}

grpc::Status DevHeartBeater::ReportVersion(grpc::ServerContext* ctx,
                                           const telvar3::ReportVersionRequest* req,
                                           telvar3::ReportVersionResponse* resp) {
  // The version is not stored as a field of its own; it survives only in the reported line, until
  // newer calls push that out of the store.
  resp->set_sessionid(req->sessionid());
  const auto now = Clock::now();
  Report(fmt::format("{} ReportVersion from {} ip={} version={}", Clock8(now), Peer(ctx->peer()),
                     OrDash(req->ip()), OrDash(req->version())),
         now);
  return grpc::Status::OK;
}

}  // namespace devserver
