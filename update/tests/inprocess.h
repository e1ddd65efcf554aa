// In-process test fixture: private temporary, home, configuration and updater directories,
// set through the environment for the duration of one test, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

class InProcessTest : public ::testing::Test {
public:
    // Every message logged since SetUp.
    static QStringList& logged();

protected:
    void SetUp() override;
    void TearDown() override;

    QString tmp() const { return m_root.path() + "/tmp"; }
    QString home() const { return m_root.path() + "/home"; }
    QString configDir() const { return m_root.path() + "/cfg"; }
    QString updaterDir() const { return m_root.path() + "/app"; }
    QString boxLog() const { return m_root.path() + "/boxes.jsonl"; }
    QString root() const { return m_root.path(); }

    // Texts of the boxes shown so far (auto-answered).
    QStringList boxTexts() const;
    bool loggedContains(const QString& fragment) const;

private:
    QTemporaryDir m_root;
};

}  // namespace testsupport
