#pragma once

// The one way text is cut to the room it has: a label that wraps to at most a number of lines and cuts the
// last one with an ellipsis, and the function that cuts a single line.

#include <QLabel>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/theme.h"

class QApplication;
class QFont;

namespace norvane {

// Our own texts are UTF-8 std::string below the screens.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// A name as the messages quote it: «name».
inline QString inQuotes(const std::string& name) {
    return QStringLiteral("«") + qs(name) + QStringLiteral("»");
}

// Every label of the application shows its text as plain text: names from the register may hold "<b>" or
// "<img>". A label that means rich text says so with setTextFormat(Qt::RichText) before it is shown.
void keepLabelsPlain(QApplication& application);

// text cut to width pixels in font, with "…" at the end when it does not fit.
QString elideText(const QString& text, const QFont& font, int width);

// One line of plain text cut with "…" to the room the layout gives it, so a long name never widens its page
// or runs into what stands beside it. text() is the whole text, and so is the tool tip while it is cut.
class ElidedLabel : public QLabel {
  public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    // The line painted at the current width.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Text wrapped at word boundaries (anywhere inside a word longer than a line) to at most maximumLines lines,
// the last one cut with an ellipsis. Its height follows its width. When the text is cut, the whole text is
// its tool tip. Colour and size are roles of the theme, read when it paints, so a theme change reaches it.
class ClampLabel : public QWidget {
  public:
    ClampLabel(const QString& text, int maximumLines, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    int maximumLines() const { return maximumLines_; }
    // The on-surface colour unless set.
    void setColour(ThemeColour colour);
    ThemeColour colour() const { return colour_; }
    void setTypeRole(TypeRole role);
    // The small type: second lines of rows.
    void setSmall() { setTypeRole(TypeRole::small); }
    void setAlignment(Qt::Alignment alignment);
    // The lines shown at the given width, the last one cut when the text is longer.
    std::vector<QString> lines(int width) const;
    // Whether the text shown at the current width is cut.
    bool isClamped() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void refreshTip();

    QString text_;
    int maximumLines_;
    ThemeColour colour_ = &Theme::onSurface;
    std::optional<TypeRole> typeRole_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace norvane
