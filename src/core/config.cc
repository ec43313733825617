// Reading the configuration file and writing the configuration view.
#include "core/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <variant>

#include "core/config_check.h"
#include "core/config_store.h"
#include "core/console.h"
#include "core/file.h"
#include "core/json.h"
#include "core/local_ip.h"
#include "core/log.h"
#include "core/mutex.h"

namespace core {
namespace {

// Document order matters: when a key is given twice (in any spelling) the later one wins.
using Json = nlohmann::ordered_json;
using Status = std::expected<void, Error>;
// Unknown keys named one by one; a file with more gets one line for the rest, so that a
// generated or hostile file cannot flood standard error or the agent log.
constexpr size_t kMaxUnknownKeys = 50;

// Where the decoder notes the keys that name no field.
struct UnknownKeys {
  std::vector<std::string>* out;
  size_t more = 0;  // keys past kMaxUnknownKeys
};
// Null when nobody asks.
using KeySink = UnknownKeys*;

std::string JoinPath(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// One warning for key under parent (empty at the top), with the nearest of known as a hint.
void NoteUnknown(KeySink sink, std::string_view parent, std::string_view key,
                 std::span<const std::string_view> known) {
  if (sink == nullptr) return;
  if (sink->out->size() >= kMaxUnknownKeys) {
    ++sink->more;
    return;
  }
  // A key is outside text: its line shows at most its first KiB and its length.
  const std::string path = LogExcerpt(JoinPath(parent, key));
  if (auto near = NearestKey(key, known)) {
    sink->out->push_back(
        fmt::format("unknown key \"{}\", did you mean \"{}\"?", path, JoinPath(parent, *near)));
  } else {
    sink->out->push_back(fmt::format("unknown key \"{}\", ignored", path));
  }
}

// Folds only A to Z, independent of the locale; other bytes, such as those of UTF-8 text, must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      // Shows the value, since "expected an integer, got a number" would not explain why 1.5 was
      // refused.
      return "the number " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "a number";
    default:
      return "null";
  }
}

// A value the configuration refuses; its text names the key.
std::unexpected<Error> Refused(std::string text) {
  return std::unexpected(Error{Error::Code::kInvalid, std::move(text)});
}

std::unexpected<Error> WrongKind(std::string_view key, std::string_view want, const Json& v) {
  return Refused(fmt::format("{}: expected {}, got {}", key, want, KindName(v)));
}

// A JSON null leaves a scalar field as it is.
Status Decode(const Json& v, std::string& out, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongKind(key, "text", v);
  out = v.get<std::string>();
  return {};
}

// Nothing is converted: 0, 1 and "true" in quotes are all refused.
Status Decode(const Json& v, bool& out, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return WrongKind(key, "true or false", v);
  out = v.get<bool>();
  return {};
}

// Whole numbers only: a fraction, an exponent form or a number outside the field's range is
// refused rather than cut, so a typo cannot turn into a silently different setting.
template <typename I>
Status DecodeInteger(const Json& v, I& out, std::string_view key, std::string_view width) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return Refused(fmt::format("{}: {} is out of range for a {} integer", key, v.dump(), width));
    }
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) {
      return Refused(fmt::format("{}: {} is out of range for a {} integer", key, v.dump(), width));
    }
    out = static_cast<I>(i);
    return {};
  }
  return WrongKind(key, "an integer", v);
}

// This overload and the next supply the width for the message; the type of the struct member picks
// between them.
Status Decode(const Json& v, int64_t& out, std::string_view key) {
  return DecodeInteger(v, out, key, "64-bit");
}

Status Decode(const Json& v, int32_t& out, std::string_view key) {
  return DecodeInteger(v, out, key, "32-bit");
}

Status Decode(const Json& v, double& out, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_number()) return WrongKind(key, "a number", v);
  double d = v.get<double>();
  if (!std::isfinite(d)) return Refused(fmt::format("{}: number out of range", key));
  out = d;
  return {};
}

