// The baseline of the start-up benchmark: a bare Qt Widgets window that ends at the first event after its
// first frame, as norvane_app does when it times its opening screen.
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdlib>

namespace {

class EndAfterFirstFrame : public QObject {
  public:
    explicit EndAfterFirstFrame(QWidget& window) : window_(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (painted_ && event->type() != QEvent::Paint) std::_Exit(0);
        if (watched == &window_ && event->type() == QEvent::Paint) painted_ = true;
        return false;
    }

  private:
    QWidget& window_;
    bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    EndAfterFirstFrame end(window);
    application.installEventFilter(&end);
    window.setWindowTitle(QStringLiteral("Norvane"));
    window.setGeometry(10, 10, 1280, 720);
    window.show();
    return application.exec();
}
