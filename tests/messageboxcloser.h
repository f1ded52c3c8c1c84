// Closes the modal message boxes a test provokes and keeps what they showed.
#ifndef MESSAGEBOXCLOSER_H
#define MESSAGEBOXCLOSER_H

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <utility>

namespace TavoTest {

struct ShownBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

// Records and closes every modal message box that comes up while it lives;
// whileShown runs once per box, before the box is closed.
class MessageBoxCloser : public QObject
{
public:
    explicit MessageBoxCloser(std::function<void()> whileShown = {})
        : m_whileShown(std::move(whileShown))
    {
        connect(&m_timer, &QTimer::timeout, this, &MessageBoxCloser::poll);
        m_timer.start(10);
    }

    QList<ShownBox> boxes;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
        if (m_whileShown) {
            m_whileShown();
        }
        if (QAbstractButton *ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            box->reject();
        }
    }

    QTimer m_timer;
    std::function<void()> m_whileShown;
};

} // namespace TavoTest

#endif