// A list replaces what was there; null empties it and marks it as not given.
Status DecodeList(const Json& v, std::vector<std::string>& out, bool& given, std::string_view key) {
  if (v.is_null()) {
    out.clear();
    given = false;
    return {};
  }
  if (!v.is_array()) return WrongKind(key, "a list of texts", v);
  // Built aside and moved in at the end, so an item of the wrong kind leaves the earlier list in
  // place.
  std::vector<std::string> items;
  for (const Json& item : v) {
    // Starts empty for each item. As a null leaves it untouched, ["eth", null] yields "eth" and an
    // empty text.
    std::string s;
    if (auto st = Decode(item, s, key); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  given = true;
  return {};
}

// The field types a section may have. A new one needs a Decode overload for reading and a
// JsonWriter Value overload for writing, or the std::visit calls below do not compile.
template <typename S>
using Member = std::variant<std::string S::*, bool S::*, int64_t S::*, int32_t S::*, double S::*>;

// One row of a section's table. The same tables drive reading and writing, so a setting added to a
// table is both accepted and shown.
template <typename S>
struct Field {
  const char* key;  // the spelling of the written form; matched in any case
  Member<S> member;
};

const std::array<Field<PluginConfig>, 2> kPluginFields{{
    {"dir", &PluginConfig::dir},
    {"wget", &PluginConfig::wget},
}};
const std::array<Field<HeartbeatConfig>, 6> kHeartbeatFields{{
    {"addr", &HeartbeatConfig::addr},
    {"ns", &HeartbeatConfig::ns},
    {"enabled", &HeartbeatConfig::enabled},
    {"interval", &HeartbeatConfig::interval},
    {"timeout", &HeartbeatConfig::timeout},
    {"alive_interval", &HeartbeatConfig::alive_interval},
}};
// transfer.token is the last key and is masked in the written form.
const std::array<Field<TransferConfig>, 7> kTransferFields{{
    {"addr", &TransferConfig::addr},
    {"ns", &TransferConfig::ns},
    {"gray", &TransferConfig::gray},
    {"enabled", &TransferConfig::enabled},
    {"interval", &TransferConfig::interval},
    {"timeout", &TransferConfig::timeout},
    {"token", &TransferConfig::token},
}};
const std::array<Field<IntervalConfig>, 7> kIntervalFields{{
    {"cpu", &IntervalConfig::cpu},
    {"net", &IntervalConfig::net},
    {"mem", &IntervalConfig::mem},
    {"load", &IntervalConfig::load},
    {"diskio", &IntervalConfig::diskio},
    {"agent", &IntervalConfig::agent},
    {"sampler_around_ticks", &IntervalConfig::sampler_around_ticks},
}};
const std::array<Field<LogConfig>, 8> kLogFields{{
    {"logdir", &LogConfig::logdir},
    {"logprefix", &LogConfig::logprefix},
    {"logsuffix", &LogConfig::logsuffix},
    {"logsize", &LogConfig::logsize},
    {"logtotalsize", &LogConfig::logtotalsize},
    {"loglevel", &LogConfig::loglevel},
    {"logretention", &LogConfig::logretention},
    {"stderr_samples", &LogConfig::stderr_samples},
}};
const std::array<Field<LimitConfig>, 4> kLimitFields{{
    {"cpu_disable", &LimitConfig::cpu_disable},
    {"memory_disable", &LimitConfig::memory_disable},
    {"cpu", &LimitConfig::cpu},
    {"memory", &LimitConfig::memory},
}};
const std::array<Field<HttpConfig>, 2> kHttpFields{{
    {"enabled", &HttpConfig::enabled},
    {"listen_port", &HttpConfig::listen_port},
}};
const std::array<Field<PackageConfig>, 3> kPackageFields{{
    {"size", &PackageConfig::size},
    {"frequency", &PackageConfig::frequency},
    {"queuelen", &PackageConfig::queuelen},
}};
const std::array<Field<ResenderConfig>, 7> kResendFields{{
    {"enabled", &ResenderConfig::enabled},
    {"splittime", &ResenderConfig::splittime},
    {"retentiontime", &ResenderConfig::retentiontime},
    {"datadir", &ResenderConfig::datadir},
    {"datadirgray", &ResenderConfig::datadirgray},
    {"maxsize", &ResenderConfig::maxsize},
    {"minfree", &ResenderConfig::minfree},
}};

template <typename S, size_t N>
Status DecodeFields(const Json& obj, S& out, const std::array<Field<S>, N>& fields,
                    std::string_view section, KeySink unknown) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const Field<S>& f : fields) {
      if (!EqualFold(key, f.key)) continue;
      const std::string path = fmt::format("{}.{}", section, f.key);
      Status st =
          std::visit([&](auto member) { return Decode(value, out.*member, path); }, f.member);
      if (!st) return st;
      known = true;
      break;
    }
    if (!known && unknown != nullptr) {
      std::vector<std::string_view> names;
      for (const Field<S>& f : fields) names.emplace_back(f.key);
      NoteUnknown(unknown, section, key, names);
    }
  }
  return {};
}

