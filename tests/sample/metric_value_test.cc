/*
 * Pins how a metric sample is built and what it looks like as protobuf bytes and as JSON.
 * NewMetricValue rounds and joins its input; the samples are then copied into generated messages,
 * encoded straight to bytes or written as JSON, and several are read back for comparison. The wire
 * tests compare exact bytes, so a changed field number shows up even where a round trip would
 * still pass. The JSON tests fix key order and spelling on output, the looser matching on input,
 * and how a caller tells text values from other bad input.
 */
#include "sample/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace sample {
namespace {

using namespace std::string_literals;

TEST(NewMetricValueTest, RoundsLikePrintf) {
  struct Case {
    double in;
    double want;
  };
  // Rounding follows the exact binary value, not the decimal as typed. 0.25 is a true tie and goes
  // to the even digit, 0.2; 0.35 and 0.15 are stored slightly low and go down, while 0.05 is
  // stored slightly high and becomes 0.1. Scaling by ten and rounding would get some of these
  // wrong. The last entry is above 2^52, where a double has no fraction left to round.
  const std::vector<Case> cases = {
      {12.345, 12.3}, {0.05, 0.1},      {0.25, 0.2},
      {0.35, 0.3},    {0.15, 0.1},      {99.96, 100.0},
      {-0.25, -0.2},  {-12.345, -12.3}, {1e-9, 0.0},
      {0, 0},         {100, 100},       {2.5, 2.5},
      {0.95, 0.9},    {1e300, 1e300},   {4503599627370497.0, 4503599627370497.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundOneDecimal(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(std::isnan(RoundOneDecimal(std::nan(""))));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(RoundOneDecimal(inf), inf);
  EXPECT_EQ(RoundOneDecimal(-inf), -inf);
  // The sign needs its own check because -0.0 compares equal to 0.0, so EXPECT_EQ could not see it
  // lost.
  EXPECT_TRUE(std::signbit(RoundOneDecimal(-0.04)));  // "-0.0", as printf gives it
}

TEST(NewMetricValueTest, AgreesWithPrintfOnRandomValues) {
  // The fixed seed gives the same values on each run, so a failure can be repeated. Magnitudes
  // stay below 1e18, which fits easily in the buffer.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> exp(-8, 17);
  char buf[512];
  for (int i = 0; i < 200000; ++i) {
    double v = mant(rng) * std::pow(10.0, exp(rng));
    if (i % 4 == 0) v = std::round(v * 100) / 100;  // many near-ties
    std::snprintf(buf, sizeof buf, "%.1f", v);
    ASSERT_EQ(RoundOneDecimal(v), std::strtod(buf, nullptr)) << buf;
  }
}

// Tags are joined with commas in the order given, with no trailing comma and an empty string for
// no tags. Endpoint, timestamp and frequency keep their defaults, so the caller has to fill them
// in.
TEST(NewMetricValueTest, FillsNameTypeTagsAndValueOnly) {
  auto mv = NewMetricValue("sys.host.disk.df.used", "gauge", {"device=sda", "mount=/"}, 12.345);
  EXPECT_EQ(mv.metric, "sys.host.disk.df.used");
  EXPECT_EQ(mv.metric_type, "gauge");
  EXPECT_EQ(mv.tags, "device=sda,mount=/");
  EXPECT_EQ(mv.value, 12.3);
  EXPECT_EQ(mv.endpoint, "");
  EXPECT_EQ(mv.timestamp, 0);
  EXPECT_EQ(mv.frequency, 0);

  EXPECT_EQ(NewMetricValue("m", "gauge", {}, 1).tags, "");
  EXPECT_EQ(NewMetricValue("m", "gauge", {"cpu=cpu0"}, 1).tags, "cpu=cpu0");
  std::vector<std::string> tags = {"iface=eth0", "a=b", "c=d"};
  EXPECT_EQ(NewMetricValue("m", "gauge", tags, 1).tags, "iface=eth0,a=b,c=d");
}

// ---------------------------------------------------------------------------
// Wire form

std::string Bytes(const google::protobuf::Message& m) {
  std::string s;
  // EXPECT is used because the fatal ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(m.SerializeToString(&s));
  return s;
}

TEST(WireFormTest, ZeroFieldsStayOffTheWire) {
  MetricValue mv;
  mv.metric = "m";
  mv.endpoint = "e";
  mv.tags = "t";
  mv.timestamp = 1;
  telvar3::TransferRequest::MetricValue p;
  ToProto(mv, &p);
  // Each tag byte is the field number times 8 plus the wire type: 0x22 is field 4 with a length,
  // 0x40 is field 8 as a varint. The literal is broken before the letter e because a hex escape
  // would otherwise take it as another digit.
  EXPECT_EQ(Bytes(p),
            "\x22\x01m\x2a\x01"
            "e\x32\x01t\x40\x01"s);

  EXPECT_EQ(Bytes(telvar3::TransferRequest::MetricValue()), "");
  EXPECT_EQ(Bytes(telvar3::TransferResponse()), "");
}

TEST(WireFormTest, FullSampleAndRequestBytes) {
  MetricValue mv{"m", "e", "t", 1.0, -1, "gauge", 60};
  telvar3::TransferRequest req;
  req.set_sessionid("s");
  req.set_ip("i");
  req.set_token("k");
  AppendSamples(std::span<const MetricValue>(&mv, 1), &req);
  // The s suffix keeps the zero bytes of the double; a plain C string would end at the first of
  // them.
  const std::string sample =
      "\x22\x01m\x2a\x01"
      "e\x32\x01t"
      "\x39\x00\x00\x00\x00\x00\x00\xf0\x3f"          // Value 7, fixed64 1.0
      "\x40\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"  // Timestamp 8, -1 as 10-byte varint
      "\x4a\x05gauge"                                 // MetricType 9
      "\x50\x3c"s;                                    // Frequency 10
  EXPECT_EQ(Bytes(req.metricvalues(0)), sample);
  // The sample is 38 bytes long, below 128, so its length prefix fits in the single byte made by
  // the cast. The token is field 4 and therefore follows the samples, which are field 3.
  EXPECT_EQ(Bytes(req),
            "\x0a\x01s\x12\x01i\x1a"s + static_cast<char>(sample.size()) + sample + "\x22\x01k"s);

  telvar3::TransferRequest back;
  ASSERT_TRUE(back.ParseFromString(Bytes(req)));
  ASSERT_EQ(back.metricvalues_size(), 1);
  EXPECT_EQ(FromProto(back.metricvalues(0)), mv);

  StringMetricValue smv{"m", "e", "t", "v", 5};
  telvar3::TransferStringRequest sreq;
  AppendSamples(std::span<const StringMetricValue>(&smv, 1), &sreq);
  // The text value keeps field number 7 but is length-delimited, hence tag 0x3a where the numeric
  // form has 0x39. The inner length 0x0e is four 3-byte strings plus 2 bytes of timestamp.
  EXPECT_EQ(Bytes(sreq),
            "\x1a\x0e\x22\x01m\x2a\x01"
            "e\x32\x01t\x3a\x01v\x40\x05"s);
  EXPECT_EQ(FromProto(sreq.metricvalues(0)), smv);
}

TEST(WireFormTest, DirectEncodingMatchesTheMessage) {
  const std::string long_text(300, 'x');  // two-byte length prefixes
  // Picked for places where a hand-written encoder may differ from the library: an all-default
  // sample still takes an entry in the list, -0.0 equals zero but has a bit set, and negative
  // integers need ten-byte varints.
  const std::vector<MetricValue> samples = {
      {"sys.host.cpu.idle", "10.0.0.1", "cpu=cpu0", 99.5, 1700000000, "gauge", 60},
      {},
      {"m", "", "", -0.0, -1, "", INT64_MIN},
      {"m", "e", long_text, std::nan(""), INT64_MAX, long_text, -60},
      {"", "", "", std::numeric_limits<double>::infinity(), 0, "", 0},
  };
  struct Case {
    std::string session, ip, token;
    std::vector<MetricValue> samples;
  };
  const std::vector<Case> cases = {
      {"", "", "", {}},
      {"s", "i", "0123456789", samples},
      {"", "", long_text, samples},
      {"sess", "", "", std::vector<MetricValue>(500, samples[0])},
  };
  for (const auto& c : cases) {
    telvar3::TransferRequest req;
    req.set_sessionid(c.session);
    req.set_ip(c.ip);
    req.set_token(c.token);
    AppendSamples(c.samples, &req);
    // The encoder appends, so whatever the buffer already holds must survive in front of the
    // message.
    std::string direct = "prefix";
    EncodeTransferRequest(c.session, c.ip, c.samples, c.token, &direct);
    EXPECT_EQ(direct, "prefix" + Bytes(req));
  }
}

TEST(WireFormTest, ResponseWithOnlyTotalAndLatency) {
  // Total 11 = 1000, Latency 13 = 5, plus a field this reader does not know.
  const std::string wire = "\x58\xe8\x07\x68\x05\xf8\x06\x01"s;
  telvar3::TransferResponse r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.total(), 1000);
  EXPECT_EQ(r.invalid(), 0);
  EXPECT_EQ(r.latency(), 5);
  EXPECT_EQ(r.message(), "");
  EXPECT_EQ(r.sessionid(), "");
  telvar3::TransferStringResponse sr;
  ASSERT_TRUE(sr.ParseFromString(wire));
  EXPECT_EQ(sr.total(), 1000);
  EXPECT_EQ(sr.latency(), 5);
}

TEST(WireFormTest, PortsPackedOnWriteBothFormsOnRead) {
  telvar3::MonitorItemsResponse r;
  r.add_monitorports(22);
  r.add_monitorports(300);
  // Packed form is one tag, a byte length of 3, then the values; 300 is ac 02, or 44 + 2 * 128.
  // The unpacked input below repeats tag 0x18 before each value instead.
  EXPECT_EQ(Bytes(r), "\x1a\x03\x16\xac\x02"s);
  telvar3::MonitorItemsResponse unpacked;
  ASSERT_TRUE(unpacked.ParseFromString("\x18\x16\x18\xac\x02"s));
  EXPECT_EQ(std::vector<uint32_t>(unpacked.monitorports().begin(), unpacked.monitorports().end()),
            (std::vector<uint32_t>{22, 300}));
}

TEST(WireFormTest, HeartbeatMessageNumbers) {
  telvar3::MonitorItem item;
  item.set_id(1);
  item.set_downloaddomainname("d");
  item.set_scripttimeout(3);
  // Output goes by field number, not by the order of the setters: the timeout is field 8 and comes
  // before the domain name, field 9.
  EXPECT_EQ(Bytes(item),
            "\x08\x01\x40\x03\x4a\x01"
            "d"s);
  telvar3::KernelLogConfResponse k;
  k.set_sessionid("s");
  k.add_klogconfs()->set_shortname("x");
  EXPECT_EQ(Bytes(k), "\x32\x03\x2a\x01x\x3a\x01s"s);
  telvar3::MonitorProcess p;
  p.set_processtype(-1);
  // A negative value is sign-extended to 64 bits, which takes ten bytes at seven bits each.
  EXPECT_EQ(Bytes(p), "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
}

// ---------------------------------------------------------------------------
// JSON form

std::string Json(const MetricValue& mv) {
  std::string out;
  EXPECT_TRUE(AppendMetricValueJson(out, mv));
  return out;
}

TEST(JsonFormTest, ZeroValuesLeftOut) {
  MetricValue mv{"m", "e", "t", 0, 1700000000, "", 0};
  EXPECT_EQ(Json(mv), R"({"Metric":"m","Endpoint":"e","Tags":"t","Timestamp":1700000000})");
  EXPECT_EQ(Json(MetricValue{}), "{}");
  MetricValue full{"sys.host.cpu.idle", "10.0.0.1", "cpu=cpu0", 99.5, 1700000000, "gauge", 60};
  EXPECT_EQ(Json(full),
            R"({"Metric":"sys.host.cpu.idle","Endpoint":"10.0.0.1","Tags":"cpu=cpu0",)"
            R"("Value":99.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  // The writer-based form agrees byte for byte.
  for (const auto& m : {mv, full, MetricValue{}, MetricValue{"<&>", "", "", -0.0, 0, "", -1}}) {
    std::string a, b;
    ASSERT_TRUE(AppendMetricValueJson(a, m));
    core::JsonWriter w(b);
    WriteMetricValueJson(w, m);
    EXPECT_EQ(a, b);
  }
}

// The two writers report failure differently. The append form returns false and leaves the output
// as it was; the writer form returns nothing, so its caller has to check ok() afterwards.
TEST(JsonFormTest, NonFiniteValueHasNoJsonForm) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendMetricValueJson(out, MetricValue{"m", "", "", v, 0, "", 0}));
    EXPECT_EQ(out, "x");
    std::string doc;
    core::JsonWriter w(doc);
    WriteMetricValueJson(w, MetricValue{"m", "", "", v, 0, "", 0});
    EXPECT_FALSE(w.ok());
  }
}

TEST(JsonFormTest, RoundTrip) {
  // The 64-bit limits catch a parser that goes through double, which cannot hold INT64_MAX
  // exactly.
  const std::vector<MetricValue> samples = {
      {"sys.host.cpu.idle", "10.0.0.1", "cpu=cpu0", 99.5, 1700000000, "gauge", 60},
      {"a\"b\\c\n<d>&", "中文", "k=v,x=y", -1e-300, -5, "counter", INT64_MAX},
      {"m", "", "", 1.7976931348623157e308, INT64_MIN, "", 0},
      {},
  };
  for (const auto& mv : samples) {
    auto back = ParseMetricValueJson(Json(mv));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, mv) << Json(mv);
  }
}

TEST(JsonFormTest, KeysWithoutRegardToCaseUnknownIgnored) {
  // Metricx comes last on purpose: matching keys by prefix would overwrite the metric with "no".
  auto mv = ParseMetricValueJson(
      R"({"metric":"m","ENDPOINT":"e","tAgS":"t","value":1.5,"timestamp":7,)"
      R"("metrictype":"gauge","FREQUENCY":60,"Extra":{"a":[1,2]},"Metricx":"no"})");
  ASSERT_TRUE(mv) << mv.error().text;
  EXPECT_EQ(*mv, (MetricValue{"m", "e", "t", 1.5, 7, "gauge", 60}));
}

TEST(JsonFormTest, SpoolLineFailures) {
  // Each of these is a line the refill must count as unparsable.
  for (std::string line : {"", "null", "[]", "\"x\"", "{\"Metric\":\"m\"", "{\"Value\":\"1\"}",
                           "{\"Timestamp\":1.5}", "{} {}"}) {
    EXPECT_FALSE(ParseMetricValueJson(line)) << line;
  }
}

TEST(JsonFormTest, SampleListsAndTheStringValueCase) {
  auto list = ParseMetricValuesJson(
      R"([{"Metric":"a","Endpoint":"e","Value":1},{"metric":"b","value":2.5}])");
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].metric, "b");
  EXPECT_EQ((*list)[1].value, 2.5);

  EXPECT_TRUE(ParseMetricValuesJson("null").value().empty());
  EXPECT_TRUE(ParseMetricValuesJson(" [ ] ").value().empty());

  // A Value given as a string: retry as text samples.
  const std::string text_body = R"([{"Metric":"a","Endpoint":"e","Value":"up","Timestamp":3}])";
  // The order a caller follows: parse as numbers, ask IsStringValueError about the failure, and
  // only then parse the same body as text.
  auto bad = ParseMetricValuesJson(text_body);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsStringValueError(bad.error()));
  auto text = ParseStringMetricValuesJson(text_body);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->at(0), (StringMetricValue{"a", "e", "", "up", 3}));

  // Mixed numbers and strings: neither form reads it.
  const std::string mixed = R"([{"Metric":"a","Value":1},{"Metric":"b","Value":"x"}])";
  ASSERT_FALSE(ParseMetricValuesJson(mixed));
  // The numeric error still points to a string value, so the retry is tried and then fails on the
  // number 1.
  EXPECT_TRUE(IsStringValueError(ParseMetricValuesJson(mixed).error()));
  EXPECT_FALSE(ParseStringMetricValuesJson(mixed));

  // Other failures are not the string-value case.
  for (std::string body : {"", "{}", R"([{"Metric":1,"Value":"x"}])", R"([{"Value":"x"},)",
                           R"([{"Timestamp":"1"}])", R"([null])", R"([{"Value":true}])"}) {
    auto r = ParseMetricValuesJson(body);
    ASSERT_FALSE(r) << body;
    EXPECT_FALSE(IsStringValueError(r.error())) << body << ": " << r.error().text;
  }
}

