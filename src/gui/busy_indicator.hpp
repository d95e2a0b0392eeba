/*
 * Shows a running bar beside the controller's busy text and hides itself while the controller is
 * not busy. The busyChanged handler re-reads both values, and the constructor calls it once so the
 * first state is right.
 */
#pragma once
// A running bar with the controller's busy text; hidden while nothing is under way.
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "gui/app_controller.hpp"

namespace velun::gui {

class BusyIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit BusyIndicator(AppController& controller, QWidget* parent = nullptr) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(this);
    // A range of 0 to 0 makes Qt draw a running bar with no percentage.
    bar->setRange(0, 0);
    bar->setMaximumWidth(120);
    bar->setTextVisible(false);
    label_ = new QLabel(this);
    layout->addWidget(bar);
    layout->addWidget(label_, 1);
    // The lambda holds the controller by reference, so the controller must outlive this widget.
    const auto update = [this, &controller] {
      label_->setText(controller.busyText());
      setVisible(controller.busy());
    };
    connect(&controller, &AppController::busyChanged, this, update);
    update();
  }

 private:
  QLabel* label_;
};

}  // namespace velun::gui
