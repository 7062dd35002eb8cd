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

    // The failure and empty pages are made when first needed: most switches show only loading and content.
    QLabel* failureText();
    QLabel* emptyText();
    QPushButton* retryButton();

  Q_SIGNALS:
    // "Повторить" was pressed; the switch shows loading at once.
    void retryRequested();

  private:
    QWidget* failurePage();
    QWidget* emptyPage();

    State state_ = State::loading;
    QWidget* loading_;
    QWidget* failure_ = nullptr;
    QWidget* empty_ = nullptr;
    QVBoxLayout* emptyLayout_ = nullptr;
    QWidget* emptyAction_ = nullptr;
    QWidget* contentHolder_;
    QWidget* content_ = nullptr;
    QLabel* failureText_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QPushButton* retry_ = nullptr;
};

}  // namespace norvane
