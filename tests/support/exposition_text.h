// Reading an exposition text back in tests: its families and the label names of a sample.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace support {

struct ParsedFamily {
  std::string help;
  std::string type;
  std::vector<std::string> sample_lines;
};

// Splits an exposition into families by their HELP lines; fails the test on
// a line that belongs to no announced family.
inline std::map<std::string, ParsedFamily> Parse(const std::string& text) {
  std::map<std::string, ParsedFamily> families;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      EXPECT_NE(sp, std::string::npos) << line;
      families[rest.substr(0, sp)].help = rest.substr(sp + 1);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      families[rest.substr(0, sp)].type = rest.substr(sp + 1);
    } else {
      auto end = line.find_first_of("{ ");
      auto name = line.substr(0, end);
      if (!families.count(name)) {
        ADD_FAILURE() << "sample before its HELP line: " << line;
        continue;
      }
      families[name].sample_lines.push_back(line);
    }
  }
  return families;
}

// The label names of one sample line, in their order.
inline std::vector<std::string> LabelNames(const std::string& sample_line) {
  std::vector<std::string> names;
  auto open = sample_line.find('{');
  if (open == std::string::npos) return names;
  size_t pos = open + 1;
  while (sample_line[pos] != '}') {
    auto eq = sample_line.find('=', pos);
    names.push_back(sample_line.substr(pos, eq - pos));
    pos = eq + 2;  // past ="
    while (sample_line[pos] != '"') pos += sample_line[pos] == '\\' ? 2 : 1;
    ++pos;
    if (sample_line[pos] == ',') ++pos;
  }
  return names;
}

}  // namespace support
