// The versions answer as the configuration receives it: channel name -> (version number as
// unsigned decimal text, version string).
#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

using UpdateVersions = QHash<QString, QPair<QString, QString>>;

Q_DECLARE_METATYPE(UpdateVersions)
