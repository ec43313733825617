/*
 * Checks how RequestText renders protobuf messages on one line: in text format, with the token
 * left out. The results are compared with exact strings, and one is also parsed back to show that
 * nothing but the token was lost.
 */
#include "rpc/proto_text.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "telvar3.pb.h"

namespace rpc {
namespace {

TEST(RequestTextTest, TransferRequestWithoutToken) {
  telvar3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("10.0.0.1");
  req.set_token("0123456789");
  auto* mv = req.add_metricvalues();
  mv->set_metric("sys.host.cpu.idle");
  mv->set_tags("cpu=cpu0");
  mv->set_value(99.5);
  mv->set_timestamp(1700000000);
  mv->set_metrictype("gauge");
  mv->set_frequency(60);
  // The quotes must come out escaped, while the UTF-8 characters stay readable instead of turning
  // into octal escapes.
  req.add_metricvalues()->set_endpoint("主机\"x\"");
  // A message with no fields set still prints as an empty pair of braces, which keeps the number
  // of repeated elements right when parsing back.
  req.add_metricvalues();

  const std::string text = RequestText(req);
  EXPECT_EQ(text,
            "SessionId: \"s-1\" Ip: \"10.0.0.1\" MetricValues { Metric: \"sys.host.cpu.idle\" "
            "Tags: \"cpu=cpu0\" Value: 99.5 Timestamp: 1700000000 MetricType: \"gauge\" "
            "Frequency: 60 } MetricValues { Endpoint: \"主机\\\"x\\\"\" } MetricValues { }");
  // Neither the token's value nor its field name may appear.
  EXPECT_EQ(text.find("0123456789"), std::string::npos);
  EXPECT_EQ(text.find("Token"), std::string::npos);

  // It is still the text format: it parses back to the request minus its token.
  telvar3::TransferRequest back;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back));
  req.clear_token();
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
}

TEST(RequestTextTest, OtherRequests) {
  telvar3::TransferStringRequest sreq;
  sreq.set_token("secret");
  // With the token as its only field, the request renders as an empty string.
  EXPECT_EQ(RequestText(sreq), "");
  sreq.add_metricvalues()->set_value("up");
  EXPECT_EQ(RequestText(sreq), "MetricValues { Value: \"up\" }");

  telvar3::HeartbeatAliveRequest hb;
  hb.set_ip("1.2.3.4");
  hb.set_count(-3);
  EXPECT_EQ(RequestText(hb), "Ip: \"1.2.3.4\" Count: -3");

  telvar3::MonitorItemsResponse items;
  // A repeated number is written as one named field per value, not as a bracketed list.
  items.add_monitorports(22);
  items.add_monitorports(80);
  EXPECT_EQ(RequestText(items), "MonitorPorts: 22 MonitorPorts: 80");
}

}  // namespace
}  // namespace rpc
