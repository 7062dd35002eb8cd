#pragma once

// Chips: an action chip, a filter chip that can be selected, an input chip with a × that asks to remove it,
// and a menu chip that opens a pop-up menu of choices.

#include <QAbstractButton>
#include <QFont>
#include <QStringList>
#include <optional>

class QMenu;
class QPainter;

namespace norvane {

class Chip : public QAbstractButton {
    Q_OBJECT

  public:
    enum class Kind { action, filter, input, menu };

    Chip(Kind kind, const QString& text, QWidget* parent = nullptr);
    Kind kind() const { return kind_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Menu chips: the choices and the one chosen (-1: none, the chip shows its own text).
    void setChoices(const QStringList& choices);
    void setChosen(int index);
    int chosen() const { return chosen_; }
    // Drawn as selected whatever its kind (an input or menu chip whose filter is set).
    void setSelected(bool selected);
    // The longest text shown; a longer one is cut with an ellipsis (0: no limit).
    void setMaximumTextWidth(int width);
    // The pop-up menu of a menu chip while it is open; opened with popup(), never exec().
    QMenu* menu() const { return menu_; }

  Q_SIGNALS:
    // The × of an input chip was clicked.
    void removeRequested();
    void chosenChanged(int index);
    // A menu item was chosen, also the one chosen already.
    void picked(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void nextCheckState() override;

  private:
    // The text shown and its width: measuring shapes the text, and a chip is measured for its layout and
    // drawn with the same text, so both are kept until the text, its limit or the font changes.
    struct Shown {
        bool measured = false;
        QString source;
        QFont font;
        int limit = 0;
        QString text;
        int width = 0;
    };

    QRect removeMark() const;
    const Shown& shown() const;
    void openMenu();

    Kind kind_;
    QString label_;
    QStringList choices_;
    int chosen_ = -1;
    bool selected_ = false;
    int maximumTextWidth_ = 0;
    QMenu* menu_ = nullptr;
    mutable Shown shown_;
};

// A chip's rounded box filling rect (wider than 20 pixels, its corner on a whole device pixel), with a
// hairline outline or none: the antialiased rounded rectangle it stands for, within the rounding of a blend.
void drawChipBox(QPainter& painter, const QRect& rect, const QColor& fill,
                 const std::optional<QColor>& outline);

}  // namespace norvane
