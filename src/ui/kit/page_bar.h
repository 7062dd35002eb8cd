#pragma once

#include <QMargins>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace norvane {

class ElidedLabel;
class Page;

// The title bar of a pushed page: a back arrow that goes back as Esc does, the title on one line (cut with
// "…" when it is longer than the bar), and the page's own buttons after it, if any.
class PageBar : public QWidget {
  public:
    PageBar(const QString& title, Page* page);
    ElidedLabel* title() const { return title_; }
    // Adds a button at the bar's right end.
    void addButton(QWidget* button);

  private:
    ElidedLabel* title_;
};

// A heading in the title type: the bar's title and a page's section titles.
QLabel* titleLabel(const QString& text);

// The page's own layout, without margins, with the bar at its top; the page adds its body below.
QVBoxLayout* pageWithBar(Page* page, const QString& title);

// A frameless scroll area over one column at most maximumWidth wide, centred in the margins; the page fills
// layout (no margins, the given spacing). The room of the vertical bar is kept while the bar is hidden, so
// the column stays in place when it appears.
struct ScrolledColumn {
    QScrollArea* scroll;
    QWidget* body;
    QWidget* column;
    QVBoxLayout* layout;
};
ScrolledColumn scrolledColumn(int maximumWidth, const QMargins& margins, int spacing);

}  // namespace norvane
