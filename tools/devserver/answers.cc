/*
 * Turns JSON text into the two protobuf messages of a heartbeat answer and keeps the last good
 * result for one path. ParseAnswers picks a list by top-level key, ParseList appends one message
 * per array element, and ParseEntry leaves the value checks to protobuf; the first error ends the
 * parse and travels up with its position. Get compares a stat stamp with the stored one and parses
 * again only when they differ. Load returns its errors to the caller, while Get logs them and
 * hands back the older answers.
 */
#include "answers.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace devserver {
namespace {

using nlohmann::json;

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only: 'S' (83) becomes 's' (115), and other bytes must match exactly,
    // whatever the locale is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Parses one entry into `msg`: keys are renamed to the message's field names
// first, so that "scriptmd5" fills ScriptMD5, then protobuf's JSON reader
// checks the value types.
std::expected<void, std::string> ParseEntry(const json& entry, google::protobuf::Message* msg,
                                            const std::string& where) {
  if (!entry.is_object()) return std::unexpected(where + ": expected an object");
  const google::protobuf::Descriptor* desc = msg->GetDescriptor();
  json renamed = json::object();
  for (const auto& [key, value] : entry.items()) {
    if (key.starts_with('_')) continue;
    const google::protobuf::FieldDescriptor* field = nullptr;
    for (int i = 0; i < desc->field_count() && field == nullptr; ++i) {
      if (SameIgnoringCase(desc->field(i)->name(), key)) field = desc->field(i);
    }
    if (field == nullptr) return std::unexpected(where + ": unknown key \"" + key + "\"");
    // Keys that differ only in case land on the same field. The JSON object iterates in sorted
    // order, capitals first, so with both "Id" and "id" present the value of "id" is the one kept.
    renamed[field->name()] = value;
  }
  google::protobuf::util::JsonParseOptions opts;
  auto status = google::protobuf::util::JsonStringToMessage(renamed.dump(), msg, opts);
  if (!status.ok()) return std::unexpected(where + ": " + std::string(status.message()));
  return {};
}

template <typename AddFn>
std::expected<void, std::string> ParseList(const json& list, std::string_view name, AddFn add) {
  if (list.is_null()) return {};
  if (!list.is_array()) return std::unexpected(std::string(name) + ": expected an array");
  for (size_t i = 0; i < list.size(); ++i) {
    // add() appends the message before it is filled, so a failing entry stays in the list;
    // ParseAnswers then drops the whole result. Indexes count from 0: the second plugin is
    // "plugins[1]".
    auto r = ParseEntry(list[i], add(), std::string(name) + "[" + std::to_string(i) + "]");
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::expected<HeartbeatAnswers, std::string> ParseAnswers(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) return std::unexpected("expected a JSON object at the top");

  HeartbeatAnswers out;
  for (const auto& [key, value] : doc.items()) {
    std::expected<void, std::string> r;
    if (key.starts_with('_')) continue;
    if (SameIgnoringCase(key, "plugins")) {
      r = ParseList(value, "plugins", [&] { return out.monitor.add_monitoritems(); });
    } else if (SameIgnoringCase(key, "processes")) {
      r = ParseList(value, "processes", [&] { return out.monitor.add_monitorprocesses(); });
    } else if (SameIgnoringCase(key, "keyword_rules")) {
      r = ParseList(value, "keyword_rules", [&] { return out.rules.add_klogconfs(); });
    } else if (SameIgnoringCase(key, "ports")) {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::unexpected("ports: expected an array of port numbers");
      for (size_t i = 0; i < value.size(); ++i) {
        const json& p = value[i];
        // The type test has to come first, because get on a string would throw outside the try
        // block above. 80.0 is refused as a float, and an unsigned number too large for int64_t
        // turns negative and fails the lower bound.
        if (!p.is_number_integer() || p.get<int64_t>() < 1 || p.get<int64_t>() > 65535) {
          return std::unexpected("ports[" + std::to_string(i) +
                                 "]: expected a port from 1 to 65535");
        }
        out.monitor.add_monitorports(p.get<uint32_t>());
      }
    } else {
      return std::unexpected("unknown key \"" + key +
                             "\" (expected plugins, processes, ports, keyword_rules)");
    }
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

std::string Summary(const HeartbeatAnswers& a) {
  std::ostringstream s;
  s << a.monitor.monitoritems_size() << " plugins, " << a.monitor.monitorprocesses_size()
    << " processes, " << a.monitor.monitorports_size() << " ports, " << a.rules.klogconfs_size()
    << " keyword rules";
  return s.str();
}

AnswerFile::AnswerFile(std::string path, std::FILE* log)
    : path_(std::move(path)), log_(log), current_(std::make_shared<HeartbeatAnswers>()) {}

std::expected<AnswerFile::Stamp, std::string> AnswerFile::StampOf() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::expected<std::shared_ptr<const HeartbeatAnswers>, std::string> AnswerFile::Read() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream text;
  // An empty file gives empty text, which the JSON parser refuses, so truncating the file leaves
  // the older answers in use.
  text << in.rdbuf();
  auto parsed = ParseAnswers(text.str());
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_shared<const HeartbeatAnswers>(std::move(*parsed));
}

std::expected<void, std::string> AnswerFile::Load() {
  if (path_.empty()) return {};
  std::lock_guard lock(mu_);
  // The stamp is taken before the read. If the file is written in between, the stored stamp is the
  // older one, and the next Get sees a difference and reads again; the other order could pair old
  // text with a new stamp and miss the edit.
  auto stamp = StampOf();
  if (!stamp) return std::unexpected(path_ + ": " + stamp.error());
  auto read = Read();
  if (!read) return std::unexpected(path_ + ": " + read.error());
  current_ = *read;
  stamp_ = *stamp;
  return {};
}

std::shared_ptr<const HeartbeatAnswers> AnswerFile::Get() {
  if (path_.empty()) return current_;
  // The lock is held across the read: the file is small and local, and two
  // calls must not both report the same bad edit.
  std::lock_guard lock(mu_);
  auto stamp = StampOf();
  if (!stamp) {
    if (!missing_reported_) {
      std::fprintf(log_, "devserver: %s: %s; keeping the previous answers\n", path_.c_str(),
                   stamp.error().c_str());
      std::fflush(log_);
      missing_reported_ = true;
    }
    return current_;
  }
  missing_reported_ = false;
  if (*stamp == stamp_) return current_;
  // Recorded before the outcome is known, so a file that fails to parse is not read and logged
  // again on every call until its stamp changes.
  stamp_ = *stamp;
  auto read = Read();
  if (!read) {
    std::fprintf(log_, "devserver: %s: %s; keeping the previous answers\n", path_.c_str(),
                 read.error().c_str());
  } else {
    // Replaces only the pointer: a caller still holding the earlier answers keeps them alive and
    // unchanged.
    current_ = *read;
    std::fprintf(log_, "devserver: reloaded %s: %s\n", path_.c_str(), Summary(*current_).c_str());
  }
  std::fflush(log_);
  return current_;
}

}  // namespace devserver
