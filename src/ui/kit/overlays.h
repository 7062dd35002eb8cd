#pragma once

// Surfaces drawn inside the main window over the pages: the bottom sheet with its scrim, and the snack bar,
// which belongs to the window and so outlives the page that showed it.

#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace norvane {

class BottomSheet : public QWidget {
    Q_OBJECT

  public:
    // Drawn in the window of anchor; content becomes the sheet's.
    BottomSheet(QWidget* anchor, const QString& title, QWidget* content);

    // Shows the sheet; onResult runs once with its result after it has closed.
    void open(std::function<void(const QVariant&)> onResult = {});
    // While busy, neither an outside click nor Esc dismisses it.
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }
    // Closes with the given result.
    void finish(const QVariant& result);
    // What an outside click and Esc do: closes with no result unless busy.
    bool dismiss();
    // Measures the content again, after it has changed while the sheet is shown.
    void refit() { place(); }
    QWidget* panel() const { return panel_; }

  Q_SIGNALS:
    void closed(const QVariant& result);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void place();

    QWidget* panel_;
    QScrollArea* scroll_;
    bool busy_ = false;
    bool done_ = false;
    std::function<void(const QVariant&)> onResult_;
};

class SnackBar : public QWidget {
    Q_OBJECT

  public:
    // Shows text at the foot of anchor's window for a few seconds; a new one replaces the one shown.
    static SnackBar* show(QWidget* anchor, const QString& text, const QString& actionText = {},
                          std::function<void()> action = {}, int milliseconds = 4000);
    QString text() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    SnackBar(QWidget* window, const QString& text, const QString& actionText, std::function<void()> action,
             int milliseconds);
    void place();
    // The text and action colours of the shown theme; a theme change while it is shown repaints it.
    void restyle();

    QLabel* label_;
    QPushButton* action_ = nullptr;
};

}  // namespace norvane
