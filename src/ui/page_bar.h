#pragma once

#include <QWidget>

namespace norvane {

class Page;

// The title bar of a pushed page: a back arrow that goes back as Esc does, and the title.
class PageBar : public QWidget {
  public:
    PageBar(const QString& title, Page* page);
};

}  // namespace norvane
