/*
 * Keeps the open pages in a vector, lowest first, and shows the last one, or the root when there
 * are none. A page only emits requests; the stack decides, and the back arrow, Esc and finish all
 * end in close, which removes the page and then calls its opener. Both push and close move the
 * focus and emit changed.
 */
#include "ui/kit/page_stack.h"

#include <QKeyEvent>
#include <QStackedLayout>

namespace norvane {

Page::Page(QWidget* parent) : QWidget(parent) { setAutoFillBackground(true); }

void Page::finish(const QVariant& result) { Q_EMIT finishRequested(result); }

void Page::requestBack() { Q_EMIT backRequested(); }

PageStack::PageStack(QWidget* parent) : QWidget(parent), layout_(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("page-stack"));
    layout_->setContentsMargins(0, 0, 0, 0);
}

// A new root stays hidden under open pages and appears when the last of them closes.
void PageStack::setRoot(QWidget* root) {
    if (root_) {
        layout_->removeWidget(root_);
        root_->deleteLater();
    }
    root_ = root;
    layout_->insertWidget(0, root_);
    if (pages_.empty()) layout_->setCurrentWidget(root_);
}

void PageStack::push(Page* page, std::function<void(const QVariant&)> onResult) {
    pages_.push_back({page, std::move(onResult)});
    layout_->addWidget(page);
    layout_->setCurrentWidget(page);
    connect(page, &Page::finishRequested, this,
            [this, page](const QVariant& result) { close(page, result); });
    // A request from a covered page is ignored, whereas finishRequested closes its page at any
    // depth.
    connect(page, &Page::backRequested, this, [this, page]() {
        if (top() == page) back();
    });
    page->setFocus();
    Q_EMIT changed();
}

bool PageStack::back() {
    Page* page = top();
    if (!page || !page->allowBack()) return false;
    close(page, page->backResult());
    return true;
}

// With A, B and C open, closing B drops C too, shows A and runs only B's callback. A page no
// longer in the vector is ignored, so finishing twice gives one result.
void PageStack::close(Page* page, const QVariant& result) {
    auto found =
        std::find_if(pages_.begin(), pages_.end(), [page](const Entry& entry) { return entry.page == page; });
    if (found == pages_.end()) return;
    // Taken out first, because the erase below destroys the entry.
    auto onResult = std::move(found->onResult);
    // Pages above a closed page close with it, without results.
    for (auto it = found + 1; it != pages_.end(); ++it) {
        layout_->removeWidget(it->page);
        it->page->deleteLater();
    }
    pages_.erase(found, pages_.end());
    layout_->removeWidget(page);
    page->hide();
    // Deleted later because this often runs inside a signal of the page itself.
    page->deleteLater();
    QWidget* shown = pages_.empty() ? root_ : pages_.back().page;
    if (shown) {
        layout_->setCurrentWidget(shown);
        shown->setFocus();
    }
    Q_EMIT changed();
    // Runs last, so a callback that pushes another page finds the stack already settled.
    if (onResult) onResult(result);
}

void PageStack::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape ||
        (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier)) {
        if (back()) {
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

}  // namespace norvane
