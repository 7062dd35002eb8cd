#pragma once

// The brand images: the square mark of the opening screen and the horizontal logo of the app bar.

#include <QWidget>

namespace norvane {

// Makes the compiled-in brand images reachable under :/assets/brand/.
void registerBrandResources();

// assets/brand/mark.svg at the given height, scaled to fit and centred.
class BrandMark : public QWidget {
  public:
    explicit BrandMark(int size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int size_;
};

// The logo for the shown theme (the dark image under the dark theme) at the given height.
class BrandLogo : public QWidget {
  public:
    explicit BrandLogo(int height, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The resource key of the image drawn now.
    QString imageKey() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    int height_;
};

}  // namespace norvane
