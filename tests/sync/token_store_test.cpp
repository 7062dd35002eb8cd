/*
 * Checks how the tokens of a sign-in are kept as one JSON text under one keyring key per profile.
 * The fixture works against the platform's real protected store, so it empties its two entries
 * before a test begins, and some tests read the raw entry beside the store to see what was really
 * written. The last test covers the opposite setting, where no store answers: reading gives
 * nothing, while writing and clearing throw an error with a message for the user and a separate
 * detail for the log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/protected_store.h"
#include "sync/secure_token_store.h"

namespace norvane {
namespace {

// One expiry has microseconds and the other a zero fraction, so both written forms are covered:
// ".123456Z" and ".000Z".
Tokens sampleTokens() {
    return Tokens{"access-1", "refresh-1", makeUtcInstant(2026, 12, 14, 15, 20, 31, 123456),
                  makeUtcInstant(2026, 12, 21, 15, 20, 31, 0)};
}

TEST(TokenKeyFor, NamesOneEntryPerProfile) {
    EXPECT_EQ(tokenKeyFor(std::nullopt), "norvane.tokens");
    // An empty profile name means the default profile and gives no trailing dot.
    EXPECT_EQ(tokenKeyFor(std::string()), "norvane.tokens");
    EXPECT_EQ(tokenKeyFor(std::string("Тест 2")), "norvane.tokens.Тест 2");
}

TEST(TokensJson, WritesTheFourKeysInOrderWithUtcTimes) {
    // The comparison is on the dumped text, so a changed key order or number of fraction digits
    // fails here even if the values are the same.
    EXPECT_EQ(
        dumpJson(sampleTokens().toJson()),
        R"({"access":"access-1","refresh":"refresh-1","access_expires_at":"2026-12-14T15:20:31.123456Z",)"
        R"("refresh_expires_at":"2026-12-21T15:20:31.000Z"})");
}

class TokenStoreTest : public ::testing::Test {
  protected:
    // The keyring outlives each test and each repeat: every one starts with both profiles signed out.
    void SetUp() override {
        store.clear();
        other.clear();
    }

    // Declared before the stores because members are initialised in this order and both stores
    // take the pointer.
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    SecureTokenStore store{"norvane.tokens.test", keyring};
    SecureTokenStore other{tokenKeyFor(std::string("other")), keyring};
};

TEST_F(TokenStoreTest, TokensRoundTripThroughTheKeyringPerProfile) {
    EXPECT_EQ(store.read(), std::nullopt);
    store.write(sampleTokens());
    EXPECT_EQ(store.read(), sampleTokens());
    // The entry is exactly the JSON text, with no wrapping around it.
    EXPECT_EQ(keyring->read("norvane.tokens.test"), dumpJson(sampleTokens().toJson()));

    // Another profile has a sign-in of its own.
    EXPECT_EQ(other.read(), std::nullopt);
    Tokens second = sampleTokens();
    second.access = "access-2";
    other.write(second);
    EXPECT_EQ(store.read(), sampleTokens());
    EXPECT_EQ(other.read(), second);

    store.clear();
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(keyring->read("norvane.tokens.test"), std::nullopt);
    EXPECT_EQ(other.read(), second);
    store.clear();  // nothing stored is no failure
}

TEST_F(TokenStoreTest, AMalformedEntryReadsAsNoTokensAndStaysUntilReplaced) {
    // In order: not JSON at all, JSON that is no object (twice), a missing "refresh", a "refresh"
    // that is a number, and an expiry that is no time.
    const char* entries[] = {
        "not json",
        "[1,2]",
        R"("text")",
        R"({"access":"a","access_expires_at":"2026-12-14T15:20:31Z","refresh_expires_at":"2026-12-14T15:20:31Z"})",
        R"({"access":"a","refresh":5,"access_expires_at":"2026-12-14T15:20:31Z","refresh_expires_at":"2026-12-14T15:20:31Z"})",
        R"({"access":"a","refresh":"r","access_expires_at":"morgen","refresh_expires_at":"2026-12-14T15:20:31Z"})",
    };
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        keyring->write("norvane.tokens.test", entry);
        EXPECT_EQ(store.read(), std::nullopt);
        // Reading must not delete or rewrite what it could not understand.
        EXPECT_EQ(keyring->read("norvane.tokens.test"), entry);
    }
    store.write(sampleTokens());
    EXPECT_EQ(store.read(), sampleTokens());
    store.clear();
}

TEST_F(TokenStoreTest, ReplacingWritesOnlyWhileTokensAreStored) {
    // With nothing stored the call returns false and leaves the entry absent, so a late
    // replacement cannot bring back a sign-in that was cleared.
    EXPECT_FALSE(store.replaceStored(sampleTokens()));
    EXPECT_EQ(store.read(), std::nullopt);
    store.write(sampleTokens());
    Tokens newer = sampleTokens();
    newer.access = "access-3";
    EXPECT_TRUE(store.replaceStored(newer));
    EXPECT_EQ(store.read(), newer);
    store.clear();
}

TEST(NoSecretService, ReadGivesNoTokensAndWritingOrClearingFailsInRussianWithTheReasonKept) {
    // CTest runs this case where no session bus answers; in a session with a keyring it cannot be shown.
    // Any of the ways tests/no_keyring.sh names.
    const char* mode = std::getenv("NORVANE_NO_KEYRING");
    // An empty value counts as unset.
    if (mode == nullptr || *mode == '\0') {
        GTEST_SKIP() << "a Secret Service may answer here: run with NORVANE_NO_KEYRING set";
    }
    const SecureTokenStore store("norvane.tokens", makeProtectedStore());
    EXPECT_EQ(store.read(), std::nullopt);
    // Replacing starts from what is stored; with nothing readable it returns false instead of
    // throwing as write does.
    EXPECT_FALSE(store.replaceStored(sampleTokens()));
    // Turns a thrown TokenStoreError into a value that can be inspected. Another exception type is
    // not caught and fails the test.
    const auto failureOf = [](const std::function<void()>& call) -> std::optional<TokenStoreError> {
        try {
            call();
        } catch (const TokenStoreError& error) {
            return error;
        }
        return std::nullopt;
    };
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"write", [&] { store.write(sampleTokens()); },
         "Хранилище паролей недоступно: вход нельзя сохранить. Запустите службу хранения паролей и войдите "
         "снова"},
        {"require", [&] { store.requireStore(); },
         "Хранилище паролей недоступно: вход нельзя сохранить. Запустите службу хранения паролей и войдите "
         "снова"},
        {"clear", [&] { store.clear(); },
         "Хранилище паролей недоступно: данные входа не удалены. Запустите службу хранения паролей и выйдите "
         "снова"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TokenStoreError> failure = failureOf(c.call);
        // The checks below dereference the result, so the test has to stop here when nothing was
        // thrown.
        ASSERT_TRUE(failure.has_value()) << "no failure without a protected store";
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_TRUE(failure->unavailable());
        // The system's own (English) reason is kept for the log, never in the message.
        EXPECT_FALSE(failure->detail().empty());
        EXPECT_EQ(failure->message().find(failure->detail()), std::string::npos);
    }
}

}  // namespace
}  // namespace norvane
