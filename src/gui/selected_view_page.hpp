#pragma once
// SelectedViewPage: the page the window shows, shared by every page that may switch it.
#include <QObject>
#include <QString>

#include "app/core/view_page.hpp"

namespace velun::gui {

class SelectedViewPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString selectedViewPage READ rawValue NOTIFY selectedViewPageChanged)

 public:
  explicit SelectedViewPage(app::ViewPage page, QObject* parent = nullptr) : QObject(parent), page_(page) {}

  app::ViewPage page() const { return page_; }
  QString rawValue() const { return QString::fromUtf8(app::rawValue(page_).data(), static_cast<qsizetype>(app::rawValue(page_).size())); }

  void setPage(app::ViewPage page) {
    if (page == page_) return;
    page_ = page;
    emit selectedViewPageChanged(page_);
  }

 signals:
  void selectedViewPageChanged(velun::app::ViewPage page);

 private:
  app::ViewPage page_;
};

}  // namespace velun::gui
