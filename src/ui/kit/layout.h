#pragma once

// Arrangement helpers: a layout that wraps its items into rows as wide as it is given, and an expander
// that shows or hides its content under a header.

#include <QLayout>
#include <QWidget>
#include <vector>

class QStackedWidget;

class QToolButton;

namespace norvane {

// Empties the layout and the layouts in it. Each widget leaves its page at once (a button may still be in
// its click, and no search by key may find it) and is deleted later.
void clearLayout(QLayout* layout);

class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int arrange(const QRect& rect, bool apply) const;

    std::vector<QLayoutItem*> items_;
    int spacing_;
};

class Expander : public QWidget {
    Q_OBJECT

  public:
    Expander(const QString& title, QWidget* content, bool expanded = false, QWidget* parent = nullptr);
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    QToolButton* header() const { return header_; }

  Q_SIGNALS:
    void expandedChanged(bool expanded);

  private:
    QToolButton* header_;
    QWidget* content_;
    bool expanded_;
};

// Shows page index of the stack, which then takes the height of that page rather than of its tallest one.
void showStackPage(QStackedWidget* stack, int index);

}  // namespace norvane
