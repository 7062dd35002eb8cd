#pragma once

// A row of a list that reacts to a click anywhere on it, with an optional fill and a highlighted state.

#include <QColor>
#include <QWidget>

#include "ui/shell/theme.h"

namespace norvane {

class TapRow : public QWidget {
    Q_OBJECT

  public:
    explicit TapRow(QWidget* parent = nullptr);
    // A row that is not tappable is drawn the same but ignores clicks.
    void setTappable(bool tappable);
    bool isTappable() const { return tappable_; }
    // A colour role of the theme, read when the row paints, so that it follows a theme change.
    void setFill(ThemeColour fill);
    // A fixed colour: stays as it is when the theme changes.
    void setFill(const QColor& fill);
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return highlighted_; }

  Q_SIGNALS:
    void tapped();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool tappable_ = true;
    bool highlighted_ = false;
    bool hovered_ = false;
    bool pressed_ = false;
    QColor fill_;
    ThemeColour fillRole_ = nullptr;
};

}  // namespace norvane
