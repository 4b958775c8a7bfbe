#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/link/identity/device.hpp"
#include "common/core/random.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
constexpr const char* kServer = "https://ov.example.com";

class BridgeLinkIdentity : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvella-identity-" + common::random::hex(8));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "identity" / "device.json"; }
  void write(const std::string& text) {
    fs::create_directories(dir_ / "identity");
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string record(std::string secret, std::string server, std::string name,
                            std::string extra = "") {
    return R"({"id":"0b6c1f2e-8f6a-4c1e-9d0a-6b2f3c4d5e6f","secret":")" + secret + R"(","server":")" + server +
           R"(","name":")" + name + "\"" + extra + "}";
  }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(BridgeLinkIdentity, FirstStartCreatesThenReadsBackUnderOneLock) {
  common::json::Uuid id;
  {
    auto first = identity::load_device_identity(dir_, kServer);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    const auto& made = first->identity;
    EXPECT_TRUE(identity::is_device_secret(made.secret.reveal()));
    EXPECT_EQ(made.server, kServer);
    EXPECT_FALSE(made.name.empty());
    EXPECT_EQ(made.id.bytes[6] >> 4, 4);
    id = made.id;
    EXPECT_EQ(read(), made.serialize());
    EXPECT_TRUE(read().starts_with("{\"id\":\"" + made.id.to_string() + "\",\"secret\":"));
    EXPECT_EQ(mode_of(dir_ / "identity"), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_TRUE(fs::exists(dir_ / "identity" / "running.lock"));
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "identity")) {
      EXPECT_NE(e.path().extension(), ".tmp");
      ++entries;
    }
    EXPECT_EQ(entries, 2u);

    auto second = identity::load_device_identity(dir_, kServer);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), identity::kLockError);
  }
  auto again = identity::load_device_identity(dir_, kServer);
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(again->identity.id, id);
}

TEST_F(BridgeLinkIdentity, RefusedFilesStayAsTheyWere) {
  const std::string good(64, 'a');
  const std::pair<std::string, std::string_view> cases[] = {
      {record(good, std::string(kServer) + "/", "pc"), identity::kOtherServer},
      {record(std::string(63, 'a') + "A", kServer, "pc"), identity::kInvalidContent},
      {record(std::string(63, 'a'), kServer, "pc"), identity::kInvalidContent},
      {record(std::string(65, 'a'), kServer, "pc"), identity::kInvalidContent},
      {record(good, kServer, "   "), identity::kInvalidContent},
      {record(good, kServer, std::string(101, 'n')), identity::kInvalidContent},
      {record(good, kServer, "pc", R"(,"extra":1)"), identity::kCorrupt},
      {R"({"id":"0b6c1f2e-8f6a-4c1e-9d0a-6b2f3c4d5e6f","secret":"x","server":"s"})", identity::kCorrupt},
      {R"({"id":"nope","secret":"x","server":"s","name":"n"})", identity::kCorrupt},
      {"not json", identity::kCorrupt},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    write(text);
    auto r = identity::load_device_identity(dir_, kServer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(read(), text);
  }
  write(record(good, kServer, std::string(100, 'n')));
  auto hundred = identity::load_device_identity(dir_, kServer);
  ASSERT_TRUE(hundred.ok()) << hundred.error().chain();
  EXPECT_EQ(hundred->identity.name.size(), 100u);
}

TEST(BridgeLinkIdentityText, RandomHexAndSecretForm) {
  EXPECT_EQ(identity::random_hex(0), "");
  const auto code = identity::random_hex(8);
  EXPECT_EQ(code.size(), 16u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(identity::is_device_secret(identity::random_hex(32)));
  EXPECT_FALSE(identity::is_device_secret(""));
  EXPECT_FALSE(identity::is_device_secret(std::string(64, 'F')));
  EXPECT_FALSE(identity::is_device_secret(std::string(64, 'g')));
}

}  // namespace
}  // namespace bridge
