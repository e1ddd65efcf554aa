// A label that opens its URL in the user's browser when clicked.
#pragma once

#include <QLabel>
#include <QString>

class UrlClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit UrlClickLabel(QWidget* parent);
    void setUrl(const QString& url) { m_url = url; }
    QString url() const { return m_url; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_url;
};
