#pragma once

// Dialogs drawn inside the main window over the pages, on a scrim like the bottom sheet: a confirmation
// with two answers and a message with the single button "Понятно". Both open at once, run no event loop of
// their own, and hand the answer to a callback after they have closed. A dialog whose window goes away
// before it is answered is destroyed with the window, and its callback never runs.

#include <QPointer>
#include <QWidget>
#include <functional>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace norvane {

// What the two dialogs share: the scrim over the whole window, the card in its centre with the title, the
// text and a row of buttons, focus kept inside the card, and closing once.
class OverlayDialog : public QWidget {
    Q_OBJECT

  public:
    QWidget* card() const { return card_; }
    bool isDone() const { return done_; }

  protected:
    // key: the prefix of the objectNames ("confirm" gives "confirm-dialog", "confirm-title", ...).
    OverlayDialog(QWidget* anchor, const QString& key, const QString& title, const QString& text);
    QPushButton* addButton(const QString& text, const QString& name, bool filled);
    // Puts a button made elsewhere (a BusyButton) last in the row.
    void placeButton(QPushButton* button);
    // Puts content (a form) between the text and the buttons; the card takes it.
    void addContent(QWidget* content);
    // Fits the card again after its content changed size.
    void refit();
    // Opens the dialog over everything else in the window.
    void present(QPushButton* focused);
    // Hides the dialog, gives the focus back and deletes the dialog later; true the first time only.
    bool closeOnce();
    // Esc and a click on the scrim.
    virtual void dismiss() = 0;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void place();

    QWidget* card_;
    QVBoxLayout* layout_;
    QHBoxLayout* buttons_;
    QPointer<QWidget> focusBefore_;
    bool done_ = false;
};

class ConfirmDialog : public OverlayDialog {
    Q_OBJECT

  public:
    // onAnswer runs once: true for acceptText, false for rejectText, Esc or a click beside the card.
    static ConfirmDialog* ask(QWidget* anchor, const QString& title, const QString& text,
                              const QString& acceptText, const QString& rejectText,
                              std::function<void(bool)> onAnswer);
    void answer(bool accepted);
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* rejectButton() const { return reject_; }

  Q_SIGNALS:
    void answered(bool accepted);

  protected:
    void dismiss() override { answer(false); }

  private:
    ConfirmDialog(QWidget* anchor, const QString& title, const QString& text, const QString& acceptText,
                  const QString& rejectText, std::function<void(bool)> onAnswer);

    QPushButton* accept_;
    QPushButton* reject_;
    std::function<void(bool)> onAnswer_;
};

class MessageDialog : public OverlayDialog {
    Q_OBJECT

  public:
    // onClosed runs once, after "Понятно", Esc or a click beside the card.
    static MessageDialog* show(QWidget* anchor, const QString& title, const QString& text,
                               std::function<void()> onClosed = {});
    void acknowledge();
    QPushButton* button() const { return button_; }

  Q_SIGNALS:
    void acknowledged();

  protected:
    void dismiss() override { acknowledge(); }

  private:
    MessageDialog(QWidget* anchor, const QString& title, const QString& text, std::function<void()> onClosed);

    QPushButton* button_;
    std::function<void()> onClosed_;
};

}  // namespace norvane
