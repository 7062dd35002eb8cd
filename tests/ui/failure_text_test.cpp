// The text of a failure the screens show: one of our own messages, or the fixed text with the rest logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/errors.h"
#include "support/warning_log.h"
#include "ui/shell/async.h"

namespace norvane {
namespace {

TEST(FailureText, TheScreensShowOurMessageOrTheFixedTextAndLogTheRest) {
    test::WarningLog log;
    EXPECT_EQ(FailureReporter::messageOf(std::make_exception_ptr(FileStoreError("Файл не найден"))),
              QStringLiteral("Файл не найден"));
    EXPECT_EQ(FailureReporter::messageOf(std::make_exception_ptr(std::length_error("vector::reserve"))),
              QString::fromUtf8(unexpectedFailureText.data(),
                                static_cast<qsizetype>(unexpectedFailureText.size())));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("vector::reserve"));
}

}  // namespace
}  // namespace norvane
