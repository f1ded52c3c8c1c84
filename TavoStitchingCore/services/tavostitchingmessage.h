// The library's few user-facing messages: a modal box when the process has a
// widget application, standard error otherwise (a box without one aborts).
#ifndef TAVOSTITCHINGMESSAGE_H
#define TAVOSTITCHINGMESSAGE_H

#include <QString>

namespace TavoStitchingMessage {

// QMessageBox::warning with no parent, the Ok button and no default button.
void showWarning(const QString &title, const QString &text);
// QMessageBox::critical with no parent, the Ok button and no default button.
void showCritical(const QString &title, const QString &text);

} // namespace TavoStitchingMessage

#endif
