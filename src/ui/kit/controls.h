#pragma once

// Choice controls: a switch row with title and subtitle, and a segmented choice that may be left empty.

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>
#include <vector>

class QLabel;

namespace norvane {

class Switch : public QAbstractButton {
  public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 26}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row that toggles its switch wherever it is clicked.
class SwitchRow : public QWidget {
    Q_OBJECT

  public:
    SwitchRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    bool isChecked() const;
    void setChecked(bool checked);
    Switch* toggle() const { return switch_; }

  Q_SIGNALS:
    void toggled(bool checked);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    Switch* switch_;
};

// Segments side by side; at most one is selected. With empty allowed, clicking the selected segment
// clears the choice.
class SegmentedChoice : public QWidget {
    Q_OBJECT

  public:
    SegmentedChoice(const QStringList& segments, bool allowEmpty, QWidget* parent = nullptr);
    int selected() const { return selected_; }
    void setSelected(int index);
    QAbstractButton* segment(int index) const { return buttons_.at(std::size_t(index)); }

  Q_SIGNALS:
    void selectedChanged(int index);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void clicked(int index);
    void restyle();

    std::vector<QAbstractButton*> buttons_;
    bool allowEmpty_;
    int selected_ = -1;
};

}  // namespace norvane
