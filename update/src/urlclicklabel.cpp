#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent) : QLabel(parent) {}

void UrlClickLabel::mousePressEvent(QMouseEvent*) {
    if (m_url.isEmpty()) return;
    QDesktopServices::openUrl(QUrl(m_url, QUrl::TolerantMode));
}
