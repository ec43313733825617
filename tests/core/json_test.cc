/*
 * Checks the JSON writer and reader against fixed texts, against each other, and against
 * nlohmann::json, strtod and std::to_chars as outside references. Writer tests append to a string
 * and compare it byte for byte. Most reader tests go through ParseRec, which lets JsonReader walk
 * the text, calls back for keys and elements, and then asks Finish for the verdict. A type error
 * does not stop the walk, so a syntax error further on can still replace it; that is why the
 * verdict comes last. The round-trip tests join both halves by reading back what the writer
 * produced.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace core {
namespace {

// Starts from an empty string, so the result is exactly what AppendJsonString added, surrounding
// quotes included.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"cpu number(soft_irq > 50)", R"j("cpu number(soft_irq \u003e 50)")j"},
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"cpu使用率", "\"cpu使用率\""},                // other UTF-8 stays as it is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // 4-byte sequence
      {"\u2028", "\"\u2028\""},
      // Invalid UTF-8 never reaches the output: each bad byte becomes \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE4\xBD", R"("\ufffd\ufffd")"},            // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.in), c.want) << "input: " << c.in;
    // Whatever we write, a strict reader accepts.
    EXPECT_TRUE(nlohmann::json::accept(Str(c.in))) << c.want;
  }
}

TEST(JsonWriterTest, VeryLongTextAcrossPieces) {
  // Texts above 1 MiB are escaped in pieces; no sequence may break at a seam.
  std::string text;
  while (text.size() < (1u << 20) + (1u << 16)) text += "中<a\"\xF0\x9F\x98\x80\n";
  // The unit is 11 bytes (3 + 1 + 1 + 1 + 4 + 1), so the text ends at 101283 units, or 1114113
  // bytes. Offset 1048576 is one past a multiple of 11, so a cut at exactly 1 MiB would land after
  // the first byte of 中. The brackets make a document around the string and show that existing
  // content of out is kept.
  std::string out = "[";
  AppendJsonString(out, text);
  out += "]";
  auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc[0].get<std::string>(), text);
  EXPECT_EQ(out.find('<'), std::string::npos);
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside that range
  // an exponent is used. The pairs 1e20/1e21 and 1e-6/1e-7 sit on both sides of the switch. A
  // positive exponent carries a plus sign and a one-digit exponent has no leading zero: 1e-7, not
  // 1e-07.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {12.3, "12.3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e6, "1000000"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in));
    EXPECT_EQ(out, c.want);
    // -0.0 compares equal to 0, so the sign of zero is checked by the text comparison above and
    // not by this line.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in) << out;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), kInf, -kInf}) {
    // The "x" shows that a refused value leaves earlier output untouched, with no partial number
    // behind it.
    std::string out = "x";
    EXPECT_FALSE(AppendJsonDouble(out, bad));
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonWriterTest, DoublesRoundTrip) {
  // Shortest form must still read back bit for bit.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // The xorshift steps start from a fixed nonzero seed, so each run sees the same values; a zero
  // state would stay zero forever. Copying the raw bits into a double, instead of converting the
  // integer, spreads the samples over all exponents, signs and subnormals. Patterns that are
  // infinity or NaN are skipped because they have no JSON form.
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    std::memcpy(&d, &x, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, d));
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
  }
}

TEST(JsonWriterTest, FastDoublePathsMatchTheGeneralForm) {
  // Whole numbers and one-decimal values take a shortcut; it must print the
  // very text the shortest-form conversion prints.
  auto general = [](double v) {
    // Reference text for the shortcut. std::to_chars would write 1e-07 where the writer gives
    // 1e-7, so this comparison holds just for values in plain notation. The values below stay
    // there: the smallest nonzero magnitude is 1e-5 and the largest is below 1e15. A value added
    // outside that range would need the exponent adjusted here.
    char buf[64];
    const double a = std::fabs(v);
    auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, fmt).ptr);
  };
  std::vector<double> values = {
      0.1,        -0.1, 0.5,  1.5,  99.9, 100.1, 123456.7, -98765.4, 999999999999999.9,
      1e15 - 0.5, 0.05, 0.15, 1e-5, 2.25};
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 30000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder lies in 0..2000000000, so whole lies in -1000000000..1000000000. A whole of
    // 123 yields 12.3, 1.23, 123 and 12300000: one decimal, two decimals, and whole numbers small
    // and large. The two-decimal values check that the shortcut is not taken where it would lose a
    // digit.
    const int64_t whole = static_cast<int64_t>(x % 2000000001) - 1000000000;
    values.push_back(static_cast<double>(whole) / 10);
    values.push_back(static_cast<double>(whole) / 100);
    values.push_back(static_cast<double>(whole));
    values.push_back(static_cast<double>(whole) * 1e6 / 10);
  }
  for (double v : values) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, v));
    ASSERT_EQ(out, general(v)) << v;
  }
}

TEST(JsonWriterTest, RecordsArraysAndMaps) {
  std::string out;
  JsonWriter w(out);
  std::unordered_map<std::string, int64_t> counts = {{"b", 2}, {"a", 1}, {"Z", 3}, {"ab", 4}};
  std::map<std::string, std::string> texts = {{"y", "<"}, {"x", ""}};
  std::vector<std::string> list = {"p", "q"};
  std::optional<std::vector<std::string>> absent;
  // FieldOmitEmpty drops the empty string, 0 and false, but keeps the smallest int64, which is
  // spelled as a subtraction because its magnitude does not fit a signed literal. Field writes its
  // key regardless, so an absent optional appears as null. Map keys come out sorted although
  // counts is unordered, which keeps the expected text stable.
  w.BeginObject()
      .Field("Name", "n")
      .FieldOmitEmpty("Empty", std::string())
      .FieldOmitEmpty("Zero", int64_t{0})
      .FieldOmitEmpty("Off", false)
      .FieldOmitEmpty("Kept", int64_t{-9223372036854775807LL - 1})
      .Field("Big", uint64_t{18446744073709551615ull})
      .Field("Counts", counts)
      .Field("Texts", texts)
      .Field("List", list)
      .Field("Absent", absent)
      .Field("Nan", std::nan(""))
      .Key("Nested")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray()
      .EndObject();
  EXPECT_EQ(out, R"({"Name":"n","Kept":-9223372036854775808,"Big":18446744073709551615,)"
                 R"("Counts":{"Z":3,"a":1,"ab":4,"b":2},"Texts":{"x":"","y":"\u003c"},)"
                 R"("List":["p","q"],"Absent":null,"Nan":null,"Nested":[{},[],null]})");
  // NaN is the one value in the chain that JSON cannot express. It becomes null, so the text stays
  // well formed, and ok() is how the caller learns that something was lost.
  EXPECT_FALSE(w.ok());
}

TEST(JsonWriterTest, MapKeysInByteOrder) {
  // Byte order, not locale or signed-char order: 'Z' < 'a' < 0xE4 (UTF-8 lead).
  std::unordered_map<std::string, int> m = {{"\xE4\xB8\xAD", 1}, {"a", 2}, {"Z", 3}};
  std::string out;
  JsonWriter(out).Value(m);
  EXPECT_EQ(out, "{\"Z\":3,\"a\":2,\"\xE4\xB8\xAD\":1}");
}

// ---------------------------------------------------------------------------
// Reader

struct Rec {
  // These defaults double as the untouched state: a null in the input must leave them as they are.
  std::string name;
  double value = 0;
  int64_t ts = 0;
  bool on = false;
  std::vector<int64_t> list;
};

// Object hands each key to the callback, which must consume the value that follows through Read,
// Array or Skip, or the reader would lose its place. The result of Object is ignored on purpose,
// because Finish gives the final verdict, including on text left after the closing brace. A partly
// filled Rec is dropped when Finish fails.
std::expected<Rec, JsonError> ParseRec(std::string_view text) {
  Rec r;
  JsonReader rd(text);
  rd.Object("Rec", [&](std::string_view key) {
    if (KeyIs(key, "Name")) return rd.Read("Rec.Name", r.name);
    if (KeyIs(key, "Value")) return rd.Read("Rec.Value", r.value);
    if (KeyIs(key, "Ts")) return rd.Read("Rec.Ts", r.ts);
    if (KeyIs(key, "On")) return rd.Read("Rec.On", r.on);
    if (KeyIs(key, "List")) {
      // Elements share the label of the list, so a bad element is reported as Rec.List. A failed
      // element is still pushed, which does no harm because Finish then reports an error and the
      // record is discarded.
      return rd.Array("Rec.List", [&] {
        int64_t v = 0;
        bool ok = rd.Read("Rec.List", v);
        r.list.push_back(v);
        return ok;
      });
    }
    // An unknown value is passed over without conversion, so a number too large for a double, such
    // as 1e999, is accepted here.
    return rd.Skip();
  });
  auto done = rd.Finish();
  if (!done) return std::unexpected(done.error());
  return r;
}

TEST(JsonReaderTest, ReadsFieldsWithoutRegardToCase) {
  auto r = ParseRec(
      R"( { "NAME" : "a\u003cb\"\\\/\n\u00e9\ud83d\ude00", "value":-1.5e2, "tS": 42,)"
      R"( "on": true, "list": [1, -2], "unknown": {"x": [1, {"y": null}, "z"]}, "more": 1e999 } )");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "a<b\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r->value, -150);
  EXPECT_EQ(r->ts, 42);
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->list, (std::vector<int64_t>{1, -2}));
}

TEST(JsonReaderTest, NullLeavesFieldsAlone) {
  auto r = ParseRec(R"({"Name":null,"Value":null,"Ts":null,"On":null,"List":null})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->ts, 0);
  EXPECT_TRUE(r->list.empty());
  // A null in place of the whole object also counts as success and gives a record of defaults.
  EXPECT_TRUE(ParseRec("null"));
}

TEST(JsonReaderTest, TypeErrorsNameTheField) {
  struct Case {
    std::string in;
    std::string field;
    JsonType got;
  };
  // An integer field takes plain digits: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one above the int64 maximum. Numbers that are out of range, including
  // 1e400 for a double, count as type errors and not syntax errors.
  const std::vector<Case> cases = {
      {R"({"Value":"1.5"})", "Rec.Value", JsonType::kString},
      {R"({"Name":5})", "Rec.Name", JsonType::kNumber},
      {R"({"Ts":1.5})", "Rec.Ts", JsonType::kNumber},
      {R"({"Ts":1e3})", "Rec.Ts", JsonType::kNumber},
      {R"({"Ts":9223372036854775808})", "Rec.Ts", JsonType::kNumber},
      {R"({"Value":1e400})", "Rec.Value", JsonType::kNumber},
      {R"({"On":"true"})", "Rec.On", JsonType::kString},
      {R"({"List":{}})", "Rec.List", JsonType::kObject},
      {R"({"List":[1,"2"]})", "Rec.List", JsonType::kString},
      {R"([])", "Rec", JsonType::kArray},
      // The first type error wins; parsing goes on past it.
      {R"({"Name":1,"Value":"x"})", "Rec.Name", JsonType::kNumber},
  };
  for (const auto& c : cases) {
    auto r = ParseRec(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind, JsonError::Kind::kType) << c.in;
    EXPECT_EQ(r.error().field, c.field) << c.in;
    EXPECT_EQ(r.error().got, c.got) << c.in;
  }
  // The message quotes the offending literal for a number but not for a string.
  auto r = ParseRec(R"({"Value":"1.5"})");
  EXPECT_EQ(r.error().text, "json: cannot unmarshal string into field Rec.Value of type float64");
  r = ParseRec(R"({"Ts":1.5})");
  EXPECT_EQ(r.error().text, "json: cannot unmarshal number 1.5 into field Rec.Ts of type int64");
}

TEST(JsonReaderTest, SyntaxErrorsBeatTypeErrors) {
  // These must be reported as syntax errors even where a type error was met earlier. The last
  // input has balanced brackets, so it is refused for its 2000 levels of nesting.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      R"({"Name":"x")",
      R"({"Name":"x",})",
      R"({"Name" "x"})",
      R"({"Name":"x"} extra)",
      R"({"Name":"x"}{})",
      R"({"Value":"x", oops})",  // a type error first, then broken JSON
      R"({"Ts":01})",
      R"({"Ts":-})",
      R"({"Ts":1.})",
      R"({"Ts":.5})",
      R"({"Ts":+1})",
      R"({"Value":NaN})",
      R"({"On":tru})",
      R"({"Name":"a\x"})",
      R"({"Name":"a\u12"})",
      "{\"Name\":\"a\nb\"}",
      R"({"List":[1,]})",
      R"({"List":[1 2]})",
      R"({'Name':"x"})",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const auto& in : bad) {
    auto r = ParseRec(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind, JsonError::Kind::kSyntax) << in;
    EXPECT_FALSE(r.error().text.empty());
  }
}

TEST(JsonReaderTest, StringEdgeCases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("\ud800")", "\xEF\xBF\xBD"},    // lone high surrogate
      {R"("\udc00x")", "\xEF\xBF\xBDx"},  // lone low surrogate
      {"\"a\xff\"", "a\xEF\xBF\xBD"},     // invalid UTF-8 byte
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xE4\xB8\xAD\"", "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    // The prefilled text proves that Read replaces the old content, which matters most for the
    // empty string.
    std::string s = "unchanged";
    JsonReader rd(c.in);
    ASSERT_TRUE(rd.Read("s", s));
    ASSERT_TRUE(rd.Finish()) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(JsonReaderTest, WriterOutputReadsBack) {
  const std::vector<std::string> texts = {"", "<&>", "\"\\", "\x01\n", "中文", "a\xffz"};
  for (const auto& t : texts) {
    std::string json;
    AppendJsonString(json, t);
    std::string back;
    JsonReader rd(json);
    ASSERT_TRUE(rd.Read("s", back));
    ASSERT_TRUE(rd.Finish());
    if (t == "a\xffz") {
      EXPECT_EQ(back, "a\xEF\xBF\xBDz");
    } else {
      EXPECT_EQ(back, t);
    }
  }
}

TEST(JsonReaderTest, SpecialBytesAtEveryOffset) {
  // The string scan works eight bytes at a time; put each kind of byte that
  // stops it at every position of a word and around word edges.
  const std::vector<std::string> specials = {"\"",           "\\",   "\n", "\x1f", "\xC3\xA9",
                                             "\xE4\xB8\xAD", "\xff", "<",  "\x7f", " "};
  for (const auto& sp : specials) {
    // Each text has 19 filler bytes plus the special one. The opening quote shifts it by one in
    // the JSON, so pos 7 puts it at offset 8, the start of the second word. The writer meets the
    // raw byte, while the reader meets the escape where one was written.
    for (size_t pos = 0; pos < 20; ++pos) {
      std::string text = std::string(pos, 'a') + sp + std::string(19 - pos, 'b');
      std::string json;
      AppendJsonString(json, text);
      std::string back;
      JsonReader rd(json);
      ASSERT_TRUE(rd.Read("s", back)) << json;
      ASSERT_TRUE(rd.Finish()) << json;
      const std::string want =
          sp == "\xff" ? std::string(pos, 'a') + "\xEF\xBF\xBD" + std::string(19 - pos, 'b') : text;
      EXPECT_EQ(back, want) << json;
    }
  }
  // A raw control byte inside a long string is still refused.
  std::string raw = "\"" + std::string(13, 'a') + "\x01" + std::string(13, 'a') + "\"";
  // The input is built by hand because the writer would have escaped the 0x01. The result of Read
  // is ignored, as Finish must refuse the text anyway.
  std::string out;
  JsonReader rd(raw);
  rd.Read("s", out);
  EXPECT_FALSE(rd.Finish());
}

TEST(CheckJsonDepth, CountsBracketsOutsideStringsOnly) {
  // The object is level 1 and the two arrays are levels 2 and 3, which just fits the limit.
  // Counting the brackets inside the string would go past it.
  EXPECT_TRUE(CheckJsonDepth(R"({"a": [[1]], "b": {"c": "[[[[[[["}})", 3));
  EXPECT_TRUE(CheckJsonDepth(R"(["\"[[[[[["])", 1));  // an escaped quote does not end the string
  // Offsets count from zero and name the bracket that goes too deep: the fourth one, at offset 3.
  EXPECT_EQ(CheckJsonDepth("[[[[]]]]", 3).error(),
            "invalid JSON: nesting deeper than 3 at offset 3");
  // Ten thousand levels are still fine for a reader that allows them.
  EXPECT_TRUE(CheckJsonDepth(std::string(10000, '[') + std::string(10000, ']'), 10000));
}

}  // namespace
}  // namespace core
