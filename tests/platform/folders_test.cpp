#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace norvane {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FoldersTest, TheCacheFolderIsTheUsersOwn) {
    ScopedEnv home("HOME", "/home/ivan");
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/ivan");
        EXPECT_EQ(userCacheFolder(), "/var/cache/ivan");
    }
    for (const char* ignored : {"", "relative/cache"}) {
        SCOPED_TRACE(ignored);
        ScopedEnv xdg("XDG_CACHE_HOME", ignored);
        EXPECT_EQ(userCacheFolder(), "/home/ivan/.cache");
    }
    // Without a home there is no folder of the user's own; a shared one is never used instead.
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_THROW(userCacheFolder(), std::runtime_error);
}

}  // namespace
}  // namespace norvane
