#include <fontconfig/fontconfig.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/font_configuration.h"

namespace norvane {
namespace {

class Loader {
  public:
    // Joined at the process's end as well, should no text ever have been shown.
    ~Loader() { await(); }

    void start() {
        if (thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            next_ = nullptr;
            settled_ = false;
        }
        thread_ = std::thread([this] {
            load();
            loaded_ = true;
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                settledChanged_.wait(lock, [this] { return settled_; });
                next = std::move(next_);
            }
            if (next) next();
        });
    }

    void settle(std::function<void()> next) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            if (settled_) return;
            next_ = std::move(next);
            settled_ = true;
        }
        settledChanged_.notify_one();
    }

    void await() {
        settle(nullptr);
        if (thread_.joinable()) thread_.join();
    }

  private:
    void load() const {
        // Loaded once, the configuration stays current: a later start (another view in the same process)
        // finds it there through FcInit. With fontconfig's debugging asked for, its own start runs, which
        // sets that up.
        FcConfig* config =
            !loaded_ && std::getenv("FC_DEBUG") == nullptr ? loadSystemFontConfiguration() : nullptr;
        if (config == nullptr) {
            FcInit();
            return;
        }
        // Nothing else has used fontconfig yet; the toolkit's own FcInit finds this one current. The current
        // configuration holds a reference of its own.
        const bool current = FcConfigSetCurrent(config) == FcTrue;
        FcConfigDestroy(config);
        if (!current) FcInit();
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable settledChanged_;
    std::function<void()> next_;
    // Whether next_ is given, or none will be.
    bool settled_ = false;
    // Written by the loading thread; a later start reads it after joining that thread.
    bool loaded_ = false;
};

Loader& loader() {
    static Loader instance;
    return instance;
}

bool namesCacheFolder(FcConfig* config) {
    FcStrList* folders = FcConfigGetCacheDirs(config);
    if (folders == nullptr) return false;
    const bool any = FcStrListNext(folders) != nullptr;
    FcStrListDone(folders);
    return any;
}

}  // namespace

// fontconfig's own start (FcInit) also reads every file of its folder of configuration templates, those the
// system enables and those it does not, only to list them for tools that show them: about a third of its
// work, and nothing that changes a match. Here the configuration is read and its fonts built as that start
// does otherwise. A configuration without a cache folder is left to it: it adds one of its own with a
// warning.
FcConfig* loadSystemFontConfiguration() {
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return nullptr;
    if (FcConfigParseAndLoad(config, nullptr, FcTrue) != FcTrue || !namesCacheFolder(config) ||
        FcConfigBuildFonts(config) != FcTrue) {
        FcConfigDestroy(config);
        return nullptr;
    }
    return config;
}

void startFontConfiguration() { loader().start(); }

void continueFontConfiguration(std::function<void()> next) { loader().settle(std::move(next)); }

void awaitFontConfiguration() { loader().await(); }

std::string matchedFontFamily(const std::string& family, const std::string& language) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return {};
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    if (FcLangSet* languages = FcLangSetCreate()) {
        FcLangSetAdd(languages, reinterpret_cast<const FcChar8*>(language.c_str()));
        FcPatternAddLangSet(pattern, FC_LANG, languages);
        FcLangSetDestroy(languages);
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    std::string matched;
    FcChar8* name = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch &&
        name != nullptr)
        matched = reinterpret_cast<const char*>(name);
    if (match != nullptr) FcPatternDestroy(match);
    return matched;
}

}  // namespace norvane
