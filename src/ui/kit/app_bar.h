#pragma once

// The bar at the top of a page and the thin line between parts of a page, in the colours of the shown
// theme: a flat bar on the surface colour with on-surface text, and a line in the divider colour.

#include <QWidget>

class QHBoxLayout;

namespace norvane {

// A flat bar: the title on the left, actions on the right. No shadow, not even when the content scrolls
// under it.
class AppBar : public QWidget {
  public:
    explicit AppBar(QWidget* parent = nullptr);
    // The bar takes the widget; a title given earlier is deleted.
    void setTitle(QWidget* title);
    void addAction(QWidget* action);
    // Places the action right after one the bar holds.
    void addActionAfter(QWidget* existing, QWidget* action);
    QWidget* title() const { return title_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void restyle();

    QHBoxLayout* layout_;
    QWidget* title_ = nullptr;
};

// A horizontal line one pixel high.
class Divider : public QWidget {
  public:
    explicit Divider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {1, 1}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace norvane