// A section given as null or left out reads as an empty one, so the fallbacks apply; a
// section given twice merges, the later keys winning.
template <typename S, size_t N>
Status DecodeSection(const Json& v, S& out, bool& given, const std::array<Field<S>, N>& fields,
                     std::string_view section, KeySink unknown) {
  if (v.is_null()) {
    out = S{};
    given = false;
    return {};
  }
  if (!v.is_object()) return WrongKind(section, "an object", v);
  given = true;
  return DecodeFields(v, out, fields, section, unknown);
}

constexpr std::array<std::string_view, 2> kFilterKeys{"whitelist", "blacklist"};
constexpr std::array<std::string_view, 3> kCollectorKeys{"ifaceprefix", "diskstats", "filesys"};
constexpr std::array<std::string_view, 1> kDiskstatsKeys{"deviceName"};
constexpr std::array<std::string_view, 3> kFilesysKeys{"fileSystem", "mountDevice", "mountPoint"};
constexpr std::array<std::string_view, 13> kRootKeys{
    "ip",  "zk",    "zk_session_timeout", "plugin", "heartbeat", "transfer", "interval",
    "log", "limit", "collector",          "http",   "package",   "resend"};

// Ties a list to its presence flag so that the four collector filters can share one decoder. It
// owns nothing; both pointers lead into the GlobalConfig being filled.
struct ListRef {
  std::vector<std::string>* list;
  bool* given;
};

// {"whitelist": [...], "blacklist": [...]}
Status DecodeFilter(const Json& v, ListRef white, ListRef black, std::string_view path,
                    KeySink unknown) {
  if (v.is_null()) {
    white.list->clear();
    black.list->clear();
    *white.given = *black.given = false;
    return {};
  }
  if (!v.is_object()) return WrongKind(path, "an object", v);
  for (const auto& [key, value] : v.items()) {
    Status st;
    if (EqualFold(key, "whitelist")) {
      st = DecodeList(value, *white.list, *white.given, fmt::format("{}.whitelist", path));
    } else if (EqualFold(key, "blacklist")) {
      st = DecodeList(value, *black.list, *black.given, fmt::format("{}.blacklist", path));
    } else {
      NoteUnknown(unknown, path, key, kFilterKeys);
    }
    if (!st) return st;
  }
  return {};
}

Status DecodeCollector(const Json& v, GlobalConfig& cfg, KeySink unknown) {
  CollectorConfig& c = cfg.collector;
  ConfigPresence& g = cfg.given;
  const ListRef disk_white{&c.disk_device_whitelist, &g.disk_device_whitelist};
  const ListRef disk_black{&c.disk_device_blacklist, &g.disk_device_blacklist};
  const ListRef type_white{&c.fs_type_whitelist, &g.fs_type_whitelist};
  const ListRef type_black{&c.fs_type_blacklist, &g.fs_type_blacklist};
  const ListRef dev_white{&c.fs_device_whitelist, &g.fs_device_whitelist};
  const ListRef dev_black{&c.fs_device_blacklist, &g.fs_device_blacklist};
  const ListRef mnt_white{&c.fs_mountpoint_whitelist, &g.fs_mountpoint_whitelist};
  const ListRef mnt_black{&c.fs_mountpoint_blacklist, &g.fs_mountpoint_blacklist};
  if (v.is_null()) {
    c = CollectorConfig{};
    g.collector = g.ifaceprefix = false;
    for (const ListRef& r : {disk_white, disk_black, type_white, type_black, dev_white, dev_black,
                             mnt_white, mnt_black}) {
      *r.given = false;
    }
    return {};
  }
  if (!v.is_object()) return WrongKind("collector", "an object", v);
  g.collector = true;
  for (const auto& [key, value] : v.items()) {
    Status st;
    if (EqualFold(key, "ifaceprefix")) {
      st = DecodeList(value, c.ifaceprefix, g.ifaceprefix, "collector.ifaceprefix");
    } else if (EqualFold(key, "diskstats")) {
      if (value.is_null()) {
        st = DecodeFilter(value, disk_white, disk_black, "collector.diskstats.deviceName", unknown);
      } else if (!value.is_object()) {
        st = WrongKind("collector.diskstats", "an object", value);
      } else {
        for (const auto& [k2, v2] : value.items()) {
          if (!EqualFold(k2, "deviceName")) {
            NoteUnknown(unknown, "collector.diskstats", k2, kDiskstatsKeys);
            continue;
          }
          st = DecodeFilter(v2, disk_white, disk_black, "collector.diskstats.deviceName", unknown);
          if (!st) break;
        }
      }
    } else if (EqualFold(key, "filesys")) {
      if (value.is_null()) {
        for (auto [w, b] : {std::pair{type_white, type_black}, std::pair{dev_white, dev_black},
                            std::pair{mnt_white, mnt_black}}) {
          (void)DecodeFilter(value, w, b, "collector.filesys", nullptr);
        }
      } else if (!value.is_object()) {
        st = WrongKind("collector.filesys", "an object", value);
      } else {
        for (const auto& [k2, v2] : value.items()) {
          if (EqualFold(k2, "fileSystem")) {
            st = DecodeFilter(v2, type_white, type_black, "collector.filesys.fileSystem", unknown);
          } else if (EqualFold(k2, "mountDevice")) {
            st = DecodeFilter(v2, dev_white, dev_black, "collector.filesys.mountDevice", unknown);
          } else if (EqualFold(k2, "mountPoint")) {
            st = DecodeFilter(v2, mnt_white, mnt_black, "collector.filesys.mountPoint", unknown);
          } else {
            NoteUnknown(unknown, "collector.filesys", k2, kFilesysKeys);
          }
          if (!st) break;
        }
      }
    } else {
      NoteUnknown(unknown, "collector", key, kCollectorKeys);
    }
    if (!st) return st;
  }
  return {};
}

