#pragma once

// What a part of a screen shows while its data comes: a spinner while it loads, the failure with
// "Повторить", a message when there is nothing, and the content.

#include <QStackedWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace norvane {

class Spinner;

class StateSwitch : public QStackedWidget {
    Q_OBJECT

  public:
    enum class State { loading, failure, empty, content };

    // Starts loading. content may be given later with setContent.
    explicit StateSwitch(QWidget* content = nullptr, QWidget* parent = nullptr);

    // The switch takes content; a content given earlier is deleted.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Shown under the empty message, such as a button that creates what is missing; the switch takes it.
    void setEmptyAction(QWidget* action);

    void showLoading();
    void showFailure(const QString& message);
    void showEmpty(const QString& message);
    void showContent();
    State state() const { return state_; }

    QLabel* failureText() const { return failureText_; }
    QLabel* emptyText() const { return emptyText_; }
    QPushButton* retryButton() const { return retry_; }

  Q_SIGNALS:
    // "Повторить" was pressed; the switch shows loading at once.
    void retryRequested();

  private:
    State state_ = State::loading;
    QWidget* loading_;
    QWidget* failure_;
    QWidget* empty_;
    QVBoxLayout* emptyLayout_;
    QWidget* emptyAction_ = nullptr;
    QWidget* contentHolder_;
    QWidget* content_ = nullptr;
    QLabel* failureText_;
    QLabel* emptyText_;
    QPushButton* retry_;
};

}  // namespace norvane
