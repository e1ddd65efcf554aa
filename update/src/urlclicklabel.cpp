#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent) : QLabel(parent) {}

void UrlClickLabel::mousePressEvent(QMouseEvent*) {
    if (m_url.isEmpty()) return;
    const QUrl url(m_url, QUrl::TolerantMode);
    // The banner's address comes from the network: only web pages are opened, never local
    // files or other handlers.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return;
    QDesktopServices::openUrl(url);
}