Status DecodeRoot(const Json& root, GlobalConfig& cfg, KeySink unknown) {
  if (!root.is_object()) return WrongKind("configuration", "one JSON object", root);
  ConfigPresence& g = cfg.given;
  for (const auto& [key, value] : root.items()) {
    Status st;
    if (EqualFold(key, "ip")) {
      st = Decode(value, cfg.ip, "ip");
    } else if (EqualFold(key, "zk")) {
      st = Decode(value, cfg.zk, "zk");
    } else if (EqualFold(key, "zk_session_timeout")) {
      st = Decode(value, cfg.zk_session_timeout, "zk_session_timeout");
    } else if (EqualFold(key, "plugin")) {
      st = DecodeSection(value, cfg.plugin, g.plugin, kPluginFields, "plugin", unknown);
    } else if (EqualFold(key, "heartbeat")) {
      st = DecodeSection(value, cfg.heartbeat, g.heartbeat, kHeartbeatFields, "heartbeat", unknown);
    } else if (EqualFold(key, "transfer")) {
      st = DecodeSection(value, cfg.transfer, g.transfer, kTransferFields, "transfer", unknown);
    } else if (EqualFold(key, "interval")) {
      st = DecodeSection(value, cfg.interval, g.interval, kIntervalFields, "interval", unknown);
    } else if (EqualFold(key, "log")) {
      st = DecodeSection(value, cfg.log, g.log, kLogFields, "log", unknown);
    } else if (EqualFold(key, "limit")) {
      st = DecodeSection(value, cfg.limit, g.limit, kLimitFields, "limit", unknown);
    } else if (EqualFold(key, "collector")) {
      st = DecodeCollector(value, cfg, unknown);
    } else if (EqualFold(key, "http")) {
      st = DecodeSection(value, cfg.http, g.http, kHttpFields, "http", unknown);
    } else if (EqualFold(key, "package")) {
      st = DecodeSection(value, cfg.package, g.package, kPackageFields, "package", unknown);
    } else if (EqualFold(key, "resend")) {
      st = DecodeSection(value, cfg.resend, g.resend, kResendFields, "resend", unknown);
    } else {
      NoteUnknown(unknown, "", key, kRootKeys);
    }
    if (!st) return st;
  }
  return {};
}

// ---- written form ----

void WriteList(JsonWriter& w, std::string_view key, const std::vector<std::string>& items,
               bool given) {
  w.Key(key);
  // Keeps "not given" apart from "given but empty": the first is written as null, the second as
  // []. A list that was filled without its flag is still written out.
  if (!given && items.empty()) {
    w.Null();
  } else {
    w.Value(items);
  }
}

template <typename S, size_t N>
void WriteSection(JsonWriter& w, std::string_view key, const S& s, bool given,
                  const std::array<Field<S>, N>& fields) {
  w.Key(key);
  // Null needs both conditions: a section that was left out but whose fields have since been
  // changed must still show its values.
  if (!given && s == S{}) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const Field<S>& f : fields) {
    w.Key(f.key);
    // Picks the writer's Value overload by member type, the counterpart of the visit in
    // DecodeFields.
    std::visit([&](auto member) { w.Value(s.*member); }, f.member);
  }
  w.EndObject();
}

