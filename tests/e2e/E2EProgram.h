#pragma once
// The program's side of the end-to-end tests: one QApplication for the
// whole test program, a fixture that writes down and closes any modal
// prompt a step did not expect (one left open would hold the test in its
// event loop), and the first steps every scene test takes as a user would:
// pointing the program at the scene, signing in, connecting to a computer.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "E2ESupport.h"
#include "mainwindow/QXC_MainWindow.h"

class QTimer;
class QWidget;
class VideoPresenter;

namespace e2e {

QApplication& App();
// Every text a widget shows, for the record of a prompt that came up.
std::string TextsOf(QWidget* w);
// The visible session windows, oldest first.
std::vector<VideoPresenter*> SessionWindows();
VideoPresenter* SessionWindow();

class ProgramTest : public AppDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A modal box the test answers itself returns true here; any other is
    // written down and closed.
    virtual bool Answer(QWidget* modal);
    std::string Prompts() const;

    // The scene's lookup addresses in the settings, so that sign-in reaches
    // its cloud stand-in.
    void PointAt(const Scene& scene);
    // Opens the main window, types the demo account and clicks sign-in;
    // waits until the sign-out action is on offer.
    ::testing::AssertionResult SignIn(const Scene& scene);
    // Double-clicks the computer's row in the list; when no row shows or no
    // session window follows, says so and connects as the row's action does.
    // The session window, or null (with the reason in `why`).
    VideoPresenter* Connect(const Scene::Computer& computer, std::string* why);
    // Ends the main window as the program ends it: its close waits for the
    // service's work while this thread serves events, then the window goes.
    void EndWindow();

    std::unique_ptr<QXC_MainWindow> window_;
    QTimer* modalWatch_ = nullptr;
    std::vector<std::string> prompts_;
    // Off where a step expects an error box (it is still written down).
    bool promptsAreFaults_ = true;
};

}  // namespace e2e
