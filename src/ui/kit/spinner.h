#pragma once

// Busy indicators: a circular spinner and a thin linear strip.

#include <QWidget>

class QTimer;

namespace norvane {

class Spinner : public QWidget {
  public:
    explicit Spinner(int size = 24, double stroke = 2.5, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int size_;
    double stroke_;
    int angle_ = 0;
    QTimer* timer_;
};

// A strip 4 pixels high; with no value it runs back and forth.
class ProgressStrip : public QWidget {
  public:
    explicit ProgressStrip(QWidget* parent = nullptr);
    // 0 to 1, or a negative value for the running form.
    void setValue(double value);
    double value() const { return value_; }
    QSize sizeHint() const override { return {120, 4}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    double value_ = -1;
    int phase_ = 50;
    QTimer* timer_;
};

}  // namespace norvane