// The filter object itself is always written; only the lists inside it can be null.
void WriteFilter(JsonWriter& w, std::string_view key, const std::vector<std::string>& white,
                 bool white_given, const std::vector<std::string>& black, bool black_given) {
  w.Key(key).BeginObject();
  WriteList(w, "whitelist", white, white_given);
  WriteList(w, "blacklist", black, black_given);
  w.EndObject();
}

void WriteCollector(JsonWriter& w, const GlobalConfig& cfg) {
  const CollectorConfig& c = cfg.collector;
  const ConfigPresence& g = cfg.given;
  // DecodeCollector sets g.collector before any list flag, so this matters only for a
  // configuration whose flags were set by other means.
  bool any_list = g.ifaceprefix || g.disk_device_whitelist || g.disk_device_blacklist ||
                  g.fs_type_whitelist || g.fs_type_blacklist || g.fs_device_whitelist ||
                  g.fs_device_blacklist || g.fs_mountpoint_whitelist || g.fs_mountpoint_blacklist;
  w.Key("collector");
  if (!g.collector && !any_list && c == CollectorConfig{}) {
    w.Null();
    return;
  }
  // From here on the nested objects are written in full. An input of "collector": {} therefore
  // comes back with diskstats and filesys present and null in place of each list.
  w.BeginObject();
  WriteList(w, "ifaceprefix", c.ifaceprefix, g.ifaceprefix);
  w.Key("diskstats").BeginObject();
  WriteFilter(w, "deviceName", c.disk_device_whitelist, g.disk_device_whitelist,
              c.disk_device_blacklist, g.disk_device_blacklist);
  w.EndObject();
  w.Key("filesys").BeginObject();
  WriteFilter(w, "fileSystem", c.fs_type_whitelist, g.fs_type_whitelist, c.fs_type_blacklist,
              g.fs_type_blacklist);
  WriteFilter(w, "mountDevice", c.fs_device_whitelist, g.fs_device_whitelist, c.fs_device_blacklist,
              g.fs_device_blacklist);
  WriteFilter(w, "mountPoint", c.fs_mountpoint_whitelist, g.fs_mountpoint_whitelist,
              c.fs_mountpoint_blacklist, g.fs_mountpoint_blacklist);
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::expected<GlobalConfig, std::string> ParseConfig(std::string_view text,
                                                     std::vector<std::string>* unknown_keys) {
  // The JSON reader stops at a NUL byte as if the text ended there, which would start the agent
  // on a file whose tail is garbage: the whole file must be JSON.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid JSON: NUL byte at offset {}", nul));
  }
  // The JSON library skips a leading byte-order mark where the agent's other readers refuse it;
  // one rule for every reader of outside JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("invalid JSON: byte order mark at offset 0"));
  }
  if (auto depth = CheckJsonDepth(text, kMaxConfigDepth); !depth) {
    return std::unexpected(depth.error());
  }
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    // Parse again with exceptions only to get the position of the error; a number too large
    // for a double is an out_of_range error rather than a parse_error.
    try {
      Json ignored = Json::parse(text);
    } catch (const Json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("invalid JSON"));
  }
  GlobalConfig cfg;
  std::vector<std::string> unknown;
  UnknownKeys sink{&unknown};
  if (auto st = DecodeRoot(root, cfg, unknown_keys != nullptr ? &sink : nullptr); !st) {
    return std::unexpected(std::move(st.error().text));
  }
  if (sink.more > 0) unknown.push_back(fmt::format("{} more unknown keys, ignored", sink.more));
  if (unknown_keys != nullptr) {
    unknown_keys->insert(unknown_keys->end(), std::make_move_iterator(unknown.begin()),
                         std::make_move_iterator(unknown.end()));
  }
  return cfg;
}

