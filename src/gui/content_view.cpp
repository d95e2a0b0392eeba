/*
 * Creates the three pages on a stacked widget and shows the one SelectedViewPage names, both at
 * start and on each change.
 */
#include "gui/content_view.hpp"

namespace velun::gui {

ContentView::ContentView(AppController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(controller), stack_(new QStackedWidget(this)),
      login_(new VelunLoginView(controller, stack_)), connect_(new ConnectView(controller, stack_)),
      base_(new BaseLoginView(controller, stack_)) {
  setWindowTitle(QStringLiteral("Velun"));
  // The order of the pages is the order of ViewPage's cases.
  stack_->addWidget(login_);
  stack_->addWidget(connect_);
  stack_->addWidget(base_);
  setCentralWidget(stack_);
  resize(720, 640);
  connect(&controller_.selectedViewPage(), &SelectedViewPage::selectedViewPageChanged, this, &ContentView::showPage);
  showPage(controller_.selectedViewPage().page());
}

// ViewPage is cast straight to a stack index, so it only works while the addWidget order matches
// the enum's case order.
void ContentView::showPage(app::ViewPage page) { stack_->setCurrentIndex(static_cast<int>(page)); }

}  // namespace velun::gui
