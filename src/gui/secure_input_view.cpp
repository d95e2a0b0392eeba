/*
 * Pairs a QLineEdit with a tool button that flips isSecured_. showSymbol keeps the echo mode,
 * icon, accessible name and tooltip in step with that flag. setSecured returns early on an
 * unchanged value, so securedChanged fires only on a real change. The field's returnPressed is
 * forwarded as the widget's own signal.
 */
#include "gui/secure_input_view.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace velun::gui {
namespace {

// An eye, crossed out while the text is masked.
QIcon eyeIcon(bool slashed, const QColor& color) {
  // Draws on a transparent 40 by 40 pixmap: two quadratic curves from (4,20) to (36,20) form the
  // lids, a filled circle of radius 5 forms the pupil, and the slash runs corner to corner.
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 3));
  QPainterPath outline;
  outline.moveTo(4, 20);
  outline.quadTo(20, 4, 36, 20);
  outline.quadTo(20, 36, 4, 20);
  painter.drawPath(outline);
  painter.setBrush(color);
  painter.drawEllipse(QPointF(20, 20), 5, 5);
  if (slashed) painter.drawLine(8, 34, 32, 6);
  return QIcon(pixmap);
}

}  // namespace

SecureInputView::SecureInputView(const QString& placeholder, QWidget* parent)
    : QWidget(parent), field_(new QLineEdit(this)), eye_(new QToolButton(this)) {
  field_->setPlaceholderText(placeholder);
  field_->setAccessibleName(placeholder);
  eye_->setCursor(Qt::PointingHandCursor);
  eye_->setAutoRaise(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(field_, 1);
  layout->addWidget(eye_);
  connect(eye_, &QToolButton::clicked, this, [this] { setSecured(!isSecured_); });
  connect(field_, &QLineEdit::returnPressed, this, &SecureInputView::returnPressed);
  // Called directly because setSecured(true) would return early for the initial value true and
  // never set the echo mode or the icon.
  showSymbol();
}

void SecureInputView::setSecured(bool secured) {
  if (secured == isSecured_) return;
  isSecured_ = secured;
  showSymbol();
  emit securedChanged(isSecured_);
}

void SecureInputView::showSymbol() {
  field_->setEchoMode(isSecured_ ? QLineEdit::Password : QLineEdit::Normal);
  // Takes the palette's window-text colour, so the icon is drawn again from the current palette on
  // each change.
  eye_->setIcon(eyeIcon(isSecured_, palette().color(QPalette::WindowText)));
  eye_->setAccessibleName(symbolName());
  eye_->setToolTip(isSecured_ ? tr("Show the password") : tr("Hide the password"));
}

}  // namespace velun::gui