TEST(JsonFormTest, TransferRequestObject) {
  auto req = ParseTransferRequestJson(
      R"({"sessionid":"s1","IP":"1.2.3.4","token":"0123456789",)"
      R"("metricvalues":[{"Metric":"sys.cpu.idle","Endpoint":"h","Value":3,"Timestamp":9}],"x":1})");
  ASSERT_TRUE(req) << req.error().text;
  EXPECT_EQ(req->sessionid(), "s1");
  EXPECT_EQ(req->ip(), "1.2.3.4");
  EXPECT_EQ(req->token(), "0123456789");
  ASSERT_EQ(req->metricvalues_size(), 1);
  EXPECT_EQ(req->metricvalues(0).metric(), "sys.cpu.idle");
  EXPECT_EQ(req->metricvalues(0).value(), 3);

  std::string out;
  core::JsonWriter w(out);
  // Written keys use fixed spelling and order whatever the input had. With the flag false the
  // token is dropped, and the sample's unset fields are left out too.
  WriteTransferRequestJson(w, *req, /*with_token=*/false);
  EXPECT_EQ(out, R"({"SessionId":"s1","Ip":"1.2.3.4","MetricValues":[{"Metric":"sys.cpu.idle",)"
                 R"("Endpoint":"h","Value":3,"Timestamp":9}]})");

  EXPECT_FALSE(ParseTransferRequestJson("not json"));
  EXPECT_FALSE(ParseTransferRequestJson("[]"));
  // A bad element or a non-array list fails the whole request; it is not skipped.
  EXPECT_FALSE(ParseTransferRequestJson(R"({"MetricValues":[null]})"));
  EXPECT_FALSE(ParseTransferRequestJson(R"({"MetricValues":{}})"));
}

}  // namespace
}  // namespace sample
