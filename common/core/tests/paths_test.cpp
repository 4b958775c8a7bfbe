#include "common/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace {

namespace fs = std::filesystem;
namespace paths = common::paths;

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path passwd_home() { return fs::path(::getpwuid(::getuid())->pw_dir); }

TEST(Paths, HomeFolderComesFromAnAbsoluteHomeElseThePasswdEntry) {
  struct Case {
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/srv/somewhere", "/srv/somewhere"},
      {"relative/home", passwd_home()},
      {"", passwd_home()},
      {std::nullopt, passwd_home()},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto r = paths::home_dir();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.home.value_or("(unset)");
    EXPECT_EQ(*common::home_dir(), c.expected);
  }
}

TEST(Paths, XdgFoldersIgnoreRelativeValues) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::optional<std::string> data, config;
    fs::path data_expected, config_expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/home/tester/.local/share", "/home/tester/.config"},
      {"/x/data", "/x/config", "/x/data", "/x/config"},
      {"rel/data", "", "/home/tester/.local/share", "/home/tester/.config"},
  };
  for (const auto& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(*paths::data_dir(), c.data_expected);
    EXPECT_EQ(*paths::config_dir(), c.config_expected);
  }
}

TEST(Paths, UsersFromThePasswdDatabase) {
  auto name = paths::user_name();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, ::getpwuid(::getuid())->pw_name);
  auto home = paths::user_home(*name);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, passwd_home());

  auto root = paths::user_home("root");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, fs::path(::getpwnam("root")->pw_dir));
  auto nobody = paths::user_home("no-such-user-orvella");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().message(), "no user database entry for user no-such-user-orvella");
}

}  // namespace
