/*
 * Declares the main window. Its pages are created with the controller, and it switches between
 * them when the selected page changes. The accessors hand out the page widgets, which the stacked
 * widget owns.
 */
#pragma once
// ContentView: the window. It shows the page that SelectedViewPage names.
#include <QMainWindow>
#include <QStackedWidget>

#include "gui/app_controller.hpp"
#include "gui/connect_view.hpp"
#include "gui/login_views.hpp"

namespace velun::gui {

class ContentView : public QMainWindow {
  Q_OBJECT

 public:
  explicit ContentView(AppController& controller, QWidget* parent = nullptr);

  QWidget* currentPage() const { return stack_->currentWidget(); }
  VelunLoginView* velunLoginView() const { return login_; }
  BaseLoginView* baseLoginView() const { return base_; }
  ConnectView* connectView() const { return connect_; }

 private:
  // Called at construction and on every selectedViewPageChanged signal.
  void showPage(app::ViewPage page);

  AppController& controller_;
  QStackedWidget* stack_;
  VelunLoginView* login_;
  ConnectView* connect_;
  BaseLoginView* base_;
};

}  // namespace velun::gui
