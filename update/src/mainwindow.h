// The updater's only window: version, channel and phase, banner, overall progress (0..1000)
// and a hidden details pane with every message of the run. Starts the run once the start-up
// delay has passed and the configuration is ready, reports errors in boxes, asks before an
// abort, and after a successful run starts the next program.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "ui_mainwindow.h"

class Configuration;
class SingleInstanceChecker;
class UpdateEngine;

class MainWindow : public QWidget, public Ui::MainWindow {
    Q_OBJECT
public:
    explicit MainWindow(Configuration* config);
    ~MainWindow() override;

    void showVersionInfo();
    void write_force_update_file(const QString& name);
    void delete_force_update_files();
    // The status the process ends with once the window has closed: 2 after a run that failed
    // (the user did not abort it), so that no caller takes it for a success; 0 otherwise.
    int closedStatus() const { return m_failed ? 2 : 0; }

    UpdateEngine* engine() const { return m_engine; }

    // The window of this process; null before it exists and after it is gone.
    static MainWindow* s_instance;

public slots:
    void onRebootWithConfirmation();

private slots:
    void onFatalConfigError(const QString& errorMessage);
    void onFatalError(const QString& errorMessage);
    void onError(const QString& errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onStartHW3Client();
    void onAppendText(const QString& text);
    void onProgressUpdate(qreal doneFrac);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(const QString& message);
    void onBannerFound(const QByteArray& bannerImage, const QString& clickUrl);
    void onDetailsPressed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showErrorBox(const QString& text);

    Configuration* m_config;
    UpdateEngine* m_engine;
    SingleInstanceChecker* m_instanceChecker;
    bool m_finished = false;
    bool m_abortRequested = false;
    bool m_started = false;
    bool m_rebootRequested = false;
    // An interrupted update left the install part old, part new; this run completes it.
    bool m_installIncomplete = false;
    bool m_failed = false;
};
