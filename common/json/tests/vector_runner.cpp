#include "common/json/tests/vector_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace common::json::vectors {
namespace {

struct VectorCase {
  std::string name;
  std::string reader;
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::string> schema;
  std::optional<bool> zod;
  std::optional<std::string> differs;
};
constexpr auto describe(For<VectorCase>) {
  return record<VectorCase>("VectorCase", required("name", &VectorCase::name), required("reader", &VectorCase::reader),
                            required("input", &VectorCase::input), optional("output", &VectorCase::output),
                            optional("error", &VectorCase::error), optional("schema", &VectorCase::schema),
                            optional("zod", &VectorCase::zod), optional("differs", &VectorCase::differs))
      .omit_absent();
}

struct VectorFile {
  std::vector<VectorCase> cases;
};
constexpr auto describe(For<VectorFile>) {
  return record<VectorFile>("VectorFile", required("cases", &VectorFile::cases));
}

std::map<std::string, Reader>& registry() {
  static std::map<std::string, Reader> readers;
  return readers;
}

std::filesystem::path vector_dir() { return std::filesystem::path(ORVELLA_VECTOR_DIR); }

struct Loaded {
  std::string file;
  std::string problem;  // set when the file itself is malformed
  std::vector<VectorCase> cases;
};

std::vector<Loaded> load_all() {
  std::vector<Loaded> out;
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(vector_dir(), ec))
    if (e.path().extension() == ".json") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    Loaded l;
    l.file = p.filename().string();
    std::ifstream in(p, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = from_text<VectorFile>(buf.str());
    if (!parsed.ok()) {
      l.problem = parsed.error().message();
    } else {
      l.cases = std::move(parsed->cases);
      std::set<std::string> names;
      for (const auto& c : l.cases) {
        if (!names.insert(c.name).second) l.problem = "repeated case name \"" + c.name + "\"";
        if (c.output.has_value() == c.error.has_value())
          l.problem = "case \"" + c.name + "\" needs exactly one of output and error";
      }
      if (l.cases.empty()) l.problem = "no cases";
    }
    out.push_back(std::move(l));
  }
  return out;
}

struct Param {
  std::string file;
  std::string problem;
  VectorCase c;
  std::size_t index = 0;
};

std::vector<Param> params() {
  std::vector<Param> out;
  for (auto& l : load_all()) {
    if (!l.problem.empty()) {
      out.push_back({l.file, l.problem, {}, 0});
      continue;
    }
    const bool ours = std::any_of(l.cases.begin(), l.cases.end(),
                                  [](const VectorCase& c) { return registry().count(c.reader) != 0; });
    if (!ours) continue;
    for (std::size_t i = 0; i < l.cases.size(); ++i) out.push_back({l.file, "", l.cases[i], i});
  }
  return out;
}

std::string test_name(const testing::TestParamInfo<Param>& info) {
  std::string raw = info.param.file.substr(0, info.param.file.rfind('.')) + "_" + std::to_string(info.param.index) +
                    "_" + info.param.c.name;
  std::string out;
  for (const char ch : raw) out.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return out;
}

class Vector : public testing::TestWithParam<Param> {};

TEST_P(Vector, Case) {
  const Param& p = GetParam();
  ASSERT_TRUE(p.problem.empty()) << p.file << ": " << p.problem;
  const auto it = registry().find(p.c.reader);
  ASSERT_NE(it, registry().end()) << "no reader registered for " << p.c.reader;
  const auto got = it->second(p.c.input);
  if (p.c.output) {
    ASSERT_TRUE(got.ok()) << p.c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *p.c.output) << p.c.name;
  } else {
    ASSERT_FALSE(got.ok()) << p.c.name << ": read as " << *got;
    EXPECT_EQ(got.error().message(), *p.c.error) << p.c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Vector, testing::ValuesIn(params()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Vector);

}  // namespace

bool register_reader(std::string name, Reader reader) {
  registry().insert_or_assign(std::move(name), std::move(reader));
  return true;
}

std::vector<std::string> differing_cases() {
  std::vector<std::string> out;
  for (const auto& l : load_all())
    for (const auto& c : l.cases)
      if (c.differs) out.push_back(l.file + ": " + c.name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace common::json::vectors
