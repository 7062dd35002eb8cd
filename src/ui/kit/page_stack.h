#pragma once

// Pages over pages: each pushed page returns a result to its opener when it closes, and may keep the user
// on it when they go back (Esc or the back button) and close later with a result of its own.

#include <QVariant>
#include <QWidget>
#include <functional>
#include <vector>

class QStackedLayout;

namespace norvane {

class Page : public QWidget {
    Q_OBJECT

  public:
    explicit Page(QWidget* parent = nullptr);

    // Asked when the user goes back. Returning false keeps the page; it may call finish itself later.
    virtual bool allowBack() { return true; }
    // The result the page hands back when the user goes back and allowBack agreed.
    virtual QVariant backResult() const { return {}; }

    // Closes the page and hands result to its opener. Does nothing on a page that is not open.
    void finish(const QVariant& result = {});
    // Goes back from this page as Esc does, through its stack (allowBack decides).
    void requestBack();

  Q_SIGNALS:
    void finishRequested(const QVariant& result);
    void backRequested();
};

class PageStack : public QWidget {
    Q_OBJECT

  public:
    explicit PageStack(QWidget* parent = nullptr);

    // The page under all others; never closed by back.
    void setRoot(QWidget* root);
    QWidget* root() const { return root_; }
    // Shows page on top; onResult runs with its result after it has closed.
    void push(Page* page, std::function<void(const QVariant&)> onResult = {});
    // Goes back from the top page as the user would; false when the root is on top or the page refused.
    bool back();
    int depth() const { return int(pages_.size()); }
    Page* top() const { return pages_.empty() ? nullptr : pages_.back().page; }

  Q_SIGNALS:
    void changed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    struct Entry {
        Page* page;
        std::function<void(const QVariant&)> onResult;
    };
    void close(Page* page, const QVariant& result);

    QStackedLayout* layout_;
    QWidget* root_ = nullptr;
    std::vector<Entry> pages_;
};

}  // namespace norvane
