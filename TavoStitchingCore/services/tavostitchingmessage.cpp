/*
 * Shows a message in a modal box when a widget application exists, and otherwise writes it to
 * standard error as "title: text".
 */
#include "services/tavostitchingmessage.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace {

bool haveWidgetApplication()
{
    // Before any application object is created instance() is null, which the cast passes on, so
    // this is false then too.
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}

void writeToStandardError(const QString &title, const QString &text)
{
    const QByteArray line = (title + QLatin1String(": ") + text).toLocal8Bit();
    std::fputs(line.constData(), stderr);
    // Text that brings its own line end gets no second one.
    if (!line.endsWith('\n')) {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

} // namespace

namespace TavoStitchingMessage {

void showWarning(const QString &title, const QString &text)
{
    if (haveWidgetApplication()) {
        QMessageBox::warning(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    } else {
        writeToStandardError(title, text);
    }
}

void showCritical(const QString &title, const QString &text)
{
    if (haveWidgetApplication()) {
        QMessageBox::critical(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    } else {
        writeToStandardError(title, text);
    }
}

} // namespace TavoStitchingMessage
