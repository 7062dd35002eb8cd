/*
 * Lays out one horizontal row for the top of a page: a flat back button whose click calls the
 * page's requestBack, then a title label that takes the remaining width.
 */
#include "ui/page_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "ui/kit/page_stack.h"
#include "ui/theme.h"

namespace norvane {

PageBar::PageBar(const QString& title, Page* page) : QWidget(page) {
    setObjectName(QStringLiteral("page-bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 16, 8);
    layout->setSpacing(8);
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("page-back"));
    back->setText(QStringLiteral("←"));
    back->setToolTip(QStringLiteral("Назад"));
    back->setAutoRaise(true);
    back->setMinimumSize(40, 40);
    back->setFont(typeFont(TypeRole::symbol, back->font()));
    connect(back, &QToolButton::clicked, page, &Page::requestBack);
    layout->addWidget(back);
    // The class keeps no pointer to this label, so code that changes the title later has to find
    // it by its object name.
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("page-title"));
    heading->setProperty("role", QStringLiteral("title"));
    heading->setFont(typeFont(TypeRole::title));
    layout->addWidget(heading, 1);
}

}  // namespace norvane