std::expected<void, std::string> ValidateConfig(const GlobalConfig& cfg) {
  // A flush period of 0 or less would make the batch timer spin; a negative queue length has
  // no meaning. Both are refused at load rather than met later as a hang or a crash.
  if (cfg.package.frequency <= 0) {
    return std::unexpected(
        fmt::format("package.frequency must be greater than 0 (got {})", cfg.package.frequency));
  }
  if (cfg.package.queuelen < 0) {
    return std::unexpected(
        fmt::format("package.queuelen must not be negative (got {})", cfg.package.queuelen));
  }
  // The listener would refuse it at the end of the start, after every task had begun.
  if (cfg.http.enabled && (cfg.http.listen_port < 0 || cfg.http.listen_port > 65535)) {
    return std::unexpected(fmt::format("http.listen_port out of range: {} (must be 0 to 65535)",
                                       cfg.http.listen_port));
  }
  if (cfg.zk_session_timeout != 0 && (cfg.zk_session_timeout < kMinZkSessionTimeout ||
                                      cfg.zk_session_timeout > kMaxZkSessionTimeout)) {
    return std::unexpected(
        fmt::format("zk_session_timeout out of range: {} (must be 0 or {} to {})",
                    cfg.zk_session_timeout, kMinZkSessionTimeout, kMaxZkSessionTimeout));
  }
  return {};
}

std::string ConfigToJson(const GlobalConfig& cfg) {
  const ConfigPresence& g = cfg.given;
  TransferConfig transfer = cfg.transfer;
  if (!transfer.token.empty()) transfer.token = "******";
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Field("ip", cfg.ip).Field("zk", cfg.zk).Field("zk_session_timeout", cfg.zk_session_timeout);
  WriteSection(w, "plugin", cfg.plugin, g.plugin, kPluginFields);
  WriteSection(w, "heartbeat", cfg.heartbeat, g.heartbeat, kHeartbeatFields);
  WriteSection(w, "transfer", transfer, g.transfer, kTransferFields);
  WriteSection(w, "interval", cfg.interval, g.interval, kIntervalFields);
  WriteSection(w, "log", cfg.log, g.log, kLogFields);
  WriteSection(w, "limit", cfg.limit, g.limit, kLimitFields);
  WriteCollector(w, cfg);
  WriteSection(w, "http", cfg.http, g.http, kHttpFields);
  WriteSection(w, "package", cfg.package, g.package, kPackageFields);
  WriteSection(w, "resend", cfg.resend, g.resend, kResendFields);
  w.EndObject();
  return out;
}

// Longest configuration file read: real ones are a few KiB, and `-c /dev/zero` must end in the
// load line rather than eat the host's memory.
constexpr size_t kMaxConfigBytes = 16 << 20;

std::expected<GlobalConfig, std::string> ReadConfigFile(const std::string& path,
                                                        std::vector<std::string>* warnings) {
  if (path.empty()) {
    return std::unexpected("[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format(
        "[ERROR][config][LoadConfig] config file: {} is not existent. maybe you need `mv "
        "cfg.example.json cfg.json`",
        path));
  }
  auto text = ToString(path, kMaxConfigBytes);
  if (!text) {
    return std::unexpected(fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: {}",
                                       path, text.error().text));
  }
  std::vector<std::string> found;
  auto cfg = ParseConfig(*text, warnings != nullptr ? &found : nullptr);
  if (!cfg) {
    return std::unexpected(fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}",
                                       path, cfg.error()));
  }
  if (auto ok = ValidateConfig(*cfg); !ok) {
    return std::unexpected(
        fmt::format("[ERROR][config][LoadConfig] config file: {} refused: {}", path, ok.error()));
  }
  if (const char* token = std::getenv(kTransferTokenEnv); token != nullptr && *token != '\0') {
    cfg->transfer.token = token;
  }
  if (warnings != nullptr) {
    std::vector<std::string> more = ConfigWarnings(*cfg);
    found.insert(found.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    *warnings = std::move(found);
  }
  return std::move(*cfg);
}

// Swaps in the whole new configuration except for one case: when the new ip holds no address and
// the current one does, the current ip is kept. Reloading a file without an ip therefore does not
// lose the address already known.
void ConfigStore::Replace(GlobalConfig cfg) {
  Update([&](GlobalConfig& current) {
    // Must be taken before the assignment below overwrites current.
    std::string known_ip = std::move(current.ip);
    // Moves from the captured cfg, so this function must run only once per Replace.
    current = std::move(cfg);
    if (!HasAddress(current.ip) && HasAddress(known_ip)) current.ip = std::move(known_ip);
  });
}

std::expected<void, std::string> ConfigStore::Load(const std::string& path, bool report) {
  {
    core::MutexLock lock(file_mu_);
    file_ = path;
  }
  auto cfg = ReadConfigFile(path);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  Replace(std::move(*cfg));
  if (report) Console("[INFO][config][LoadConfig] read config file:", path, "success");
  return {};
}

}  // namespace core
