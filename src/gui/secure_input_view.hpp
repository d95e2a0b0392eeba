#pragma once
// SecureInputView: a password field with an eye button beside it. The button switches
// between masked and clear text; the typed text stays as it is.
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

namespace velun::gui {

class SecureInputView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool isSecured READ isSecured WRITE setSecured NOTIFY securedChanged)
  Q_PROPERTY(QString text READ text WRITE setText)

 public:
  explicit SecureInputView(const QString& placeholder, QWidget* parent = nullptr);

  bool isSecured() const { return isSecured_; }
  void setSecured(bool secured);
  QString text() const { return field_->text(); }
  void setText(const QString& text) { field_->setText(text); }
  QLineEdit* field() const { return field_; }
  QToolButton* eyeButton() const { return eye_; }
  // "eye.slash" while masked, "eye" while clear.
  QString symbolName() const { return isSecured_ ? QStringLiteral("eye.slash") : QStringLiteral("eye"); }

 signals:
  void securedChanged(bool secured);
  void returnPressed();

 private:
  void showSymbol();

  QLineEdit* field_;
  QToolButton* eye_;
  bool isSecured_ = true;
};

}  // namespace velun::gui
