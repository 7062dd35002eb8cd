#pragma once

// Buttons of the kit: the flat text buttons, a button that shows its busy text while its action runs, a
// button with a badge, and the floating action button.

#include <QPushButton>
#include <QToolButton>

namespace norvane {

// Makes a push button a flat text button: no frame and no fill, its text alone, with the padding (a CSS
// padding value) and the text colour when they are given.
void makeTextButton(QPushButton* button, const QString& padding = {}, const QColor& colour = {});

// A text button of the theme's text-button look that carries the plus before its text, named key.
QPushButton* plusTextButton(const QString& text, const QString& key);

// While busy it is disabled and reads its busy text ("Сохранение…"; "…" when none is given); its own text
// comes back afterwards.
class BusyButton : public QPushButton {
  public:
    explicit BusyButton(const QString& text, QWidget* parent = nullptr);
    BusyButton(const QString& text, const QString& busyText, QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }
    QString busyText() const { return busyText_; }
    // The text shown when not busy; while busy it is kept for afterwards.
    void setIdleText(const QString& text);
    QSize sizeHint() const override;

  private:
    bool busy_ = false;
    QString text_;
    QString busyText_;
};

// A tool button with a count (or, with count 0 and dot set, a dot) in its upper right corner.
class BadgeButton : public QToolButton {
  public:
    explicit BadgeButton(const QString& text, QWidget* parent = nullptr);
    void setCount(int count);
    void setDot(bool dot);
    // Whether counts above 99 read "99+" (so by default) or in full.
    void setCapped(bool capped);
    int count() const { return count_; }
    // The text the badge shows now: the count ("99+" above 99 while capped), "" for a dot or no badge.
    QString badgeText() const;
    bool badgeShown() const { return count_ > 0 || dot_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void makeRoom();

    int count_ = 0;
    bool dot_ = false;
    bool capped_ = true;
    int roomRight_ = 0;
};

// A round button of 56 pixels that keeps itself in the lower right corner of its parent; with a label it
// is extended: a plus and the label side by side.
class FloatingActionButton : public QPushButton {
  public:
    FloatingActionButton(const QString& symbol, const QString& tip, QWidget* parent);
    // Makes the button extended, as wide as its label needs.
    void setLabel(const QString& label);
    QString label() const { return label_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void place();

    QString label_;
};

}  // namespace norvane
